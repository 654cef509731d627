// What a keyboard layout types on which key and level, and the paste chord's key (see
// xkb_levels.h).
#include "platform/xkb_levels.h"

#include <xkbcommon/xkbcommon.h>

#include "platform/key_event.h"

namespace {

// Number of modifiers set in m, which fill uses as the cost of reaching a level.
int bits(uint32_t m) {
    return __builtin_popcount(m);
}

} // namespace

// The old table is emptied before any step that can fail, so after false each lookup finds nothing
// until a load succeeds.
bool xkb_levels::load(const std::string &layout, const std::string &variant,
                      const std::string &options, std::string *why) {
    by_keysym_.clear();
    // With this flag libxkbcommon ignores the XKB_DEFAULT_* environment variables, so an empty
    // variant or option stays empty.
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) {
        *why = "libxkbcommon could not start";
        return false;
    }
    xkb_rule_names names{};
    names.layout = layout.empty() ? "us" : layout.c_str();
    names.variant = variant.c_str();
    names.options = options.c_str();
    xkb_keymap *km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) {
        xkb_context_unref(ctx);
        *why = "libxkbcommon has no layout \"" + std::string(names.layout) +
               (variant.empty() ? "" : "(" + variant + ")") + "\"";
        return false;
    }
    fill(km);
    // The table holds plain numbers copied out of the keymap, so keymap and context can go at
    // once.
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    return true;
}

bool xkb_levels::load_keymap(const std::string &keymap_text, std::string *why) {
    by_keysym_.clear();
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) {
        *why = "libxkbcommon could not start";
        return false;
    }
    xkb_keymap *km = xkb_keymap_new_from_string(ctx, keymap_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) {
        xkb_context_unref(ctx);
        *why = "libxkbcommon refuses the compositor's keymap";
        return false;
    }
    fill(km);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    return true;
}

void xkb_levels::fill(xkb_keymap *km) {
    const xkb_mod_mask_t shift = 1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
    xkb_mod_index_t mod5 = xkb_keymap_mod_get_index(km, "Mod5");
    // Without a Mod5 the mask is 0, and no level is then recorded as needing XKB_LEVEL_THREE.
    const xkb_mod_mask_t level3 = mod5 == XKB_MOD_INVALID ? 0 : 1u << mod5;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km); kc++) {
        const xkb_keysym_t *syms;
        // Only the first group (0) is read. A key whose first level gives no keysym, or several,
        // is left out whole, because base_keysym must name one.
        if (xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms) != 1) continue;
        const uint32_t base = syms[0];
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, kc, 0);
        for (xkb_level_index_t lv = 0; lv < levels; lv++) {
            if (xkb_keymap_key_get_syms_by_level(km, kc, 0, lv, &syms) != 1) continue;
            // The simplest set of modifiers that reaches this level (a level may be reached by
            // several: Shift, or Lock for letters).
            xkb_mod_mask_t masks[8];
            size_t n = xkb_keymap_key_get_mods_for_level(km, kc, 0, lv, masks, 8);
            bool have = false;
            uint32_t best = 0;
            for (size_t i = 0; i < n; i++) {
                // A mask with any other modifier is passed over: for a capital letter reached by
                // Shift or by Lock, Shift alone remains.
                if (masks[i] & ~(shift | level3)) continue;
                uint32_t m = ((masks[i] & shift) ? XKB_LEVEL_SHIFT : 0) |
                             ((masks[i] & level3) ? XKB_LEVEL_THREE : 0);
                if (!have || bits(m) < bits(best)) best = m, have = true;
            }
            if (!have) continue;
            auto it = by_keysym_.find(syms[0]);
            // Fewer modifiers win and a tie keeps the lower keycode: a keysym met with Shift on
            // key 20 is replaced by a plain one on key 60, but a plain one on key 70 then changes
            // nothing.
            if (it == by_keysym_.end() || bits(best) < bits(it->second.mods))
                by_keysym_[syms[0]] = xkb_level_key{base, best, kc};
        }
    }
}

bool xkb_levels::find_keysym(uint32_t keysym, xkb_level_key *out) const {
    auto it = by_keysym_.find(keysym);
    if (it == by_keysym_.end()) return false;
    *out = it->second;
    return true;
}

bool xkb_levels::find(uint32_t cp, xkb_level_key *out) const {
    uint32_t keysym;
    // Line feed needs its own case, since libxkbcommon would turn it into the Linefeed keysym
    // instead of Return.
    if (cp == '\n')
        keysym = 0xff0d; // Return
    else if (cp == '\t')
        keysym = 0xff09; // Tab
    else if (cp == 0x08)
        keysym = XKB_LEVEL_KEYSYM_BACKSPACE;
    else
        keysym = xkb_utf32_to_keysym(cp);
    return keysym != XKB_KEY_NoSymbol && find_keysym(keysym, out);
}

// held is written even when the result is false. It leaves out what the key's own level needs:
// that is in key->mods, and the caller has to press both.
bool xkb_levels::find_paste_chord(int keys, xkb_level_key *key, uint32_t *held) const {
    switch (keys) {
    case PASTE_KEYS_SHIFT_INSERT:
        *held = XKB_LEVEL_SHIFT;
        return find_keysym(XKB_LEVEL_KEYSYM_INSERT, key);
    case PASTE_KEYS_CTRL_SHIFT_V:
        *held = XKB_LEVEL_CONTROL | XKB_LEVEL_SHIFT;
        // Lowercase v, so that on a usual Latin layout key->mods is 0 and Shift comes from held
        // alone.
        return find('v', key);
    default:
        *held = XKB_LEVEL_CONTROL;
        return find('v', key);
    }
}
