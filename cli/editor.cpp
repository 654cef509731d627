#include "editor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "library.h"
#include "quavel.h"
#include "session.h"
#include "store_lock.h"
#include "text_input.h"

namespace quavel_cli {

namespace {

std::string editor_command() {
    for (const char *name : {"VISUAL", "EDITOR"}) {
        const char *v = getenv(name);
        if (v && *v) return v;
    }
    return "vi";
}

} // namespace

editor_file::editor_file(const std::string &text) {
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string templ = base + "/quavel-edit-XXXXXX";
    if (!mkdtemp(templ.data()))
        fail("cannot create a directory in " + base + ": " + errno_text(errno));
    dir_ = templ;
    path_ = dir_ + "/snippet.txt";
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rmdir(dir_.c_str());
        fail("cannot create " + path_ + ": " + errno_text(errno));
    }
    // A final line feed, as editors expect; it is taken off again when the text is read back.
    std::string data = text + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            unlink(path_.c_str());
            rmdir(dir_.c_str());
            fail("cannot write " + path_ + ": " + errno_text(err));
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

editor_file::~editor_file() {
    if (keep_) return;
    unlink(path_.c_str());
    // Editors leave backups and swap files beside the file: the directory is ours alone.
    if (rmdir(dir_.c_str()) != 0) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("rm", "rm", "-rf", "--", dir_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
}

bool editor_file::run_editor() const {
    const std::string editor = editor_command();
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) fail("cannot run the editor: " + errno_text(errno));
    if (pid == 0) {
        // As git: the command line is the user's, the file its argument.
        const std::string script = editor + " \"$@\"";
        execl("/bin/sh", "sh", "-c", script.c_str(), editor.c_str(), path_.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("cannot wait for the editor: " + errno_text(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        warn("the editor '" + editor + "' could not be run (set VISUAL or EDITOR)");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string editor_file::read() const {
    return strip_final_newline(read_input(path_, 65535 + 2, "text"));
}

int edit_in_editor(const global_options &g, const std::string &trigger) {
    std::string before;
    {
        // No lock is held while the user edits: other commands, the worker among them, go on.
        session s(g, store_use::read);
        auto current = find_snippet(trigger);
        if (!current) fail("no such trigger: " + trigger);
        before = current->text;
    }
    editor_file file(before);
    if (!file.run_editor()) fail("the editor failed; the snippet is unchanged");
    std::string after = file.read();
    if (after == before) {
        note("no change");
        return exit_ok;
    }
    if (after.empty()) fail("the text is empty; the snippet is unchanged");
    check_field(after, k_text_max, "the edited text");

    session s(g, store_use::change);
    // The library still holds the store as it was read before the editor ran.
    if (!qv_store_reload()) {
        file.keep();
        fail_library("cannot read the store again (the edited text is in " + file.path() + ")");
    }
    auto current = find_snippet(trigger);
    // Another command changed the snippet meanwhile: neither change is dropped silently.
    if (!current || current->text != before) {
        file.keep();
        fail("'" + trigger + "' was " + (current ? "changed" : "removed") +
             " by another command while it was edited; nothing saved, the edited text is in " +
             file.path());
    }
    snippet next = *current;
    next.text = after;
    if (!qv_snippet_update(trigger.c_str(), snippet_json(next).c_str())) {
        file.keep();
        fail_library("cannot save (the edited text is in " + file.path() + ")");
    }
    return exit_ok;
}

} // namespace quavel_cli
