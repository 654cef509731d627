// The KDE Plasma table of operations: the POSIX services and the module's hooks.
//
// KWin shows no client the keys typed into another: there is no key input. The hotkey is a global
// shortcut KWin signals (kglobalaccel), counted as presses. A text with a character the user's
// keymap has no key for is pasted, with the keys the focused application pastes on; so is a long
// one where the worker may choose, since typing keeps to what the application reads.
#include "platform/kde/kde_backend.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/engine.h"
#include "platform/kde/kde_module.h"
#include "platform/module_loader.h"
#include "quavel.h"

namespace {

const kde_module *g_mod;
std::mutex g_mu;

const kde_module *load_module(char *err, size_t err_size) {
    auto entry = reinterpret_cast<kde_module_entry_fn>(
        platform_module_entry("kde", KDE_MODULE_FILE, KDE_MODULE_ENTRY, err, err_size));
    if (!entry) return nullptr;
    const kde_module *m = entry();
    if (!m || m->abi != KDE_MODULE_ABI) {
        snprintf(err, err_size, "backend kde: %s is not the module of this library",
                 KDE_MODULE_FILE);
        return nullptr;
    }
    return m;
}

int kde_paste_keys(void) {
    char process[256], cls[256];
    const char *p = g_mod->foreground_process_name(process, sizeof process);
    const char *c = g_mod->foreground_window_class(cls, sizeof cls);
    int keys = terminal_paste_keys(p, c);
    return keys == PASTE_KEYS_DEFAULT ? PASTE_KEYS_CTRL_V : keys;
}

int kd_type(const char *text, int dry_run) {
    if (g_mod->text_typeable(text)) return g_mod->type_text_utf8(text, dry_run);
    return g_mod->paste_text_utf8(text, kde_paste_keys(), dry_run);
}

int kd_paste(const char *text, int keys, int dry_run) {
    return g_mod->paste_text_utf8(text, keys == PASTE_KEYS_DEFAULT ? kde_paste_keys() : keys,
                                  dry_run);
}

// Where the worker may choose, a text of this many characters or more is pasted: typing keeps to
// about 1,000 characters a second, a paste takes 0.1 to 0.15 s whatever the length
// (bench/typing_desktop_vs_x11.sh kde: 200 characters typed in 0.19 s).
constexpr size_t k_paste_min_chars = 100;

int kd_needs_remap(const char *text) {
    size_t chars = 0;
    for (const char *p = text; *p && chars < k_paste_min_chars; p++)
        if (((unsigned char)*p & 0xc0) != 0x80) chars++;
    return chars >= k_paste_min_chars || !g_mod->text_typeable(text) ? 1 : 0;
}

// The hotkey's presses come as signals, counted by the module; none is seen held.
int kd_hotkey(const char *) {
    return 0;
}

int kd_keys_open(char *err, size_t err_size) {
    snprintf(err, err_size,
             "backend kde cannot see keys: KWin shows no application the keys typed into another");
    return 0;
}

int kd_keys_next(key_event *, int) {
    return -1;
}

void kd_keys_close(void) {}

int kd_hold(int) {
    return 0;
}

void kd_nothing(void) {}

// A stop asked for during typing ends it; typing is allowed again once the worker has stopped.
// The shortcut and the focus script KWin ran for the worker go with it. What the worker served
// ends with it unless Plasma's clipboard manager runs, which the user is told.
void kd_stopped(char *warning, size_t warning_size) {
    g_mod->hotkey_unwatch();
    g_mod->focus_release();
    g_mod->typing_rearm();
    if (!warning_size) return;
    warning[0] = '\0';
    if (g_mod->clipboard_unkept())
        snprintf(warning, warning_size,
                 "the clipboard quavel gave back after a paste ends with the worker: no clipboard "
                 "manager (Klipper) runs to keep it");
}

platform_ops g_table;

void fill_table(const kde_module *m) {
    g_table = platform_ops{
        .name = "kde",
        PLATFORM_POSIX_SERVICES,
        .foreground_process_name = m->foreground_process_name,
        .foreground_window_class = m->foreground_window_class,
        .get_clipboard_text_utf8 = m->get_clipboard_text_utf8,
        .clipboard_generation = m->clipboard_generation,
        .clipboard_unanswered = m->clipboard_unanswered,
        .set_clipboard_text_utf8 = m->clipboard_set,
        .clipboard_owned = m->clipboard_served,
        .type_text_utf8 = kd_type,
        .erase_chars = m->erase_chars,
        .paste_text_utf8 = kd_paste,
        .typing_needs_remap = kd_needs_remap,
        .hold_input = kd_hold,
        .keys_open = kd_keys_open,
        .keys_next = kd_keys_next,
        .keys_close = kd_keys_close,
        .hotkey_pressed_now = kd_hotkey,
        .hotkey_watch = m->hotkey_watch,
        .hotkey_presses = m->hotkey_presses,
        .hotkey_unwatch = m->hotkey_unwatch,
        .picker_hotkey_watch = nullptr,
        .picker_hotkey_presses = nullptr,
        .picker_hotkey_unwatch = nullptr,
        .idle = kd_nothing,
        .interrupt_typing = m->interrupt_typing,
        .worker_stopped = kd_stopped,
        .typing_done = kd_nothing,
        .display_lost = m->connection_lost,
        .press_keys = m->press_keys,
    };
}

} // namespace

const platform_ops *platform_kde_ops(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    const kde_module *m = g_mod ? g_mod : load_module(err, err_size);
    if (!m || !m->open(err, err_size)) return nullptr;
    if (!g_mod) fill_table(m);
    g_mod = m;
    return &g_table;
}

void kde_backend_describe(char *typing, size_t typing_size, char *focus, size_t focus_size) {
    std::lock_guard<std::mutex> g(g_mu);
    if (typing_size) typing[0] = '\0';
    if (focus_size) focus[0] = '\0';
    if (!g_mod) return;
    snprintf(typing, typing_size, "%s", g_mod->typing_route());
    g_mod->focus_source(focus, focus_size);
}
