// The module's one exported symbol: its table.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/gnome/gnome_remote_desktop.h"
#include "platform/gnome/gnome_restore_token.h"

namespace {

// The portal's route, when it can carry quavel's sessions: version 2, whose restore token spares
// the user a dialog at every expansion. 0 with the reason otherwise.
bool portal_usable(std::string *why) {
    // The version query also registers quavel's app id with the portal, which has to precede any
    // other portal call on this connection. A 0 covers both a failed call and a missing interface,
    // with why already filled in.
    unsigned v = portal_rd_version(why);
    if (v == 0) return false;
    if (v < 2) {
        *why = "the desktop portal's remote desktop interface is version " + std::to_string(v) +
               "; quavel needs version 2 (xdg-desktop-portal 1.17 or later), which remembers the "
               "user's consent";
        return false;
    }
    // A token file that is refused is said now, not at the first expansion.
    std::string token;
    bool ok = restore_token_load(&token, why);
    // The token was read only to prove that it can be; each session start loads it again. The copy
    // is wiped whether or not the load succeeded.
    restore_token_wipe(&token);
    return ok;
}

int module_open(char *err, size_t err_size) {
    char why_bus[256];
    // The bus comes first because both route probes below make their calls on it.
    if (!gdbus_session(why_bus, sizeof why_bus)) {
        snprintf(err, err_size, "backend gnome: %s", why_bus);
        return 0;
    }
    const char *want = getenv("QUAVEL_GNOME_ROUTE");
    // An unset variable and an empty one mean the same: mutter is tried, then the portal.
    std::string choice = want ? want : "";
    if (!choice.empty() && choice != "mutter" && choice != "portal") {
        snprintf(err, err_size,
                 "backend gnome: QUAVEL_GNOME_ROUTE is \"%s\"; it may be mutter or portal",
                 choice.c_str());
        return 0;
    }
    std::string why_mutter, why_portal;
    // The tests short-circuit, so a forced route never probes the other one: "portal" skips
    // rd_available, and "mutter" skips portal_usable, which leaves why_portal empty.
    if (choice != "portal" && rd_available(&why_mutter)) {
        rd_set_route(rd_route::mutter);
    } else if (choice != "mutter" && portal_usable(&why_portal)) {
        rd_set_route(rd_route::portal);
    } else if (choice == "portal") {
        snprintf(err, err_size, "backend gnome: the remote desktop portal cannot be used: %s",
                 why_portal.c_str());
        return 0;
    } else {
        // Reached with no choice or with "mutter". For "mutter" the message ends at the closing
        // parenthesis; with no choice the portal's reason follows it.
        snprintf(err, err_size,
                 "backend gnome: GNOME's compositor offers no remote desktop input on the session "
                 "bus (%s)%s%s",
                 why_mutter.c_str(),
                 why_portal.empty() ? "" : ", nor does the desktop portal: ", why_portal.c_str());
        return 0;
    }
    std::string why;
    // Missing settings do not fail here, since the layout then defaults to "us"; a failure means
    // that the chosen layout, variant and options did not load.
    if (!gnome_layout_load(&why)) {
        snprintf(err, err_size, "backend gnome: cannot read the keyboard layout: %s", why.c_str());
        return 0;
    }
    return 1;
}

const char *typing_route(void) {
    // This narrower case must precede the plain portal one, which would also match it. The answer
    // can change once a hotkey is watched, so it is worked out at each call.
    if (rd_current_route() == rd_route::portal && gnome_hotkey_watched())
        return "remote desktop portal (keys through libei where the portal offers EIS; the "
               "consent is kept in the restore token under $XDG_STATE_HOME/quavel); the hotkey "
               "is the desktop's global shortcut";
    if (rd_current_route() == rd_route::portal)
        return "remote desktop portal (keys through libei where the portal offers EIS; the "
               "consent is kept in the restore token under $XDG_STATE_HOME/quavel)";
    return gnome_modifiers_unreliable()
               ? "mutter remote desktop; text that needs Shift or AltGr is pasted (the input "
                 "method of GNOME Shell before 48 can drop modifiers)"
               : "mutter remote desktop";
}

void failure(char *dest, size_t size) {
    std::string w = gnome_typing_failure();
    // The clipboard's reason is used only when typing left none, so a typing failure hides it.
    if (w.empty()) w = gnome_clipboard_failure();
    snprintf(dest, size, "%s", w.c_str());
}

void worker_stopped(char *warning, size_t warning_size) {
    // Any warning comes from the clipboard; typing is rearmed only after that step has returned.
    gnome_clipboard_stopped(warning, warning_size);
    gnome_typing_rearm();
}

// Designated initializers must keep the order of the struct's fields, and a slot left out would be
// a null pointer.
const gnome_module k_module = {
    .abi = GNOME_MODULE_ABI,
    .open = module_open,
    .type_text_utf8 = gnome_type_text,
    .text_typeable = gnome_text_typeable,
    .erase_chars = gnome_erase_chars,
    .get_clipboard_text_utf8 = gnome_clipboard_text,
    .clipboard_generation = gnome_clipboard_generation,
    .clipboard_unanswered = gnome_clipboard_unanswered,
    .paste_text_utf8 = gnome_paste_text,
    .foreground_process_name = gnome_foreground_process,
    .foreground_window_class = gnome_foreground_class,
    .focus_source = gnome_focus_source,
    .typing_route = typing_route,
    .failure = failure,
    .hotkey_watch = gnome_hotkey_watch,
    .hotkey_presses = gnome_hotkey_presses,
    .hotkey_unwatch = gnome_hotkey_unwatch,
    .interrupt_typing = gnome_interrupt_typing,
    .worker_stopped = worker_stopped,
    .press_keys = gnome_press_keys,
};

} // namespace

// C linkage keeps the name unmangled, so it matches the string GNOME_MODULE_ENTRY; renaming one
// means renaming the other.
extern "C" __attribute__((visibility("default"))) const gnome_module *quavel_gnome_module(void) {
    return &k_module;
}
