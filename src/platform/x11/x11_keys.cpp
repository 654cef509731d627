// Key input on X11: XInput 2.1 raw key and button events on the root window, turned into characters
// with the keyboard's own keymap and state (libxkbcommon) and the user's Compose sequences.
//
// Raw events reach every client that selects them, even while another client grabs the keyboard,
// and they carry the keycode before any lookup, so the layout is applied here: the keymap is read
// from the core keyboard and read again on XKB map and new-keyboard notifications, and the state
// (modifiers, locked and latched groups) follows the server's XKB state notifications, which the
// server sends in order with the raw events. The source has its own connection, used only by the
// thread that reads the keys, so it never waits on the typing's display mutex.
//
// A held key repeats in the server, after the raw events are made: the application gets repeated
// presses that no raw event shows. The physical device's own (non-raw) press events carry the
// repeat flag and reach the root window whatever the focused application selects (applications
// take the master device's events), so the repeats are taken from those and every other press
// from the raw events.
//
// Keys typed through XTest come from one shared device whatever client sent them. The library's
// own typing records each fake key event before sending it (x11_own_keys.h); an XTest event
// that matches the oldest recorded one is the library's and is dropped, so an expansion never
// feeds the buffer, while other XTest clients' keys (xdotool, on-screen keyboards) count as typed.
// Those that come while the hold's keyboard grab keeps them (x11_own_keys_capture) count once
// sent on, in the state the application then gets them in: not while kept, since the typing may
// change that state in between (a chord lets a held Shift go), nor mistaken for the copies.
#include "platform/x11/x11_keys.h"

#include <locale.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <malloc.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <atomic>
#include <bitset>
#include <mutex>
#include <string>
#include <vector>

#include "platform/key_filter.h"
#include "platform/key_meaning.h"
#include "platform/platform_ops.h"
#include "platform/x11/x11_api.h"
#include "platform/x11/x11_device_hold.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_input_held.h"
#include "platform/x11/x11_own_keys.h"
#include "util/key_memory.h"

namespace {

// ---- The watched hotkey ----------------------------------------------------------------------

struct hotkey_keys {
    std::vector<uint8_t> keycodes;
    std::vector<unsigned> masks;
};

std::mutex g_hotkey_mu;
hotkey_keys g_hotkey;

// Whether a press of kc with the core modifier state mods is the one the hotkey's grab takes.
bool is_hotkey(unsigned kc, unsigned mods) {
    std::lock_guard<std::mutex> g(g_hotkey_mu);
    bool key = false;
    for (uint8_t k : g_hotkey.keycodes)
        key = key || k == kc;
    if (!key) return false;
    for (unsigned m : g_hotkey.masks)
        if (m == mods) return true;
    return false;
}

// ---- The source ---------------------------------------------------------------------------------

// What an event read asks of the source, kept in the order the server sent it. Whose key it was
// and which keys the user holds are settled as it is read; what needs the keymap is done from
// this queue, and a new keymap waits there while the typing holds the server (reading it needs a
// round trip, which would wait for the hold), with everything behind it.
struct xkb_mask {
    unsigned base_mods, latched_mods, locked_mods;
    int base_group, latched_group, locked_group;
};
struct work_item {
    enum { press, release, state, reload, button, focus } what;
    unsigned kc;
    xkb_mask st;
};

// The keys a device of the user holds, from its raw events (the library's own left out).
struct device_keys {
    int id;
    std::bitset<256> down;
};

struct key_source {
    const x11_api *x = nullptr;
    Display *dpy = nullptr;
    Window root = 0;
    int xi_opcode = -1;
    int xkb_event = -1;
    int32_t core_kbd = -1;
    xkb_context *ctx = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
    xkb_compose_table *compose_table = nullptr;
    xkb_compose_state *compose = nullptr;
    std::vector<int> xtest_devices; // slave keyboards fed by XTest
    // The focus window as last looked up (0: to be looked up at the next key), whose focus and
    // structure events this connection selects: its end and every focus change reset, whatever
    // window the server gives the focus next (a new window may get the same id).
    Window focus = 0;
    Atom net_active_window = 0;
    unsigned hotkey_down = 0; // the hotkey's keycode from its press until its release
    bool dead = false;
    // Both in key memory, each item wiped as it is taken.
    key_queue<key_event> ready;
    key_queue<work_item> work;
    // Whether the key press at the front of work types into an application whose rule blocks
    // expansion, asked before it is turned into anything (judged: asked for that press).
    bool press_judged = false, press_blocked = false;
    // Keymap notifications: one reload waits in work for them all (it reads the keymap as it is
    // then), done once they stop coming for k_quiet_ms, or k_bound_ms after the first.
    bool reload_queued = false, reload_new_keyboard = false;
    uint64_t reload_first_ms = 0, reload_last_ms = 0;
    unsigned long reload_merged = 0;
    std::vector<device_keys> held;
    Window marker = 0; // unmapped; its property set by the typing marks a point in the events
    Atom mark_atom = 0;
    unsigned long marks_sent = 0, marks_seen = 0;
    // Set while the hold's keyboard grab keeps the XTest keys (x11_own_keys_capture): the marker's
    // capture property exists.
    Atom capture_atom = 0;
    bool captured = false;
};

key_source g_src;
bool g_open = false;
// Guards g_src and g_open: the key thread reads events, the typing asks for the held keys.
std::mutex g_src_mu;

// Reads the core keyboard's keymap and state afresh. false when the server gives none.
bool load_keymap(key_source *s) {
    xcb_connection_t *xcb = s->x->XGetXCBConnection(s->dpy);
    xkb_keymap *km =
        s->x->xkb_x11_keymap_new_from_device(s->ctx, xcb, s->core_kbd, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return false;
    xkb_state *st = s->x->xkb_x11_state_new_from_device(km, xcb, s->core_kbd);
    if (!st) {
        s->x->xkb_keymap_unref(km);
        return false;
    }
    if (s->state) s->x->xkb_state_unref(s->state);
    if (s->keymap) s->x->xkb_keymap_unref(s->keymap);
    s->keymap = km;
    s->state = st;
    return true;
}

// The user's locale for Compose, as the C library would take it from the environment. The
// Compose file of a legacy character set (ru_RU.KOI8-R, ja_JP.eucJP) holds few sequences, with
// their text in that set, while the buffer and the applications' toolkits compose in UTF-8: the
// same language's UTF-8 locale is taken instead (C and POSIX are left to xkbcommon, which gives
// them the common UTF-8 table).
std::string compose_locale(void) {
    std::string loc = "C";
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = getenv(var);
        if (v && *v) {
            loc = v;
            break;
        }
    }
    size_t at = loc.find('@');
    std::string modifier = at == std::string::npos ? "" : loc.substr(at);
    std::string name = loc.substr(0, at);
    size_t dot = name.find('.');
    std::string lang = name.substr(0, dot);
    std::string codeset = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (lang == "C" || lang == "POSIX" || strcasecmp(codeset.c_str(), "UTF-8") == 0 ||
        strcasecmp(codeset.c_str(), "utf8") == 0)
        return loc;
    return lang + ".UTF-8" + modifier;
}

void load_compose(key_source *s) {
    std::string loc = compose_locale();
    s->compose_table =
        s->x->xkb_compose_table_new_from_locale(s->ctx, loc.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    // A locale without a Compose file of its own still gets the common dead keys.
    if (!s->compose_table)
        s->compose_table = s->x->xkb_compose_table_new_from_locale(s->ctx, "en_US.UTF-8",
                                                                   XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (s->compose_table)
        s->compose = s->x->xkb_compose_state_new(s->compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
}

void find_xtest_devices(key_source *s) {
    s->xtest_devices.clear();
    int n = 0;
    XIDeviceInfo *info = s->x->XIQueryDevice(s->dpy, XIAllDevices, &n);
    for (int i = 0; info && i < n; i++)
        if (info[i].use == XISlaveKeyboard && x11_xtest_device(info[i]))
            s->xtest_devices.push_back(info[i].deviceid);
    if (info) s->x->XIFreeDeviceInfo(info);
}

// Follows the focus window's own events from now on, and forgets the last one's.
void watch_focus(key_source *s, Window w) {
    const x11_api *x = s->x;
    if (s->focus > PointerRoot && s->focus != s->root)
        x->XSelectInput(s->dpy, s->focus, NoEventMask);
    s->focus = w;
    if (w > PointerRoot && w != s->root)
        x->XSelectInput(s->dpy, w, FocusChangeMask | StructureNotifyMask);
}

void close_source(key_source *s) {
    const x11_api *x = s->x;
    if (s->compose) x->xkb_compose_state_unref(s->compose);
    if (s->compose_table) x->xkb_compose_table_unref(s->compose_table);
    if (s->state) x->xkb_state_unref(s->state);
    if (s->keymap) x->xkb_keymap_unref(s->keymap);
    if (s->ctx) x->xkb_context_unref(s->ctx);
    // A connection the server dropped is left alone: closing it is not safe.
    if (s->dpy && !s->dead) x11_close_display(x, s->dpy);
    if (s->dpy) x11_drop_errors_of(nullptr);
    *s = key_source{};
}

bool open_source(key_source *s, char *err, size_t err_size) {
    const x11_api *x = x11_api_load(err, err_size);
    if (!x) return false;
    if (!x->groups.keys.have) {
        snprintf(err, err_size,
                 "backend x11: key input needs libXi, libX11-xcb, libxkbcommon and "
                 "libxkbcommon-x11 (%s not found)",
                 x->groups.keys.missing);
        return false;
    }
    s->x = x;
    s->dpy = x11_open_display(x, &s->dead);
    if (!s->dpy) {
        snprintf(err, err_size, "backend x11: cannot open the display for key input");
        return false;
    }
    x11_drop_errors_of(s->dpy);
    // Once the server is gone, no further request is made: libXi and xkbcommon do not all survive
    // a reply that never comes.
    auto lost = [&] {
        if (!s->dead) return false;
        snprintf(err, err_size, "backend x11: the display connection is lost");
        close_source(s);
        return true;
    };
    s->root = DefaultRootWindow(s->dpy);
    int ev, er;
    int major = 2, minor = 1;
    bool xi = x->XQueryExtension(s->dpy, "XInputExtension", &s->xi_opcode, &ev, &er);
    if (lost()) return false;
    if (!xi || x->XIQueryVersion(s->dpy, &major, &minor) != Success || major < 2 ||
        (major == 2 && minor < 1)) {
        if (lost()) return false;
        snprintf(err, err_size,
                 "backend x11: the display has no XInput 2.1, which key input needs (raw key "
                 "events); use the clipboard or hotkey mode");
        close_source(s);
        return false;
    }
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_error = 0;
    if (!x->XkbQueryExtension(s->dpy, nullptr, &s->xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        if (lost()) return false;
        snprintf(err, err_size, "backend x11: the display has no XKB extension");
        close_source(s);
        return false;
    }
    xcb_connection_t *xcb = x->XGetXCBConnection(s->dpy);
    uint16_t xmaj = 0, xmin = 0;
    uint8_t xev = 0, xerr = 0;
    if (!x->xkb_x11_setup_xkb_extension(
            xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &xmaj, &xmin, &xev, &xerr) ||
        (s->core_kbd = x->xkb_x11_get_core_keyboard_device_id(xcb)) < 0 ||
        !(s->ctx = x->xkb_context_new(XKB_CONTEXT_NO_FLAGS)) || !load_keymap(s)) {
        if (lost()) return false;
        snprintf(err, err_size, "backend x11: cannot read the keyboard's keymap");
        close_source(s);
        return false;
    }
    if (lost()) return false;
    load_compose(s);
    find_xtest_devices(s);
    if (lost()) return false;
    x->XkbSelectEvents(s->dpy, XkbUseCoreKbd,
                       XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask,
                       XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, (int)sizeof bits, bits};
    unsigned char repeat_bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(repeat_bits, XI_KeyPress);
    XIEventMask masks[2] = {mask, {XIAllDevices, (int)sizeof repeat_bits, repeat_bits}};
    x->XISelectEvents(s->dpy, s->root, masks, 2);
    x->XSelectInput(s->dpy, s->root, SubstructureNotifyMask | PropertyChangeMask);
    s->net_active_window = x->XInternAtom(s->dpy, "_NET_ACTIVE_WINDOW", False);
    s->marker = x->XCreateWindow(s->dpy, s->root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                 0, nullptr);
    x->XSelectInput(s->dpy, s->marker, PropertyChangeMask);
    s->mark_atom = x->XInternAtom(s->dpy, "_QUAVEL_KEYS_MARK", False);
    s->capture_atom = x->XInternAtom(s->dpy, "_QUAVEL_KEYS_CAPTURE", False);
    int revert;
    Window focus = 0;
    x->XGetInputFocus(s->dpy, &focus, &revert);
    if (lost()) return false;
    watch_focus(s, focus);
    x->XSync(s->dpy, False);
    return !lost();
}

// ---- Turning events into what the core follows
// ---------------------------------------------------

void push(key_source *s, int kind, int cause, const char *text = nullptr) {
    key_event_queue(&s->ready, kind, cause, text);
}

// A focus that moved since the last key makes what was typed belong to another window. While the
// typing holds the server nothing but the typing can move it (and asking would wait for the hold).
// The id is only a fallback for a change whose event is still on its way: a window that ended, or
// a focus change, resets as its event is read (focus_lost).
void check_focus(key_source *s) {
    if (x11_input_held()) return;
    Window w = 0;
    int revert;
    s->x->XGetInputFocus(s->dpy, &w, &revert);
    if (w == s->focus) return;
    bool known = s->focus != 0;
    watch_focus(s, w);
    // The focus may have moved on before the selection took: its events would not come.
    Window again = 0;
    s->x->XGetInputFocus(s->dpy, &again, &revert);
    if (again != w) watch_focus(s, again);
    if (known) {
        if (s->compose) s->x->xkb_compose_state_reset(s->compose);
        push(s, KEY_EVENT_RESET, KEY_RESET_FOCUS);
    }
}

// The focus window ended or lost the focus, or the window manager made another window active.
void focus_lost(key_source *s) {
    if (s->compose) s->x->xkb_compose_state_reset(s->compose);
    push(s, KEY_EVENT_RESET, KEY_RESET_FOCUS);
    // Looked up afresh at the next key, without a second reset.
    if (s->focus > PointerRoot && s->focus != s->root)
        s->x->XSelectInput(s->dpy, s->focus, NoEventMask);
    s->focus = 0;
}

// xkbcommon's names of the real modifiers, in the order of their bits in a core modifier state.
const char *const k_mods[] = {"Shift", "Lock", "Control", "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};

// The core modifier state, as a passive grab compares it.
unsigned core_mods(const key_source *s) {
    unsigned mods = 0;
    for (unsigned i = 0; i < 8; i++)
        if (s->x->xkb_state_mod_name_is_active(s->state, k_mods[i], XKB_STATE_MODS_EFFECTIVE) > 0)
            mods |= 1u << i;
    return mods;
}

void on_key_press(key_source *s, unsigned kc) {
    const x11_api *x = s->x;
    // The hotkey is the grab's, so the application never saw it: no chord that moves the caret.
    // It is reported once let go, as the grabbed hotkey fires, so the text is not typed while the
    // key is still down (and repeating).
    if (kc == s->hotkey_down) return;
    if (is_hotkey(kc, core_mods(s))) {
        check_focus(s);
        s->hotkey_down = kc;
        return;
    }
    xkb_keysym_t ks = x->xkb_state_key_get_one_sym(s->state, kc);
    if (ks == XKB_KEY_NoSymbol || key_is_modifier(ks)) return;
    check_focus(s);
    const key_meaning_calls calls{x->xkb_state_key_get_one_sym,    x->xkb_state_mod_name_is_active,
                                  x->xkb_keysym_to_utf32,          x->xkb_compose_state_feed,
                                  x->xkb_compose_state_get_status, x->xkb_compose_state_get_utf8,
                                  x->xkb_compose_state_reset};
    key_event e{};
    if (key_meaning_of(&calls, s->compose, ks, key_chord_held(&calls, s->state), &e))
        push(s, e.kind, e.cause, e.text);
    key_memory_wipe(&e, sizeof e);
}

bool from_xtest(const key_source *s, int sourceid) {
    for (int id : s->xtest_devices)
        if (id == sourceid) return true;
    return false;
}

void note_held(key_source *s, int sourceid, unsigned kc, bool down) {
    if (kc > 255) return;
    for (device_keys &d : s->held) {
        if (d.id == sourceid) {
            d.down[kc] = down;
            return;
        }
    }
    if (!down) return;
    s->held.push_back(device_keys{sourceid, {}});
    s->held.back().down[kc] = true;
}

// A storm of keymap changes (another client remapping again and again) is read once it calms.
constexpr uint64_t k_quiet_ms = 50;
constexpr uint64_t k_bound_ms = 1000;
// Merged notifications after which the memory the reloads took is handed back to the system.
constexpr unsigned long k_trim_after = 64;

// Notes a keymap notification: a reload is queued unless one waits already.
void note_reload(key_source *s, bool new_keyboard) {
    uint64_t now = x11_now_ms();
    s->reload_last_ms = now;
    s->reload_new_keyboard = s->reload_new_keyboard || new_keyboard;
    if (s->reload_queued) {
        s->reload_merged++;
        return;
    }
    s->reload_queued = true;
    s->reload_first_ms = now;
    s->reload_merged = 0;
    if (s->work.push(work_item{work_item::reload, 0, {}})) return;
    // The queue at its bound: what it holds is forgotten (see queue_work).
    s->work.clear();
    s->press_judged = false;
    push(s, KEY_EVENT_RESET, KEY_RESET_OTHER);
    s->work.push(work_item{work_item::reload, 0, {}});
}

// When the waiting reload is due (0: none waits).
uint64_t reload_due(const key_source *s) {
    if (!s->reload_queued) return 0;
    return std::min(s->reload_last_ms + k_quiet_ms, s->reload_first_ms + k_bound_ms);
}

// Queues w; a queue at its bound (keys piling up behind a keymap that waits for a long hold)
// forgets its keys as a reset does, and reads the keymap and state afresh.
void queue_work(key_source *s, const work_item &w) {
    if (s->work.push(w)) return;
    s->work.clear();
    s->press_judged = false;
    s->reload_queued = false;
    push(s, KEY_EVENT_RESET, KEY_RESET_OTHER);
    note_reload(s, true);
}

// Settles what can be settled of an event at once and queues the rest.
void take_event(key_source *s, XEvent *ev) {
    const x11_api *x = s->x;
    if (ev->type == s->xkb_event) {
        XkbEvent *xe = (XkbEvent *)ev;
        work_item w{};
        if (xe->any.xkb_type == XkbStateNotify) {
            w.what = work_item::state;
            const XkbStateNotifyEvent &st = xe->state;
            w.st = xkb_mask{st.base_mods,  st.latched_mods,  st.locked_mods,
                            st.base_group, st.latched_group, st.locked_group};
        } else if (xe->any.xkb_type == XkbNewKeyboardNotify || xe->any.xkb_type == XkbMapNotify) {
            note_reload(s, xe->any.xkb_type == XkbNewKeyboardNotify);
            return;
        } else {
            return;
        }
        queue_work(s, w);
        return;
    }
    if (ev->type == PropertyNotify && ev->xproperty.window == s->marker) {
        if (ev->xproperty.atom == s->capture_atom)
            s->captured = ev->xproperty.state == PropertyNewValue;
        else
            s->marks_seen++;
        return;
    }
    // A grab's focus change (the hotkey's, the typing's own look for a grab, a menu's) leaves the
    // caret where it was.
    bool focus_change = (ev->type == FocusIn || ev->type == FocusOut) &&
                        ev->xfocus.mode != NotifyGrab && ev->xfocus.mode != NotifyUngrab &&
                        ev->xfocus.detail != NotifyPointer;
    if (focus_change || (ev->type == DestroyNotify && ev->xdestroywindow.window == s->focus) ||
        (ev->type == PropertyNotify && ev->xproperty.window == s->root &&
         ev->xproperty.atom == s->net_active_window)) {
        if (s->focus) queue_work(s, work_item{work_item::focus, 0, {}});
        return;
    }
    if (ev->type != GenericEvent || ev->xcookie.extension != s->xi_opcode) return;
    if (!x->XGetEventData(s->dpy, &ev->xcookie)) return;
    const XIRawEvent *raw = (const XIRawEvent *)ev->xcookie.data;
    int type = ev->xcookie.evtype;
    if (type == XI_RawButtonPress) {
        queue_work(s, work_item{work_item::button, 0, {}});
    } else if (type == XI_KeyPress) {
        // A repeat of a held key, from the device itself (the master's copy would count it twice).
        const XIDeviceEvent *de = (const XIDeviceEvent *)ev->xcookie.data;
        if ((de->flags & XIKeyRepeat) && de->deviceid == de->sourceid)
            queue_work(s, work_item{work_item::press, (unsigned)de->detail, {}});
    } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        bool down = type == XI_RawKeyPress;
        unsigned kc = (unsigned)raw->detail;
        bool xtest = from_xtest(s, raw->sourceid);
        // Kept by the hold's keyboard grab, a key reaches no application until it is sent on:
        // followed then, in the state it is typed in then (the library sends no key of its own
        // meanwhile). Which keys the user holds is noted at once all the same: a release of a key
        // the typing let go shows only here, since the server keeps it from the grab.
        bool kept = xtest && s->captured;
        bool own = xtest && !kept && x11_own_key_take(kc, down);
        if (!own) note_held(s, raw->sourceid, kc, down);
        // A release of ours (the typing lets held keys go) ends the hotkey's press as well.
        if (!kept && down && !own)
            queue_work(s, work_item{work_item::press, kc, {}});
        else if (!kept && !down)
            queue_work(s, work_item{work_item::release, kc, {}});
    }
    // Which key it was goes no further than the queue: Xlib frees the event's data as it is.
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
        ((XIRawEvent *)ev->xcookie.data)->detail = 0;
    else if (type == XI_KeyPress)
        ((XIDeviceEvent *)ev->xcookie.data)->detail = 0;
    x->XFreeEventData(s->dpy, &ev->xcookie);
}

// Reads what the connection has, without waiting.
void read_events(key_source *s) {
    while (!s->dead && s->x->XPending(s->dpy) > 0) {
        XEvent e;
        s->x->XNextEvent(s->dpy, &e);
        take_event(s, &e);
        key_memory_wipe(&e, sizeof e);
    }
}

// Whether a press of kc could type something (a character, a BackSpace): what the application's
// rule says is then asked before the key is turned into anything.
bool may_type(key_source *s, unsigned kc) {
    if (kc == s->hotkey_down || is_hotkey(kc, core_mods(s))) return false;
    xkb_keysym_t ks = s->x->xkb_state_key_get_one_sym(s->state, kc);
    return ks != XKB_KEY_NoSymbol && !key_is_modifier(ks);
}

// Does the queued work in order, up to a new keymap that cannot be read during a hold, or that is
// not due yet while patient (the caller can wait for it). false when it stopped at a key press to
// be judged first (press_judged unset): the caller asks, unlocked.
bool do_work(key_source *s, bool patient) {
    const x11_api *x = s->x;
    while (!s->work.empty()) {
        const work_item &w = s->work.front();
        if (w.what == work_item::reload &&
            (x11_input_held() || (patient && x11_now_ms() < reload_due(s))))
            return true;
        switch (w.what) {
        case work_item::press:
            if (!s->press_judged && key_filter_set_now() && may_type(s, w.kc)) return false;
            if (s->press_judged && s->press_blocked) {
                // Typed where nothing may be kept: it is not looked at, only what was typed
                // before it is forgotten.
                if (s->compose) x->xkb_compose_state_reset(s->compose);
                push(s, KEY_EVENT_RESET, KEY_RESET_OTHER);
            } else {
                on_key_press(s, w.kc);
            }
            s->press_judged = false;
            break;
        case work_item::release:
            if (w.kc == s->hotkey_down) {
                s->hotkey_down = 0;
                push(s, KEY_EVENT_HOTKEY, 0);
            }
            break;
        case work_item::state:
            x->xkb_state_update_mask(s->state, w.st.base_mods, w.st.latched_mods, w.st.locked_mods,
                                     (xkb_layout_index_t)w.st.base_group,
                                     (xkb_layout_index_t)w.st.latched_group,
                                     (xkb_layout_index_t)w.st.locked_group);
            break;
        case work_item::reload:
            load_keymap(s);
            if (s->reload_new_keyboard && !s->dead) find_xtest_devices(s);
            // After a storm, the heap the notifications and reloads took goes back.
            if (s->reload_merged >= k_trim_after) malloc_trim(0);
            s->reload_queued = s->reload_new_keyboard = false;
            s->reload_merged = 0;
            break;
        case work_item::button:
            if (s->compose) x->xkb_compose_state_reset(s->compose);
            push(s, KEY_EVENT_RESET, KEY_RESET_BUTTON);
            break;
        case work_item::focus:
            if (s->focus) focus_lost(s);
            break;
        }
        s->work.pop();
    }
    return true;
}

// Does the queued work, asking (with the source unlocked) whether each key press that may type
// goes to a blocked application. false when the source closed meanwhile.
bool do_judged_work(key_source *s, std::unique_lock<std::mutex> *src, bool patient) {
    while (!do_work(s, patient)) {
        src->unlock();
        bool blocked = key_filter_blocked_now();
        src->lock();
        if (!g_open) return false;
        s->press_judged = true;
        s->press_blocked = blocked;
    }
    return true;
}

} // namespace

void x11_keys_watch_hotkey(const std::vector<uint8_t> &keycodes,
                           const std::vector<unsigned> &masks) {
    std::lock_guard<std::mutex> g(g_hotkey_mu);
    g_hotkey = hotkey_keys{keycodes, masks};
}

int x11_keys_open(char *err, size_t err_size) {
    std::lock_guard<std::mutex> src(g_src_mu);
    if (g_open) {
        x11_own_keys_watch(false);
        close_source(&g_src);
        g_open = false;
    }
    if (!open_source(&g_src, err, err_size)) return 0;
    x11_own_keys_watch(true, g_src.marker, g_src.capture_atom);
    g_open = true;
    return 1;
}

int x11_keys_next(key_event *ev, int timeout_ms) {
    std::unique_lock<std::mutex> src(g_src_mu);
    if (!g_open) return -1;
    key_source *s = &g_src;
    uint64_t deadline = x11_now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
    // A round trip brings every event the server generated before it.
    // Not while the server is held for the typing: this connection's requests would wait for it.
    if (timeout_ms <= 0 && s->ready.empty() && !s->dead && !x11_input_held())
        s->x->XSync(s->dpy, False);
    for (;;) {
        read_events(s);
        // A call that may not wait has the keymap read now rather than when a storm calms.
        if (!do_judged_work(s, &src, timeout_ms > 0)) return -1;
        if (s->ready.take(ev)) return 1;
        if (s->dead) return -1;
        // While the worker waits for keys, the clipboard it gave back after a paste is still
        // ours to serve: the user pastes it with keys this loop is waiting for.
        int main_fd = x11_serve_queued();
        uint64_t now = x11_now_ms();
        if (now >= deadline) return 0;
        uint64_t wake = deadline;
        if (uint64_t due = reload_due(s); due && due < wake) wake = std::max(due, now + 1);
        struct pollfd p[2] = {{ConnectionNumber(s->dpy), POLLIN, 0}, {main_fd, POLLIN, 0}};
        src.unlock();
        int n = poll(p, main_fd >= 0 ? 2 : 1, (int)(wake - now));
        src.lock();
        if (!g_open) return -1;
        if (n > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
            // XPending notices the closed connection and calls the exit handler.
            s->x->XPending(s->dpy);
        }
    }
}

int x11_keys_user_held(x11_conn *c, unsigned char keys[32]) {
    if (!x11_own_keys_watched()) return 0;
    // The key thread may be waiting on a round trip that the caller's hold delays: give up then.
    std::unique_lock<std::mutex> src(g_src_mu, std::try_to_lock);
    for (int i = 0; i < 200 && !src.owns_lock(); i++) {
        posix_thread_sleep_ms(1);
        if (src.try_lock()) break;
    }
    if (!src.owns_lock()) return -1;
    if (!g_open) return 0;
    key_source *s = &g_src;
    if (s->dead || !s->marker) return 0;
    // Set after everything the server has done so far, the marker comes behind its events.
    unsigned long mark = ++s->marks_sent;
    c->x->XChangeProperty(c->dpy, s->marker, s->mark_atom, XA_CARDINAL, 32, PropModeReplace,
                          (unsigned char *)&mark, 1);
    c->x->XFlush(c->dpy);
    uint64_t deadline = x11_now_ms() + 500;
    for (;;) {
        read_events(s);
        if (s->marks_seen >= mark) break;
        uint64_t now = x11_now_ms();
        if (s->dead) return 0;
        if (now >= deadline) return -1;
        struct pollfd p = {ConnectionNumber(s->dpy), POLLIN, 0};
        if (poll(&p, 1, (int)(deadline - now)) > 0 && (p.revents & (POLLHUP | POLLERR)))
            s->x->XPending(s->dpy);
    }
    memset(keys, 0, 32);
    for (const device_keys &d : s->held)
        for (unsigned kc = 0; kc < 256; kc++)
            if (d.down[kc]) keys[kc / 8] |= (unsigned char)(1u << (kc % 8));
    return 1;
}

void x11_keys_close(void) {
    std::lock_guard<std::mutex> src(g_src_mu);
    x11_own_keys_watch(false);
    if (g_open) close_source(&g_src);
    g_open = false;
}
