// Writing a file so that readers see either its old or its whole new content, even after a crash.
#pragma once

#include <string>
#include <string_view>

namespace quavel_cli {

// Writes data to a temporary file beside path, syncs it, renames it over path and syncs the
// directory (file_replace, shared with the library's store save). An existing file keeps its
// permission bits; a new one gets new_mode, or 0666 less the umask when it is -1; a read-only one
// is not replaced.
void write_file_atomically(const std::string &path, std::string_view data, int new_mode = -1);

} // namespace quavel_cli
