// The hotkey description that `start --hotkey` passes to the backend.
#pragma once

#include <string>

namespace quavel_cli {

// Empty when keys is well formed: modifier names (ctrl, shift, alt, super, meta, altgr) and one
// key name (an X keysym name such as e, space, F12, Return), joined by '+', letter case ignored.
// Otherwise the reason it is not. Whether the key name exists is for the backend to tell.
std::string hotkey_problem(const std::string &keys);
// Whether two hotkeys name the same keys however they are written ("Ctrl+E" and "e + control").
bool same_hotkey(const std::string &a, const std::string &b);

} // namespace quavel_cli
