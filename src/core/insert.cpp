// The insertion step of every expansion: typed, or pasted through the clipboard, as the
// application's rule says; in auto, long texts and texts the keymap cannot carry are pasted.
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/platform_calls.h"

namespace {

const char *const k_inject_names[] = {"auto", "type", "paste"};
const char *const k_keys_names[] = {"auto", "ctrl+v", "ctrl+shift+v", "shift+insert"};

int name_index(const char *const *names, int count, const char *name) {
    for (int i = 0; name && i < count; i++)
        if (strcmp(names[i], name) == 0) return i;
    return -1;
}

// Terminal emulators paste on Ctrl+Shift+V (Ctrl+V is a control character there). Compared with
// the process name and the window class, letter case ignored.
const char *const k_terminals[] = {
    "xterm",
    "uxterm",
    "gnome-terminal",
    "gnome-terminal-server",
    "konsole",
    "alacritty",
    "kitty",
    "foot",
    "footclient",
    "wezterm",
    "wezterm-gui",
    "terminator",
    "tilix",
    "xfce4-terminal",
    "lxterminal",
    "mate-terminal",
    "qterminal",
    "urxvt",
    "rxvt",
    "st",
    "st-256color",
    "sakura",
    "terminology",
    "guake",
    "tilda",
    "yakuake",
    "kgx",
    "ptyxis",
    "cool-retro-term",
    "eterm",
    "deepin-terminal",
    "x-terminal-emulator",
};
// Those among them that bind no key to the clipboard as shipped: Shift+Insert pastes the primary
// selection there (Ctrl+Shift+V would type a ^V).
const char *const k_primary_terminals[] = {"xterm", "uxterm", "urxvt", "rxvt", "eterm"};

// Characters (not bytes) of UTF-8 text, stopping once limit is reached.
size_t char_count(const char *s, size_t limit) {
    size_t n = 0;
    for (; *s && n < limit; s++)
        if (((unsigned char)*s & 0xc0) != 0x80) n++;
    return n;
}

int resolve_keys(int keys) {
    if (keys != PASTE_KEYS_DEFAULT) return keys;
    char cls[256];
    const char *window_class = pf_foreground_class(cls, sizeof cls);
    int terminal = terminal_paste_keys(nullptr, window_class);
    return terminal != PASTE_KEYS_DEFAULT ? terminal : PASTE_KEYS_CTRL_V;
}

} // namespace

const char *inject_name(int inject) {
    return inject >= 0 && inject < 3 ? k_inject_names[inject] : "auto";
}

int inject_parse(const char *name) {
    return name_index(k_inject_names, 3, name);
}

const char *paste_keys_name(int keys) {
    return keys >= 0 && keys < 4 ? k_keys_names[keys] : "auto";
}

int paste_keys_parse(const char *name) {
    return name_index(k_keys_names, 4, name);
}

int rule_insert_parse(yyjson_val *obj, rule_insert *out) {
    yyjson_val *inject = jget(obj, "inject");
    yyjson_val *keys = jget(obj, "paste_keys");
    int i = inject ? inject_parse(yyjson_get_str(inject)) : INJECT_AUTO;
    int k = keys ? paste_keys_parse(yyjson_get_str(keys)) : PASTE_KEYS_DEFAULT;
    // Each setting that reads is kept, so that one bad value costs only itself.
    out->inject = i < 0 ? INJECT_AUTO : i;
    out->paste_keys = k < 0 ? PASTE_KEYS_DEFAULT : k;
    if (i < 0) {
        qv_set_err_internal("rule: inject must be \"type\", \"paste\" or \"auto\"");
        return 0;
    }
    if (k < 0) {
        qv_set_err_internal(
            "rule: paste_keys must be \"ctrl+v\", \"ctrl+shift+v\", \"shift+insert\" or \"auto\"");
        return 0;
    }
    return 1;
}

int terminal_paste_keys(const char *process, const char *window_class) {
    auto named = [&](const char *t) {
        return (process && app_named(process, t)) ||
               (window_class && ascii_casecmp_eq(window_class, t));
    };
    for (const char *t : k_primary_terminals)
        if (named(t)) return PASTE_KEYS_SHIFT_INSERT;
    for (const char *t : k_terminals)
        if (named(t)) return PASTE_KEYS_CTRL_SHIFT_V;
    return PASTE_KEYS_DEFAULT;
}

int insert_rendered(const char *text, const char *app, int dry_run, int watched) {
    rule_insert how{};
    {
        QV_LOCKED;
        int r = rule_for_app(app);
        if (r >= 0) how = EI.rule_ins[r];
        // What a rule leaves at auto the configuration says, for the applications the worker
        // watches: an expansion on demand is typed (its clipboard would end with the caller).
        if (watched && how.inject == INJECT_AUTO) how.inject = EI.default_ins.inject;
        if (watched && how.paste_keys == PASTE_KEYS_DEFAULT)
            how.paste_keys = EI.default_ins.paste_keys;
    }
    bool paste = how.inject == INJECT_PASTE;
    if (how.inject == INJECT_AUTO && watched)
        paste = char_count(text, PASTE_MIN_CHARS) >= PASTE_MIN_CHARS || pf_typing_needs_remap(text);
    if (!paste) return pf_type_text(text, dry_run);
    int keys = how.paste_keys;
    if (keys == PASTE_KEYS_DEFAULT) keys = terminal_paste_keys(app, nullptr);
    int r = pf_paste_text(text, resolve_keys(keys), dry_run);
    if (r != TYPE_FAILED) return r;
    // In auto a paste that put nothing in (no clipboard to take, an application that does not
    // paste on those keys) falls back to typing.
    return how.inject == INJECT_AUTO ? pf_type_text(text, dry_run) : INSERT_NOT_PASTED;
}
