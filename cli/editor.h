// Editing a text in the user's editor, as git does for a commit message.
#pragma once

#include <string>

namespace quavel_cli {

// A private copy of a text for the editor: a file 0600 in a new directory 0700, both removed when
// this ends unless keep() was called (a change that could not be saved is not lost).
class editor_file {
public:
    explicit editor_file(const std::string &text);
    editor_file(const editor_file &) = delete;
    editor_file &operator=(const editor_file &) = delete;
    ~editor_file();

    const std::string &path() const { return path_; }
    // Runs $VISUAL, else $EDITOR, else vi on the file, through the shell as a command line the
    // user wrote (the path passed as its argument, never pasted into it). Returns whether it
    // exited with status 0.
    bool run_editor() const;
    // The file's content now.
    std::string read() const;
    void keep() { keep_ = true; }

private:
    std::string dir_, path_;
    bool keep_ = false;
};

struct global_options;

// `quavel edit TRIGGER` alone: the snippet's text in the editor, saved when the editor exits with
// status 0 and the text changed; every other field is kept.
int edit_in_editor(const global_options &g, const std::string &trigger);

} // namespace quavel_cli
