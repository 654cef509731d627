// Building the typing keymap with libxkbcommon, uploading keymaps, and learning the user's keymap
// from the seat's keyboard (its keymap events reach every client; key events only the focused
// one, which this client never is).
#include "platform/wayland/wayland_keymap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xkbcommon/xkbcommon.h>

#include "platform/wayland/wayland_conn.h"

namespace {

// Written by the event thread: never destroyed at exit, while that thread may still run.
std::string &g_user_keymap = *new std::string;
std::string &g_own_keymap = *new std::string; // the last one typing uploaded
wl_keyboard *g_keyboard;

xkb_keysym_t char_keysym(uint32_t c) {
    if (c == '\n') return XKB_KEY_Return;
    if (c == '\t') return XKB_KEY_Tab;
    if (c == WAYLAND_CHAR_BACKSPACE) return XKB_KEY_BackSpace;
    if (c == WAYLAND_CHAR_INSERT) return XKB_KEY_Insert;
    if (c == WAYLAND_CHAR_LEFT) return XKB_KEY_Left;
    if (c == WAYLAND_CHAR_DELETE) return XKB_KEY_Delete;
    return xkb_utf32_to_keysym(c);
}

void on_keymap(void *, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            std::string text(static_cast<const char *>(p),
                             strnlen(static_cast<const char *>(p), size));
            munmap(p, size);
            // Typing's own keymap comes back here while the virtual keyboard is the seat's.
            if (text != g_own_keymap) g_user_keymap = text;
        }
    }
    close(fd);
}

// Focus, keys and modifiers never concern this client: it shows no surface. Key events are not
// looked at.
void on_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void *, wl_keyboard *, int32_t, int32_t) {}

const wl_keyboard_listener k_keyboard = {
    .keymap = on_keymap,
    .enter = on_enter,
    .leave = on_leave,
    .key = on_key,
    .modifiers = on_modifiers,
    .repeat_info = on_repeat,
};

void on_capabilities(void *, wl_seat *seat, uint32_t caps) {
    bool has = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (has && !g_keyboard) {
        g_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(g_keyboard, &k_keyboard, nullptr);
    } else if (!has && g_keyboard) {
        if (wl_keyboard_get_version(g_keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(g_keyboard);
        else
            wl_keyboard_destroy(g_keyboard);
        g_keyboard = nullptr;
    }
}

void on_seat_name(void *, wl_seat *, const char *) {}

const wl_seat_listener k_seat = {
    .capabilities = on_capabilities,
    .name = on_seat_name,
};

} // namespace

namespace {

// The keycodes of a PC keyboard's character keys (letters, digits, punctuation, space), from the
// default keymap libxkbcommon builds; empty when it builds none. Some applications read a key by
// its position before its keysym: Chromium drops a character sent on what a PC keyboard has as
// Escape, BackSpace or Left Control, and on positions no PC key has.
const std::vector<bool> &pc_character_keys(void) {
    static const std::vector<bool> keys = [] {
        std::vector<bool> k;
        xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        xkb_rule_names pc = {"evdev", "pc105", "us", "", ""};
        xkb_keymap *km =
            ctx ? xkb_keymap_new_from_names(ctx, &pc, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        if (km) {
            k.assign(WAYLAND_LAST_KEYCODE + 1, false);
            for (uint32_t kc = WAYLAND_FIRST_KEYCODE; kc <= WAYLAND_LAST_KEYCODE; kc++) {
                const xkb_keysym_t *syms;
                k[kc] = xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms) >= 1 &&
                        xkb_keysym_to_utf32(syms[0]) >= 0x20;
            }
            xkb_keymap_unref(km);
        }
        if (ctx) xkb_context_unref(ctx);
        return k;
    }();
    return keys;
}

// A keycode typing may put any character on: a PC keyboard's character key where the user's
// keymap has nothing or a character (never a key such as Escape, BackSpace or Control, which
// applications may read by its keycode).
bool free_for_text(const std::vector<uint32_t> &layout, uint32_t kc) {
    const std::vector<bool> &pc = pc_character_keys();
    if (!pc.empty() && !pc[kc]) return false;
    if (layout.empty()) return true;
    uint32_t sym = kc < layout.size() ? layout[kc] : 0;
    return sym == XKB_KEY_NoSymbol || xkb_keysym_to_utf32(sym) >= 0x20;
}

} // namespace

size_t wayland_keymap_room(const std::vector<uint32_t> &layout) {
    size_t n = 0;
    for (uint32_t kc = WAYLAND_FIRST_KEYCODE; kc <= WAYLAND_LAST_KEYCODE; kc++)
        n += free_for_text(layout, kc);
    return n;
}

bool wayland_keymap_build(const std::vector<uint32_t> &chars, const std::vector<uint32_t> &layout,
                          wayland_typing_keymap *out) {
    std::string keycodes, symbols;
    out->key.clear();
    std::vector<bool> used(WAYLAND_LAST_KEYCODE + 1, false);
    std::vector<uint32_t> rest;
    // A character the user's keymap has goes where it has it.
    for (uint32_t c : chars) {
        uint32_t sym = char_keysym(c), kc = WAYLAND_FIRST_KEYCODE;
        while (kc <= WAYLAND_LAST_KEYCODE && (used[kc] || kc >= layout.size() || layout[kc] != sym))
            kc++;
        if (kc <= WAYLAND_LAST_KEYCODE) {
            used[kc] = true;
            out->key[c] = kc;
        } else {
            rest.push_back(c);
        }
    }
    // The others where the user's has nothing, then on its characters this text does not use.
    uint32_t next[2] = {WAYLAND_FIRST_KEYCODE, WAYLAND_FIRST_KEYCODE};
    for (uint32_t c : rest) {
        uint32_t kc = 0;
        for (int pass = 0; pass < 2 && !kc; pass++) {
            for (uint32_t &k = next[pass]; k <= WAYLAND_LAST_KEYCODE && !kc; k++) {
                bool empty = k >= layout.size() || layout[k] == XKB_KEY_NoSymbol;
                if (!used[k] && free_for_text(layout, k) && (pass == 1 || empty)) kc = k;
            }
        }
        if (!kc) return false;
        used[kc] = true;
        out->key[c] = kc;
    }
    char line[160];
    for (uint32_t c : chars) {
        uint32_t kc = out->key[c];
        char name[64];
        if (xkb_keysym_get_name(char_keysym(c), name, sizeof name) < 0) return false;
        snprintf(line, sizeof line, "    <K%u> = %u;\n", kc, kc);
        keycodes += line;
        snprintf(line, sizeof line, "    key <K%u> { [ %s ] };\n", kc, name);
        symbols += line;
    }
    std::string src =
        "xkb_keymap {\n"
        "  xkb_keycodes \"quavel\" {\n    minimum = 8;\n    maximum = 255;\n" +
        keycodes +
        "  };\n"
        "  xkb_types \"quavel\" {\n"
        "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
        "  };\n"
        "  xkb_compatibility \"quavel\" { };\n"
        "  xkb_symbols \"quavel\" {\n" +
        symbols + "  };\n};\n";
    // No include path and no environment: the keymap is whole as written.
    xkb_context *ctx = xkb_context_new(
        (xkb_context_flags)(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!ctx) return false;
    xkb_keymap *km = xkb_keymap_new_from_string(ctx, src.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    bool ok = false;
    if (km) {
        // The compiled form, as every client's libxkbcommon reads it back.
        char *text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (text) {
            out->text = text;
            free(text);
            ok = true;
        }
        xkb_keymap_unref(km);
    }
    xkb_context_unref(ctx);
    return ok;
}

bool wayland_keymap_upload(zwp_virtual_keyboard_v1 *vk, const std::string &text) {
    int fd = memfd_create("quavel-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    size_t size = text.size() + 1; // with its terminating NUL, as the format wants
    bool ok = ftruncate(fd, (off_t)size) == 0;
    if (ok) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            memcpy(p, text.c_str(), size);
            munmap(p, size);
        }
    }
    // The compositor maps it read-only; sealed so that nobody can change it under the reader.
    if (ok) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (ok)
        zwp_virtual_keyboard_v1_keymap(vk, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
    close(fd);
    return ok;
}

const std::string &wayland_user_keymap(void) {
    return g_user_keymap;
}

void wayland_note_own_keymap(const std::string &text) {
    g_own_keymap = text;
}

void wayland_seat_keyboard_attach(wayland_conn *c) {
    wl_seat_add_listener(c->seat, &k_seat, nullptr);
}
