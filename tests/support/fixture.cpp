/*
 * Gives every engine case a reset engine and a temporary working directory of its own, then
 * returns to the old directory and deletes the temporary one. The free functions stand apart from
 * the fixture: they poll a condition, read and write whole files, count a store's leftover
 * temporary files, and run a body in a forked child whose failures come back through a pipe.
 */
#include "support/fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

void EngineTest::SetUp() {
    engine_reset_for_tests();
    td_install();
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/quavel-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void EngineTest::TearDown() {
    engine_reset_for_tests();
    // old_cwd_ is still empty when an assertion ended SetUp early.
    if (!old_cwd_.empty()) (void)!chdir(old_cwd_.c_str());
    std::error_code ec;
    // Restore write bits a case may have taken away, so the directory can be removed.
    for (auto &p : std::filesystem::recursive_directory_iterator(dir_, ec))
        chmod(p.path().c_str(), 0755);
    std::filesystem::remove_all(dir_, ec);
}

bool wait_until(const std::function<bool()> &cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string corpus_dir() {
    std::string d = QV_CORPUS_DIR;
    struct stat st;
    if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    return "";
}

int temp_files_beside(const std::string &store) {
    std::filesystem::path p(store);
    std::filesystem::path dir = p.parent_path().empty() ? "." : p.parent_path();
    std::string prefix = ".";
    prefix += p.filename().string();
    prefix += ".tmp-"; // appended: GCC 12 warns falsely on "literal" + std::string

    int n = 0;
    std::error_code ec;
    // rfind from position 0 is a starts-with test, adding 1 per match; an unreadable directory
    // gives 0.
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
}

std::string in_child(const std::function<void(std::string &)> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // Output still buffered here would be copied into the child and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fails;
        body(fails);
        if (!fails.empty() && write(fds[1], fails.data(), fails.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash yields text too, so it can't pass for success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "child ended with status " + std::to_string(status);
    return out;
}
