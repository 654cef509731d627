// Shared test fixture: every case starts from the state of a freshly loaded library, with the test
// double as the platform and a new empty working directory (the default store path is relative).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/engine.h"
#include "platform/test_double.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Path inside this case's working directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string old_cwd_;
};

// Waits until cond holds, polling, for at most 20 s (a ceiling for a loaded machine: a condition
// that comes to hold ends the wait at once); the result says whether it came to hold.
bool wait_until(const std::function<bool()> &cond);

// Whole-file helpers.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
// Temporary files of a save of store left in its directory (".<name>.tmp-XXXXXX").
int temp_files_beside(const std::string &store);

// The corpus shipped beside the repository, or "" when this checkout has none (the case should
// then GTEST_SKIP with a clear message).
std::string corpus_dir();

// Runs body in a forked child (a resource limit, a user change or a crash stays there). The child
// reports its failed checks as text through CHILD_CHECK; "" means every check held.
std::string in_child(const std::function<void(std::string &)> &body);
#define CHILD_CHECK(fails, cond, what)                                                             \
    do {                                                                                           \
        if (!(cond)) (fails) += std::string(what) + " [" #cond "]; ";                              \
    } while (0)
