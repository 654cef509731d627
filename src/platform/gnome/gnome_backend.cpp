// The GNOME table of operations: the POSIX services and the module's hooks.
//
// GNOME shows no client the keys typed into another, and gives none a passive grab: there is no
// key input, and the hotkey is a GNOME custom keybinding that runs `quavel trigger`. A text with
// a character the user's layout has no key for is pasted (the compositor would drop its keysym),
// with the keys the focused application pastes on.
#include "platform/gnome/gnome_backend.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/engine.h"
#include "platform/gnome/gnome_module.h"
#include "platform/module_loader.h"
#include "quavel.h"

namespace {

const gnome_module *g_mod;
std::mutex g_mu;

const gnome_module *load_module(char *err, size_t err_size) {
    auto entry = reinterpret_cast<gnome_module_entry_fn>(
        platform_module_entry("gnome", GNOME_MODULE_FILE, GNOME_MODULE_ENTRY, err, err_size));
    if (!entry) return nullptr;
    const gnome_module *m = entry();
    if (!m || m->abi != GNOME_MODULE_ABI) {
        snprintf(err, err_size, "backend gnome: %s is not the module of this library",
                 GNOME_MODULE_FILE);
        return nullptr;
    }
    return m;
}

// A failure the module explained (no session: the user declined the desktop's dialog, say) is
// said to the caller.
int said(int r) {
    if (r != TYPE_FAILED) return r;
    char why[512];
    g_mod->failure(why, sizeof why);
    if (why[0]) qv_set_err_internal("backend gnome: %s", why);
    return r;
}

int gn_type(const char *text, int dry_run) {
    if (g_mod->text_typeable(text)) return said(g_mod->type_text_utf8(text, dry_run));
    char process[256], cls[256];
    const char *p = g_mod->foreground_process_name(process, sizeof process);
    const char *c = g_mod->foreground_window_class(cls, sizeof cls);
    int keys = terminal_paste_keys(p, c);
    if (keys == PASTE_KEYS_DEFAULT) keys = PASTE_KEYS_CTRL_V;
    return said(g_mod->paste_text_utf8(text, keys, dry_run));
}

int gn_erase(int count, int dry_run) {
    return said(g_mod->erase_chars(count, dry_run));
}

int gn_press_keys(int key, int count, int dry_run) {
    return said(g_mod->press_keys(key, count, dry_run));
}

int gn_paste(const char *text, int keys, int dry_run) {
    return said(g_mod->paste_text_utf8(text, keys, dry_run));
}

// Where the worker may choose, a text of this many characters or more is pasted: typing goes at a
// few hundred characters a second, a paste takes about 0.11 s whatever the length
// (bench/typing_desktop_vs_x11.sh gnome: 20 characters typed in 0.09 s, 50 in 0.19 s, 200 in 0.68
// s).
constexpr size_t k_paste_min_chars = 50;

// Long texts, and (whatever the length) texts outside the layout, which the typing hook would
// paste anyway.
int gn_needs_remap(const char *text) {
    size_t chars = 0;
    for (const char *p = text; *p && chars < k_paste_min_chars; p++)
        if (((unsigned char)*p & 0xc0) != 0x80) chars++;
    return chars >= k_paste_min_chars || !g_mod->text_typeable(text) ? 1 : 0;
}

// No client sees the keys held, and none may grab one: the hotkey is the desktop's global
// shortcut where the module binds one (the portal's route), else GNOME's keybinding, which runs
// `quavel trigger`, whose pass takes the press's place.
int gn_hotkey(const char *) {
    return 0;
}

int gn_keys_open(char *err, size_t err_size) {
    snprintf(err, err_size,
             "backend gnome cannot see keys: GNOME shows no application the keys typed into "
             "another");
    return 0;
}

int gn_keys_next(key_event *, int) {
    return -1;
}

void gn_keys_close(void) {}

int gn_hold(int) {
    return 0;
}

// Each text's session ends with it: nothing borrowed to give back, nothing to tidy when idle.
void gn_nothing(void) {}

// The session bus stays; mutter going away shows as failed calls.
int gn_display_lost(void) {
    return 0;
}

// The table: the module's hooks where it has them, filled once, when the module is first loaded.
platform_ops g_table;

void fill_table(const gnome_module *m) {
    g_table = platform_ops{
        .name = "gnome",
        PLATFORM_POSIX_SERVICES,
        .foreground_process_name = m->foreground_process_name,
        .foreground_window_class = m->foreground_window_class,
        .get_clipboard_text_utf8 = m->get_clipboard_text_utf8,
        .clipboard_generation = m->clipboard_generation,
        .clipboard_unanswered = m->clipboard_unanswered,
        // The remote desktop session's clipboard lives only as long as that session, which ends
        // with the process: a clipboard set here would not outlive the command that set it.
        .set_clipboard_text_utf8 = nullptr,
        .clipboard_owned = nullptr,
        .type_text_utf8 = gn_type,
        .erase_chars = gn_erase,
        .paste_text_utf8 = gn_paste,
        .typing_needs_remap = gn_needs_remap,
        .hold_input = gn_hold,
        .keys_open = gn_keys_open,
        .keys_next = gn_keys_next,
        .keys_close = gn_keys_close,
        .hotkey_pressed_now = gn_hotkey,
        .hotkey_watch = m->hotkey_watch,
        .hotkey_presses = m->hotkey_presses,
        .hotkey_unwatch = m->hotkey_unwatch,
        .picker_hotkey_watch = nullptr,
        .picker_hotkey_presses = nullptr,
        .picker_hotkey_unwatch = nullptr,
        .idle = gn_nothing,
        .interrupt_typing = m->interrupt_typing,
        .worker_stopped = m->worker_stopped,
        .typing_done = gn_nothing,
        .display_lost = gn_display_lost,
        .press_keys = gn_press_keys,
    };
}

} // namespace

const platform_ops *platform_gnome_ops(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    const gnome_module *m = g_mod ? g_mod : load_module(err, err_size);
    if (!m || !m->open(err, err_size)) return nullptr;
    if (!g_mod) fill_table(m);
    g_mod = m;
    return &g_table;
}

void gnome_backend_describe(char *typing, size_t typing_size, char *focus, size_t focus_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (typing_size) typing[0] = '\0';
    if (focus_size) focus[0] = '\0';
    if (!g_mod) return;
    snprintf(typing, typing_size, "%s", g_mod->typing_route());
    g_mod->focus_source(focus, focus_size);
}
