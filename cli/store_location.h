// Where the store lives and where a running worker leaves its pid file.
#pragma once

#include <string>

namespace quavel_cli {

// $XDG_CONFIG_HOME/quavel, else ~/.config/quavel; fails without a home directory, naming way_out.
std::string config_dir(const std::string &way_out);

// The store path as an absolute path, from the first of: the --store option (override, may be
// empty when not given), $QUAVEL_STORE, $XDG_CONFIG_HOME/quavel/snippets.json, and
// ~/.config/quavel/snippets.json. Fails when none can be had or the path is too long for the
// library.
std::string resolve_store_path(const std::string &override_path);

// The per-user directory for pid and state files: $XDG_RUNTIME_DIR/quavel, or /tmp/quavel-$UID
// when XDG_RUNTIME_DIR is unset. With create, makes it (mode 0700) and refuses one that another
// user owns or that others may write; without, returns "" when it does not exist.
std::string runtime_dir(bool create);

// A short stable name for one store, used to name its pid and state files.
std::string store_key(const std::string &store_path);

} // namespace quavel_cli
