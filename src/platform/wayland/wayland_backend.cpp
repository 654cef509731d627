// The Wayland table of operations: the POSIX services and the module's hooks, taken from the
// module's own table when it is loaded.
#include "platform/wayland/wayland_backend.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "platform/module_loader.h"
#include "platform/wayland/wayland_module.h"
#include "quavel.h"
#include "util/utf8.h"

namespace {

const wayland_module *g_mod;
std::mutex g_mu;

const wayland_module *load_module(char *err, size_t err_size) {
    auto entry = reinterpret_cast<wayland_module_entry_fn>(
        platform_module_entry("wayland", WAYLAND_MODULE_FILE, WAYLAND_MODULE_ENTRY, err, err_size));
    if (!entry) return nullptr;
    const wayland_module *m = entry();
    if (!m || m->abi != WAYLAND_MODULE_ABI) {
        snprintf(err, err_size, "backend wayland: %s is not the module of this library",
                 WAYLAND_MODULE_FILE);
        return nullptr; // kept loaded: a module is never unloaded
    }
    return m;
}

// Wayland shows a client no keys while another has the focus: a hotkey is a compositor key binding
// that runs `quavel trigger` instead, which asks the worker for one pass. Nothing to check or
// watch here, no presses to count, and the key source never reports one; the binding's pass
// takes the press's place (over the keys typed, when they are followed).
int wl_hotkey(const char *) {
    return 0;
}

int wl_hotkey_watch(const char *, char *, size_t) {
    return 1;
}

int wl_hotkey_presses(void) {
    return 0;
}

void wl_hotkey_unwatch(void) {}

// The virtual keyboard types to its end and borrows no keys: nothing to stop or give back.
void wl_nothing(void) {}

// Wayland has no clipboard manager convention: what the worker served ends with it, which the
// user is told, as on X11 when no manager takes it.
void wl_stopped(char *warning, size_t warning_size) {
    if (!warning_size) return;
    warning[0] = '\0';
    if (g_mod && g_mod->clipboard_served())
        snprintf(warning, warning_size,
                 "the clipboard quavel gave back after a paste ends with the worker: Wayland has "
                 "no clipboard manager to keep it");
}

bool too_long_to_type(const char *text) {
    return text && utf8_char_count(text, strlen(text)) > WAYLAND_TYPED_MAX;
}

// Chromium, and the browsers built on it, cut a typed key's keysym to 16 bits: a character above
// U+FFFF (an emoji) arrives as another (U+F389 for U+1F389). There such a text is pasted.
bool cuts_keysyms(void) {
    char app[128];
    if (!g_mod->foreground_window_class(app, sizeof app)) return false;
    for (const char *name :
         {"chromium", "google-chrome", "brave-browser", "microsoft-edge", "vivaldi", "opera"}) {
        size_t n = strlen(name);
        if (strncasecmp(app, name, n) == 0 && (app[n] == '\0' || app[n] == '-')) return true;
    }
    return false;
}

bool beyond_16_bits(const char *text) {
    for (const char *p = text; *p; p++)
        if (((unsigned char)*p & 0xF8) == 0xF0) return true;
    return false;
}

// The module refuses such a text too; here the user is told why.
int wl_type(const char *text, int dry_run) {
    if (text && beyond_16_bits(text) && cuts_keysyms()) {
        int r = g_mod->paste_text_utf8(text, PASTE_KEYS_CTRL_V, dry_run);
        if (r != TYPE_FAILED) return r;
    }
    if (too_long_to_type(text)) {
        qv_set_err_internal("the text has %zu characters: on Wayland at most %d are typed (keys "
                            "typed faster than an application reads them make the compositor "
                            "close it); paste it instead (a rule with --inject paste or auto)",
                            utf8_char_count(text, strlen(text)), WAYLAND_TYPED_MAX);
        return TYPE_FAILED;
    }
    return g_mod->type_text_utf8(text, dry_run);
}

// One keymap per batch of distinct characters costs nothing to wait for here; a text too long to
// type is the one that should be pasted where the choice is the library's.
int wl_needs_remap(const char *text) {
    return too_long_to_type(text) ? 1 : 0;
}

// The table: the module's hooks where it has them, filled once, when the module is first loaded.
platform_ops g_table;

void fill_table(const wayland_module *m) {
    g_table = platform_ops{
        .name = "wayland",
        PLATFORM_POSIX_SERVICES,
        .foreground_process_name = m->foreground_process_name,
        // A Wayland window's class is its app_id.
        .foreground_window_class = m->foreground_window_class,
        .get_clipboard_text_utf8 = m->get_clipboard_text_utf8,
        .clipboard_generation = m->clipboard_generation,
        .clipboard_unanswered = m->clipboard_unanswered,
        .set_clipboard_text_utf8 = m->clipboard_set,
        .clipboard_owned = m->clipboard_served,
        .type_text_utf8 = wl_type,
        .erase_chars = m->erase_chars,
        .paste_text_utf8 = m->paste_text_utf8,
        .typing_needs_remap = wl_needs_remap,
        .hold_input = m->hold_input,
        .keys_open = m->keys_open,
        .keys_next = m->keys_next,
        .keys_close = m->keys_close,
        .hotkey_pressed_now = wl_hotkey,
        .hotkey_watch = wl_hotkey_watch,
        .hotkey_presses = wl_hotkey_presses,
        .hotkey_unwatch = wl_hotkey_unwatch,
        .picker_hotkey_watch = nullptr,
        .picker_hotkey_presses = nullptr,
        .picker_hotkey_unwatch = nullptr,
        .idle = wl_nothing,
        .interrupt_typing = wl_nothing,
        .worker_stopped = wl_stopped,
        .typing_done = wl_nothing,
        .display_lost = m->connection_lost,
        .press_keys = m->press_keys,
    };
}

} // namespace

const platform_ops *platform_wayland_ops(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    const wayland_module *m = g_mod ? g_mod : load_module(err, err_size);
    if (!m || !m->open(err, err_size)) return nullptr;
    if (!g_mod) fill_table(m);
    g_mod = m;
    return &g_table;
}

const wayland_module *wayland_module_opened(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_mod;
}
