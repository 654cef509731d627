// Writing a file so that readers see either its old or its whole new content, even after a crash.
#pragma once

#include <string>
#include <string_view>

namespace quavel_cli {

// Writes data to a temporary file beside path, syncs it, renames it over path and syncs the
// directory. An existing file keeps its permission bits; a new one gets 0666 less the umask.
void write_file_atomically(const std::string &path, std::string_view data);

} // namespace quavel_cli
