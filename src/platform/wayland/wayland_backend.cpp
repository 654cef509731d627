// The Wayland table of operations: the POSIX services and the module's hooks.
//
// The module is looked for in its directory beside the library itself (where it is installed and
// built), then by its bare name through the dynamic loader's search path (or already loaded: a
// test program that links the static archive loads it first).
#include "platform/wayland/wayland_backend.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/wayland/wayland_module.h"
#include "quavel.h"

namespace {

const wayland_module *g_mod;
std::mutex g_mu;

std::string beside_this_library(void) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&platform_wayland_ops), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + WAYLAND_MODULE_DIR "/" WAYLAND_MODULE_FILE;
}

const wayland_module *load_module(char *err, size_t err_size) {
    void *lib = nullptr;
    std::string near = beside_this_library();
    if (!near.empty()) lib = dlopen(near.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen(WAYLAND_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        snprintf(err, err_size, "backend wayland: cannot load %s: %s", WAYLAND_MODULE_FILE,
                 why ? why : "not found");
        return nullptr;
    }
    auto entry = reinterpret_cast<wayland_module_entry_fn>(dlsym(lib, WAYLAND_MODULE_ENTRY));
    const wayland_module *m = entry ? entry() : nullptr;
    if (!m || m->abi != WAYLAND_MODULE_ABI) {
        snprintf(err, err_size, "backend wayland: %s is not the module of this library",
                 WAYLAND_MODULE_FILE);
        return nullptr; // kept loaded: a module is never unloaded
    }
    return m;
}

int wl_type(const char *text, int dry_run) {
    return g_mod->type_text_utf8(text, dry_run);
}

char *wl_clipboard(char *dest, int capacity) {
    return g_mod->get_clipboard_text_utf8(dest, capacity);
}

char *wl_foreground(char *dest, int capacity) {
    return g_mod->foreground_process_name(dest, capacity);
}

// Wayland shows a client no keys while another has the focus: a hotkey is a compositor key binding
// that runs `quavel trigger` instead, which asks the worker for one pass.
int wl_hotkey(const char *) {
    return 0;
}

uint64_t wl_generation(void) {
    return g_mod->clipboard_generation();
}

int wl_unanswered(void) {
    return g_mod->clipboard_unanswered();
}

int wl_keys_open(char *err, size_t err_size) {
    return g_mod->keys_open(err, err_size);
}

int wl_keys_next(key_event *ev, int timeout_ms) {
    return g_mod->keys_next(ev, timeout_ms);
}

void wl_keys_close(void) {
    g_mod->keys_close();
}

int wl_erase(int count, int dry_run) {
    return g_mod->erase_chars(count, dry_run);
}

int wl_hold(int on) {
    return g_mod->hold_input(on);
}

// The virtual keyboard types to its end and borrows no keys: nothing to stop or give back.
void wl_nothing(void) {}

// Wayland has no clipboard manager convention: what the worker served ends with it.
void wl_stopped(char *warning, size_t warning_size) {
    if (warning_size) warning[0] = '\0';
}

// The hotkey is the compositor's binding: nothing to check or watch here, no presses to count,
// and the key source never reports one. The binding runs `quavel trigger`, whose pass takes the
// press's place (over the keys typed, when they are followed).
int wl_hotkey_watch(const char *, char *, size_t) {
    return 1;
}

int wl_hotkey_presses(void) {
    return 0;
}

void wl_hotkey_unwatch(void) {}

int wl_paste(const char *text, int keys, int dry_run) {
    return g_mod->paste_text_utf8(text, keys, dry_run);
}

int wl_needs_remap(const char *) {
    return 0;
}

// A Wayland window's class is its app_id.
char *wl_window_class(char *dest, int capacity) {
    return g_mod->foreground_window_class(dest, capacity);
}

int wl_display_lost(void) {
    return g_mod->connection_lost();
}

const platform_ops k_wayland = {
    .name = "wayland",
    .thread_launch = posix_thread_launch,
    .thread_join = posix_thread_join,
    .thread_sleep_ms = posix_thread_sleep_ms,
    .now_millis = posix_now_millis,
    .now_local = posix_now_local,
    .foreground_process_name = wl_foreground,
    .foreground_window_class = wl_window_class,
    .get_clipboard_text_utf8 = wl_clipboard,
    .clipboard_generation = wl_generation,
    .clipboard_unanswered = wl_unanswered,
    .type_text_utf8 = wl_type,
    .erase_chars = wl_erase,
    .paste_text_utf8 = wl_paste,
    .typing_needs_remap = wl_needs_remap,
    .hold_input = wl_hold,
    .keys_open = wl_keys_open,
    .keys_next = wl_keys_next,
    .keys_close = wl_keys_close,
    .hotkey_pressed_now = wl_hotkey,
    .hotkey_watch = wl_hotkey_watch,
    .hotkey_presses = wl_hotkey_presses,
    .hotkey_unwatch = wl_hotkey_unwatch,
    .idle = wl_nothing,
    .interrupt_typing = wl_nothing,
    .worker_stopped = wl_stopped,
    .typing_done = wl_nothing,
    .display_lost = wl_display_lost,
};

const wayland_module *module_opened(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_mod;
}

} // namespace

const platform_ops *platform_wayland_ops(char *err, size_t err_size) {
    std::lock_guard<std::mutex> g(g_mu);
    const wayland_module *m = g_mod ? g_mod : load_module(err, err_size);
    if (!m || !m->open(err, err_size)) return nullptr;
    g_mod = m;
    return &k_wayland;
}

int wayland_clipboard_offer(const char *text) {
    const wayland_module *m = module_opened();
    return m ? m->clipboard_offer(text) : 0;
}

int wayland_clipboard_give_back(void) {
    const wayland_module *m = module_opened();
    return m ? m->clipboard_give_back() : 0;
}
