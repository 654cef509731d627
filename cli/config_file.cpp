#include "config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "atomic_file.h"
#include "failure.h"
#include "hotkey.h"
#include "json.h"
#include "store_location.h"
#include "suggestion.h"

namespace quavel_cli {

namespace {

constexpr size_t k_config_max = 64 * 1024;

const char *const k_modes[] = {"typing", "clipboard", "hotkey"};
const char *const k_backends[] = {"auto", "gnome", "kde", "wayland", "x11", "inert"};
const char *const k_injects[] = {"type", "paste", "auto"};
const char *const k_paste_keys[] = {"ctrl+v", "ctrl+shift+v", "shift+insert", "auto"};
const char *const k_booleans[] = {"true", "false"};

template <size_t N>
std::string choice_problem(const std::string &value, const char *const (&c)[N]) {
    for (const char *choice : c)
        if (value == choice) return "";
    std::string list;
    for (size_t i = 0; i < N; i++)
        list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + c[i];
    return "'" + value + "' is not one of " + list;
}

bool is_boolean_key(const std::string &key) {
    return key == "undo" || key == "shell";
}

bool is_number_key(const std::string &key) {
    return key == "poll-ms";
}

std::vector<std::string> key_names() {
    std::vector<std::string> names;
    for (const auto &k : config_keys())
        names.push_back(k.name);
    return names;
}

std::string config_path() {
    return config_dir("XDG_CONFIG_HOME") + "/config.json";
}

} // namespace

const std::vector<config_key> &config_keys() {
    static const std::vector<config_key> keys = {
        {"mode", "typing, clipboard or hotkey (as start's mode)"},
        {"hotkey", "keys such as ctrl+alt+e (as start's hotkey)"},
        {"picker-hotkey", "keys that open the snippet list"},
        {"backend", "auto, gnome, kde, wayland, x11 or inert (as start's backend)"},
        {"poll-ms", "poll period in milliseconds, 20-60000 (as start's)"},
        {"inject", "how expansions reach applications without a rule: type, paste or auto"},
        {"paste-keys", "keys that paste where no rule says: ctrl+v, ctrl+shift+v, shift+insert "
                       "or auto"},
        {"undo", "true or false: BackSpace right after an expansion gives the trigger back"},
        {"shell", "true or false: {shell:...} placeholders run their commands"},
        {"picker", "the command line that shows the snippet list for quavel pick (dmenu style)"},
    };
    return keys;
}

void check_config_key(const std::string &key) {
    for (const auto &k : config_keys())
        if (key == k.name) return;
    std::string hint = suggestion(key, key_names());
    usage_fail("unknown configuration key '" + key + "'" +
               (hint.empty() ? "" : "; did you mean " + hint + "?") +
               " (see quavel config --help)");
}

std::string config_value_problem(const std::string &key, const std::string &value) {
    if (key == "mode") return choice_problem(value, k_modes);
    if (key == "backend") return choice_problem(value, k_backends);
    if (key == "inject") return choice_problem(value, k_injects);
    if (key == "paste-keys") return choice_problem(value, k_paste_keys);
    if (is_boolean_key(key)) return choice_problem(value, k_booleans);
    if (key == "hotkey" || key == "picker-hotkey") return hotkey_problem(value);
    if (is_number_key(key)) {
        bool digits =
            !value.empty() && value.size() <= 6 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        long n = digits ? std::stol(value) : 0;
        if (!digits || n < 20 || n > 60000)
            return "'" + value + "' is not a number from 20 to 60000";
        return "";
    }
    if (key == "picker") {
        if (value.find_first_not_of(" \t") == std::string::npos) return "the command is empty";
        if (value.find_first_of("\n\r") != std::string::npos) return "the command is not one line";
        return "";
    }
    return "unknown key";
}

config_file config_file::load() {
    config_file cf;
    cf.path = config_path();
    // Never through a link another user could have planted, and never a file others may write:
    // the file decides what the worker runs (the picker command).
    int fd = open(cf.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return cf;
        if (errno == ELOOP)
            fail("cannot use the configuration " + cf.path + ": it is a symbolic link");
        fail("cannot read the configuration " + cf.path + ": " + errno_text(errno));
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = errno_text(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_uid != getuid())
        problem = "owned by another user";
    else if (st.st_mode & 022)
        problem = "other users may write it (chmod 600 " + cf.path + ")";
    else if (static_cast<size_t>(st.st_size) > k_config_max)
        problem = "larger than " + std::to_string(k_config_max / 1024) + " KiB";
    std::string text;
    if (problem.empty()) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = st.st_size ? read(fd, text.data(), text.size()) : 0;
        if (n < 0)
            problem = errno_text(errno);
        else
            text.resize(static_cast<size_t>(n));
    }
    close(fd);
    if (!problem.empty()) fail("cannot use the configuration " + cf.path + ": " + problem);
    cf.exists = true;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return cf;

    json_doc doc = json_doc::parse(text, cf.path);
    yyjson_val *root = doc.root();
    if (!yyjson_is_obj(root)) fail(cf.path + ": the configuration is not a JSON object");
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(root, idx, max, k, v) {
        const std::string key = yyjson_get_str(k);
        const std::string where = cf.path + ": " + key + ": ";
        bool known = false;
        for (const auto &ck : config_keys())
            known = known || key == ck.name;
        if (!known) {
            std::string hint = suggestion(key, key_names());
            fail(cf.path + ": unknown key '" + key + "'" +
                 (hint.empty() ? "" : "; did you mean " + hint + "?"));
        }
        std::string value;
        if (is_boolean_key(key)) {
            if (!yyjson_is_bool(v)) fail(where + "must be true or false");
            value = yyjson_get_bool(v) ? "true" : "false";
        } else if (is_number_key(key)) {
            if (!yyjson_is_int(v)) fail(where + "must be a whole number from 20 to 60000");
            value = std::to_string(yyjson_get_sint(v));
        } else {
            if (!yyjson_is_str(v)) fail(where + "must be a string");
            value = yyjson_get_str(v);
        }
        std::string why = config_value_problem(key, value);
        if (!why.empty()) fail(where + why);
        cf.values[key] = value;
    }
    return cf;
}

void config_file::save() const {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string parent = dir.substr(0, dir.rfind('/'));
    for (const std::string &d : {parent, dir}) {
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
            fail("cannot create " + d + ": " + errno_text(errno));
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        fail("cannot write the configuration " + path + ": not a regular file");
    write_file_atomically(path, document() + "\n", 0600);
    // The rename kept an older file's bits; the file is the user's alone whatever it had.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

std::string config_file::document() const {
    json_object doc;
    for (const auto &ck : config_keys()) {
        auto it = values.find(ck.name);
        if (it == values.end()) continue;
        if (is_boolean_key(it->first))
            doc.boolean(ck.name, it->second == "true");
        else if (is_number_key(it->first))
            doc.integer(ck.name, std::stol(it->second));
        else
            doc.str(ck.name, it->second);
    }
    return doc.text();
}

const std::string *config_file::get(const std::string &key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

int config_file::flag(const std::string &key) const {
    const std::string *v = get(key);
    return v ? (*v == "true" ? 1 : 0) : -1;
}

} // namespace quavel_cli
