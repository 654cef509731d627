// The remote desktop portal's restore token: what lets a later session start without asking the
// user again. Whoever holds it may type into the user's desktop, so it is kept private to the
// user (a file of mode 0600 in $XDG_STATE_HOME/quavel/, a directory of mode 0700), never logged,
// and a file that another user owns or could read is refused rather than used. Plain POSIX: no
// D-Bus here. Internal to the GNOME module.
#pragma once

#include <string>

// Where the token is kept ($XDG_STATE_HOME/quavel/remote-desktop-token, XDG_STATE_HOME defaulting
// to ~/.local/state); empty when neither XDG_STATE_HOME nor HOME is set.
std::string restore_token_path(void);

// The stored token into *token (empty when there is none, or when the file holds no token). False
// with the reason in *why when the file or its directory is refused (owned by another user, open
// to others, not a plain file) or cannot be read.
bool restore_token_load(std::string *token, std::string *why);

// Replaces the stored token with token, atomically (a reader sees the old one or the new one,
// whole); creates the directories it needs. False with the reason.
bool restore_token_save(const std::string &token, std::string *why);

// Removes the stored token (one the portal no longer honours). False with the reason; true when
// there was none.
bool restore_token_forget(std::string *why);

// Zeroes s's bytes before it is dropped: the token is not left in freed memory.
void restore_token_wipe(std::string *s);
