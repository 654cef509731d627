/*
 * Settles a new file's mode, then leaves the replacing to file_replace, whose message goes to
 * fail.
 */
#include "atomic_file.h"

#include <sys/stat.h>

#include "core/file_replace.h"
#include "failure.h"

namespace quavel_cli {

void write_file_atomically(const std::string &path, std::string_view data, int new_mode) {
    if (new_mode < 0) {
        // Reading the umask means setting it, hence the second call; 022 gives 0644.
        mode_t mask = umask(0);
        umask(mask);
        new_mode = static_cast<int>(0666 & ~mask);
    }
    file_replace_opts opts = {static_cast<mode_t>(new_mode), false, nullptr};
    char err[1024 + 4096];
    if (!file_replace(path.c_str(), data.data(), data.size(), &opts, err, sizeof err)) fail(err);
}

} // namespace quavel_cli
