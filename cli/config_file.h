// The user's settings for the worker: $XDG_CONFIG_HOME/quavel/config.json, private to the user.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quavel_cli {

struct config_key {
    const char *name;
    const char *help;
};

// Every key the file may hold, in the order `quavel config` lists them.
const std::vector<config_key> &config_keys();

// Empty when value is acceptable for key, as the command-line option of the same name checks it;
// otherwise the reason, naming the choices.
std::string config_value_problem(const std::string &key, const std::string &value);

// Fails (a usage error) when key is not one of config_keys(), with the closest suggested.
void check_config_key(const std::string &key);

struct config_file {
    std::string path;
    bool exists = false;
    std::map<std::string, std::string> values; // booleans "true"/"false", numbers in decimal

    // The file of this user ($XDG_CONFIG_HOME, else ~/.config). A file that is missing is an empty
    // configuration; one that cannot be read, is not private to the user, is not JSON, or holds
    // an unknown key or a bad value fails, naming the file and the key.
    static config_file load();
    // Writes the file (mode 0600, its directory created 0700), replacing it whole.
    void save() const;
    // The values as the file holds them: a JSON object.
    std::string document() const;
    const std::string *get(const std::string &key) const;
    // A true/false key as 1 or 0, -1 when it is not set.
    int flag(const std::string &key) const;
};

} // namespace quavel_cli
