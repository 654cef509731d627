// The hotkey as a global shortcut of KWin's (its kglobalaccel service, on the session bus): the
// worker registers an action of its own with the user's keys, and counts the presses KWin
// signals. The user can rebind it in System Settings meanwhile; it is unregistered on stop.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

#include <xkbcommon/xkbcommon.h>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/kde/kde_module_hooks.h"

namespace {

constexpr const char *k_service = "org.kde.kglobalaccel";
constexpr const char *k_component = "quavel";
constexpr const char *k_action = "expand";
constexpr int k_timeout_ms = 3000;

// Qt's key codes, as kglobalaccel stores a shortcut.
constexpr int k_qt_shift = 0x02000000, k_qt_ctrl = 0x04000000, k_qt_alt = 0x08000000,
              k_qt_meta = 0x10000000, k_qt_keypad = 0x20000000;

// Serializes watch and unwatch, which change the registration and g_subscription. The press
// counter stays outside it, so a press or a poll does not wait while a D-Bus call is running.
std::mutex g_mu;
// Nonzero while a shortcut is being watched; zero tells unwatch that there is nothing to undo.
guint g_subscription;
std::atomic<int> g_presses{0};

// Returns a floating reference that the enclosing g_variant_new takes over, so doRegister and
// setShortcut must build one apiece. The first two strings are the pair that on_pressed compares
// and unregister_locked sends.
GVariant *action_id(void) {
    const char *id[] = {k_component, k_action, "quavel", "Expand the snippet before the cursor"};
    return g_variant_new_strv(id, 4);
}

// The Qt key of an X keysym name ("e", "F12", "space", "Return"), or 0.
int qt_key(const std::string &name) {
    xkb_keysym_t ks = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (ks == XKB_KEY_NoSymbol) return 0;
    // Function keys are consecutive in both numberings: F12 is 11 past F1, giving 0x0100003b.
    if (ks >= XKB_KEY_F1 && ks <= XKB_KEY_F35) return 0x01000030 + (int)(ks - XKB_KEY_F1);
    const struct {
        xkb_keysym_t ks;
        int qt;
    } special[] = {
        {XKB_KEY_Escape, 0x01000000},    {XKB_KEY_Tab, 0x01000001},
        {XKB_KEY_BackSpace, 0x01000003}, {XKB_KEY_Return, 0x01000004},
        {XKB_KEY_KP_Enter, 0x01000005},  {XKB_KEY_Insert, 0x01000006},
        {XKB_KEY_Delete, 0x01000007},    {XKB_KEY_Pause, 0x01000008},
        {XKB_KEY_Print, 0x01000009},     {XKB_KEY_Home, 0x01000010},
        {XKB_KEY_End, 0x01000011},       {XKB_KEY_Left, 0x01000012},
        {XKB_KEY_Up, 0x01000013},        {XKB_KEY_Right, 0x01000014},
        {XKB_KEY_Down, 0x01000015},      {XKB_KEY_Prior, 0x01000016},
        {XKB_KEY_Next, 0x01000017},      {XKB_KEY_Menu, 0x01000055},
    };
    // Searched before the character conversion below, because Delete converts to 0x7f, which the
    // final range test would accept as a printable key.
    for (const auto &s : special)
        if (s.ks == ks) return s.qt;
    uint32_t cp = xkb_keysym_to_utf32(xkb_keysym_to_upper(ks));
    // Keypad digits carry a flag that tells them from the top row: KP_5 becomes 0x20000035, while
    // a plain 5 is 0x35.
    if (ks >= XKB_KEY_KP_0 && ks <= XKB_KEY_KP_9) return k_qt_keypad | (int)cp;
    // Qt names a printable key by its character, capital letters for letters.
    return cp > 0x20 && cp < 0x110000 ? (int)cp : ks == XKB_KEY_space ? 0x20 : 0;
}

// "ctrl+alt+e" as a Qt key code, or 0 with the reason in why.
int parse(const char *hotkey, std::string *why) {
    std::string s = hotkey;
    int mods = 0;
    size_t pos = 0;
    // Each plus sign with text after it ends a modifier. A plus at the very end is not a separator
    // and stays in the key name.
    for (size_t plus; (plus = s.find('+', pos)) != std::string::npos && plus + 1 < s.size();
         pos = plus + 1) {
        std::string m = s.substr(pos, plus - pos);
        const char *n = m.c_str();
        if (!strcasecmp(n, "ctrl") || !strcasecmp(n, "control"))
            mods |= k_qt_ctrl;
        else if (!strcasecmp(n, "alt"))
            mods |= k_qt_alt;
        else if (!strcasecmp(n, "shift"))
            mods |= k_qt_shift;
        else if (!strcasecmp(n, "super") || !strcasecmp(n, "meta") || !strcasecmp(n, "logo"))
            mods |= k_qt_meta;
        else {
            *why = "unknown modifier \"" + m + "\" (ctrl, alt, shift, super)";
            return 0;
        }
    }
    int key = qt_key(s.substr(pos));
    if (!key) *why = "the keyboard knows no key named \"" + s.substr(pos) + "\"";
    // For "ctrl+alt+e", ctrl and alt give 0x0c000000 and the key is capital E, 0x45, so the result
    // is 0x0c000045.
    return key ? key | mods : 0;
}

void on_pressed(GDBusConnection *, const char *, const char *, const char *, const char *,
                GVariant *params, gpointer) {
    const char *component = nullptr, *action = nullptr;
    gint64 when = 0;
    // g_variant_get requires a matching type, so a signal of another shape is dropped before it is
    // unpacked. The two strings then point into params and need no freeing.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssx)"))) return;
    g_variant_get(params, "(&s&sx)", &component, &action, &when);
    if (!strcmp(component, k_component) && !strcmp(action, k_action)) g_presses.fetch_add(1);
}

// The caller holds g_mu. The reply is not checked: the watch counts as ended here even if the
// service does not answer.
void unregister_locked(void) {
    if (g_subscription) gdbus_unsubscribe(g_subscription);
    g_subscription = 0;
    GVariant *r =
        gdbus_call(k_service, "/kglobalaccel", "org.kde.KGlobalAccel", "unregister",
                   g_variant_new("(ss)", k_component, k_action), nullptr, k_timeout_ms, nullptr);
    if (r) g_variant_unref(r);
}

} // namespace

int kde_hotkey_watch(const char *hotkey, char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    std::string why;
    int key = parse(hotkey, &why);
    if (!key) {
        snprintf(err, err_size, "hotkey %s: %s", hotkey, why.c_str());
        return 0;
    }
    char bus_why[256];
    if (!gdbus_session(bus_why, sizeof bus_why)) {
        snprintf(err, err_size, "hotkey %s: %s", hotkey, bus_why);
        return 0;
    }
    if (!gdbus_name_has_owner(k_service)) {
        snprintf(err, err_size,
                 "hotkey %s: KWin's global shortcuts (%s) are not on the session bus", hotkey,
                 k_service);
        return 0;
    }
    // A new watch replaces the earlier one. This comes after the checks above, so a misspelt
    // hotkey or a missing service leaves the earlier shortcut working.
    if (g_subscription) unregister_locked();
    // The action is registered first so that getComponent has a component to find; its object path
    // is where the press signals come from.
    GVariant *r = gdbus_call(k_service, "/kglobalaccel", "org.kde.KGlobalAccel", "doRegister",
                             g_variant_new("(@as)", action_id()), nullptr, k_timeout_ms, &why);
    if (r) g_variant_unref(r);
    GVariant *path =
        r ? gdbus_call(k_service, "/kglobalaccel", "org.kde.KGlobalAccel", "getComponent",
                       g_variant_new("(s)", k_component), "(o)", k_timeout_ms, &why)
          : nullptr;
    if (!path) {
        snprintf(err, err_size, "hotkey %s: KWin refused the shortcut: %s", hotkey, why.c_str());
        return 0;
    }
    const char *object = nullptr;
    g_variant_get(path, "(&o)", &object);
    // The object string lies inside path, so path is released after subscribing. Subscribing
    // before the keys are set means no press is missed once they take effect.
    g_subscription = gdbus_subscribe(k_service, "org.kde.kglobalaccel.Component",
                                     "globalShortcutPressed", object, on_pressed, nullptr);
    g_variant_unref(path);
    // Present, and the keys given here rather than any saved for the action before.
    const guint32 set_present = 2, no_autoloading = 4;
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&keys, "i", key);
    GVariant *set =
        gdbus_call(k_service, "/kglobalaccel", "org.kde.KGlobalAccel", "setShortcut",
                   g_variant_new("(@asaiu)", action_id(), &keys, set_present | no_autoloading),
                   "(ai)", k_timeout_ms, &why);
    bool taken = false;
    if (set) {
        GVariant *got = g_variant_get_child_value(set, 0);
        gsize n = 0;
        const gint32 *v = static_cast<const gint32 *>(g_variant_get_fixed_array(got, &n, 4));
        // The reply holds the keys the action really got. An empty list or a different first key
        // means the request was not met. The array belongs to got, so it is compared before the
        // release.
        taken = n >= 1 && v[0] == key;
        g_variant_unref(got);
        g_variant_unref(set);
    }
    if (!taken) {
        unregister_locked();
        // By now set is released and is tested just for null: a reply without the keys means a
        // conflict, no reply means the call failed and why says how.
        snprintf(err, err_size, "hotkey %s: %s", hotkey,
                 set ? "another global shortcut already uses these keys"
                     : ("KWin refused the shortcut: " + why).c_str());
        return 0;
    }
    // Drops presses left from an earlier watch or counted during this setup.
    g_presses.store(0);
    return 1;
}

// Reading and clearing are one atomic step, so a press arriving meanwhile is kept for the next
// call. After three presses this returns 3, then 0.
int kde_hotkey_presses(void) {
    return g_presses.exchange(0);
}

// Does nothing when no shortcut is watched, so it can be called at every worker stop.
void kde_hotkey_unwatch(void) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_subscription) unregister_locked();
}
