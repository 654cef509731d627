/*
 * Reads user-supplied text and rejects what cannot be used. read_input gathers a file or standard
 * input under a byte limit, but does not look at the content; check_text and check_field do that
 * and throw a failure carrying the caller's status.
 */
#include "text_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "utf8.h"

namespace quavel_cli {

std::string read_input(const std::string &path, size_t limit, const std::string &what) {
    const bool is_stdin = path == "-";
    const std::string name = is_stdin ? "standard input" : path;
    int fd = is_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + name + ": " + errno_text(errno));
    struct stat st;
    // Opening a directory read-only succeeds on Linux, so it is caught here, before any read.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!is_stdin) close(fd);
        fail("cannot read " + name + ": " + errno_text(EISDIR));
    }
    std::string data;
    char buf[65536];
    // Reads at most limit + 1 bytes: enough to tell "too long" without swallowing an endless
    // stream such as /dev/zero.
    while (data.size() <= limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read's error is kept first.
            int err = errno;
            if (!is_stdin) close(fd);
            fail("cannot read " + name + ": " + errno_text(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    // Standard input was not opened here, so it stays open for the rest of the process.
    if (!is_stdin) close(fd);
    if (data.size() > limit)
        fail(what + " too long (" + name + " holds more than " + std::to_string(limit) + " bytes)");
    return data;
}

std::string strip_final_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        // Only one line ending goes: "a\r\n" becomes "a", "a\n\n" becomes "a\n", and a lone final
        // "\r" stays.
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

void check_text(std::string_view text, const std::string &what, int status) {
    size_t bad = utf8_invalid_at(text);
    if (bad != std::string_view::npos)
        throw failure(status, what + " is not valid UTF-8 (byte " + std::to_string(bad) + ")");
    // The library's records end at the first NUL: the rest would be lost without a word.
    size_t nul = text.find('\0');
    // NUL is well-formed UTF-8, so the check above lets it through.
    if (nul != std::string_view::npos)
        throw failure(status, what + " contains a NUL byte (byte " + std::to_string(nul) + ")");
}

void check_field(std::string_view text, size_t max_bytes, const std::string &what, int status) {
    // Encoding is checked before length, so text with both faults reports the encoding. A text of
    // exactly max_bytes passes.
    check_text(text, what, status);
    if (text.size() > max_bytes)
        throw failure(status, what + " too long (max " + std::to_string(max_bytes) + " bytes)");
}

} // namespace quavel_cli
