// Saving the tables: the exact bytes written, the atomic replacement and every way a save fails.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "core/record_move.h"
#include "support/fixture.h"

namespace {

using StoreSaveTest = EngineTest;

// Fills one slot only; the caller sets E.snippet_count, without which the record is not saved.
void set_snippet(int i, const std::string &trigger, const std::string &text,
                 const std::string &folder, const std::string &apps) {
    snippet_rec *r = &E.snippets[i];
    FIELD_SET(r->trigger, trigger.c_str());
    FIELD_SET(r->text, text.c_str());
    FIELD_SET(r->folder, folder.c_str());
    FIELD_SET(r->apps, apps.c_str());
}

void set_rule(int i, const std::string &process, int allow, const std::string &prefix) {
    app_rule *r = &E.rules[i];
    // Clears what an earlier rule left in the slot. As with snippets, the caller sets the count.
    memset(r, 0, sizeof *r);
    FIELD_SET(r->process, process.c_str());
    r->allow = allow;
    FIELD_SET(r->prefix, prefix.c_str());
}

// Changes the path without qv_configure, so nothing is read and qv_store_write saves just what the
// test has put into the tables.
void use_store(const char *p) {
    FIELD_SET(E.store_path, p);
}

bool valid_json(const std::string &s) {
    // Flags of 0 select yyjson's strict reading, which refuses comments, trailing commas and
    // invalid UTF-8. A failed read gives null, which yyjson_doc_free accepts.
    yyjson_doc *d = yyjson_read(s.data(), s.size(), 0);
    yyjson_doc_free(d);
    return d != nullptr;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one to the caller.
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

mode_t mode_of(const std::string &p) {
    struct stat st;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // missing file gives 0, which matches none of the modes expected below. Links are followed.
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST_F(StoreSaveTest, EmptyStorePathWritesNothing) {
    ASSERT_STREQ(E.store_path, "") << "the state before the defaults";
    qv_set_err_internal("earlier");
    // With no path there is nothing to do, and that counts as success.
    EXPECT_EQ(qv_store_write(), 1);
    EXPECT_STREQ(qv_last_error(), "earlier");
    // Not even a lock or temporary file may appear.
    EXPECT_TRUE(entries(dir()).empty());
}

TEST_F(StoreSaveTest, WrittenFormIsExact) {
    use_store("s.json");
    ASSERT_EQ(qv_store_write(), 1);
    // Both members are written even when empty, without spaces and without a newline at the end.
    EXPECT_EQ(read_file("s.json"), R"({"snippets":[],"rules":[]})");

    qv_seed_snippets();
    // Puts the third example into the first slot; with the count set to 1 the file holds only that
    // one, whose text has a newline to escape.
    snippet_move(&E.snippets[0], &E.snippets[2]);
    E.snippet_count = 1;
    ASSERT_EQ(qv_store_write(), 1);
    EXPECT_EQ(read_file("s.json"), "{\"snippets\":[{\"trigger\":\">>signoff\",\"text\":\"Kind "
                                   "regards,\\nName\",\"folder\":\"Work\",\"apps\":\"*\"}],"
                                   "\"rules\":[]}");

    set_rule(0, "CODE", 0, ";;");
    set_rule(1, "VIM", 1, "");
    // An allow value other than 0 and 1 is written as the number it is, not turned into a flag.
    set_rule(2, "ODD", -7, "p");
    E.rule_count = 3;
    ASSERT_EQ(qv_store_write(), 1);
    EXPECT_EQ(read_file("s.json"),
              "{\"snippets\":[{\"trigger\":\">>signoff\",\"text\":\"Kind regards,\\nName\","
              "\"folder\":\"Work\",\"apps\":\"*\"}],\"rules\":[{\"process\":\"CODE\",\"allow\":0,"
              "\"prefix\":\";;\"},{\"process\":\"VIM\",\"allow\":1,\"prefix\":\"\"},"
              "{\"process\":\"ODD\",\"allow\":-7,\"prefix\":\"p\"}]}");
}

TEST_F(StoreSaveTest, StringsAreEscapedOnlyWhereJsonRequires) {
    use_store("s.json");
    struct Case {
        std::string raw, written;
    } cases[] = {
        {"a\"b", R"(a\"b)"},
        {"a\\b", R"(a\\b)"},
        {"l1\nl2", R"(l1\nl2)"},
        {"a\tb", R"(a\tb)"},
        {"\r\b\f", R"(\r\b\f)"},
        {"\x01", R"(\u0001)"},
        {"\x1f", R"(\u001F)"},
        {"\x7f", "\x7f"},
        {"a/b</c>", "a/b</c>"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8"}, // line separator: plain UTF-8 as well
    };
    for (const Case &c : cases) {
        // The same raw value in every field and the rule's strings shows each is escaped alike.
        set_snippet(0, c.raw, c.raw, c.raw, c.raw);
        E.snippet_count = 1;
        set_rule(0, c.raw, 1, c.raw);
        E.rule_count = 1;
        ASSERT_EQ(qv_store_write(), 1) << c.written;
        const std::string &w = c.written;
        EXPECT_EQ(read_file("s.json"), "{\"snippets\":[{\"trigger\":\"" + w + "\",\"text\":\"" + w +
                                           "\",\"folder\":\"" + w + "\",\"apps\":\"" + w +
                                           "\"}],\"rules\":[{\"process\":\"" + w +
                                           "\",\"allow\":1,\"prefix\":\"" + w + "\"}]}")
            << c.written;
    }
}

TEST_F(StoreSaveTest, NewStoreAndDirectoriesArePrivateWhateverTheUmask) {
    // With no mask in force, the modes seen below come only from what the save itself asks for.
    // The old mask is put back right after the save.
    mode_t old_mask = umask(0);
    use_store("outer/inner/s.json");
    ASSERT_EQ(qv_store_write(), 1);
    umask(old_mask);
    EXPECT_EQ(mode_of("outer"), 0700u);
    EXPECT_EQ(mode_of("outer/inner"), 0700u);
    EXPECT_EQ(mode_of("outer/inner/s.json"), 0600u);
    EXPECT_EQ(mode_of("outer/inner/s.json.lock"), 0600u) << "the lock follows the store";
    EXPECT_TRUE(valid_json(read_file("outer/inner/s.json")));

    mkdir("shared", 0755); // an existing directory on the way keeps its mode
    use_store("shared/s.json");
    ASSERT_EQ(qv_store_write(), 1);
    EXPECT_EQ(mode_of("shared"), 0755u);
}

TEST_F(StoreSaveTest, PermissionBitsOfAnExistingStoreAreKept) {
    use_store("s.json");
    write_file("s.json", "{}");
    // 0640 differs from the 0600 a new store gets, so the check below cannot pass by chance.
    ASSERT_EQ(chmod("s.json", 0640), 0);
    qv_seed_snippets();
    qv_set_err_internal("earlier");
    ASSERT_EQ(qv_store_write(), 1);
    EXPECT_STREQ(qv_last_error(), "earlier") << "a successful save keeps the error text";
    EXPECT_EQ(mode_of("s.json"), 0640u);
    EXPECT_EQ(mode_of("s.json.lock"), 0640u & 0666u);
    // Makes sure that the mode is not right merely because the old file was left in place.
    EXPECT_NE(read_file("s.json").find(">>addr"), std::string::npos) << "the file was replaced";
}

TEST_F(StoreSaveTest, LeftoversOfKilledSavesAreRemovedOnlyWhenOurs) {
    use_store("s.json");
    // The shape of a leftover: a dot, the store's name, ".tmp-" and six characters. The names
    // below differ from it in one way each, by a longer ending or another store's name.
    write_file(".s.json.tmp-a1b2c3", std::string(5000, 'z'));
    write_file("s.json.tmp", "the fixed name of older saves");
    write_file(".s.json.tmp-keepme-longer", "another name");
    write_file(".other.json.tmp-a1b2c3", "another store's");
    write_file("target", "not a leftover");
    // The name fits the pattern with its six characters, so the only thing that protects this
    // entry is that it is a link.
    ASSERT_EQ(symlink("target", ".s.json.tmp-link00"), 0);
    // Giving a file to another user needs root, so that part is checked only then.
    bool root = geteuid() == 0;
    if (root) {
        // This name fits the pattern too, so the file can stay only because of its owner.
        write_file(".s.json.tmp-theirs", "another user's");
        ASSERT_EQ(chown(".s.json.tmp-theirs", 65534, 65534), 0);
    }
    ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
    EXPECT_EQ(read_file("s.json"), R"({"snippets":[],"rules":[]})");
    EXPECT_FALSE(file_exists(".s.json.tmp-a1b2c3"));
    EXPECT_FALSE(file_exists("s.json.tmp"));
    EXPECT_TRUE(file_exists(".s.json.tmp-keepme-longer"));
    EXPECT_TRUE(file_exists(".other.json.tmp-a1b2c3"));
    EXPECT_EQ(read_file(".s.json.tmp-link00"), "not a leftover") << "a link is left alone";
    if (root) {
        EXPECT_TRUE(file_exists(".s.json.tmp-theirs"));
    }
}

TEST_F(StoreSaveTest, FailuresLeaveTheStoreAndNoTempFile) {
    // Setup per row makes the save fail; the message names the temporary path.
    struct Case {
        const char *name;
        const char *store;
        void (*setup)();
        const char *message;
    } cases[] = {
        {"invalid UTF-8 in a record", "s.json",
         [] {
             write_file("s.json", R"({"snippets":[],"rules":[]})");
             qv_seed_snippets();
             E.snippets[1].text[3] = '\xff';
         },
         "oom writing store"},
        {"parent is a regular file (fails for root too)", "file/sub/s.json",
         [] { write_file("file", "plain"); }, "cannot lock file/sub/s.json.lock: Not a directory"},
        {"store path is a directory", "d.json", [] { mkdir("d.json", 0755); },
         "cannot replace d.json: Is a directory"},
        {"read-only store (for root too)", "ro.json",
         [] {
             write_file("ro.json", R"({"snippets":[],"rules":[]})");
             chmod("ro.json", 0400);
         },
         "cannot replace ro.json: it is read-only (mode 0400)"},
        {"lock name is a dangling link", "s.json",
         [] {
             write_file("s.json", R"({"snippets":[],"rules":[]})");
             ASSERT_EQ(symlink("planted", "s.json.lock"), 0);
         },
         "cannot lock s.json.lock: it is a symbolic link, which is not followed"},
    };
    for (const Case &c : cases) {
        engine_reset_for_tests();
        std::string before = R"({"snippets":[],"rules":[]})";
        use_store(c.store);
        c.setup();
        qv_set_err_internal("earlier");
        EXPECT_EQ(qv_store_write(), 0) << c.name;
        EXPECT_STREQ(qv_last_error(), c.message) << c.name;
        EXPECT_EQ(temp_files_beside(c.store), 0) << c.name;
        struct stat st;
        if (stat(c.store, &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(c.store), before) << c.name;
        }
    }
    EXPECT_EQ(read_file("file"), "plain");
    EXPECT_FALSE(file_exists("planted")) << "the lock's link was not followed";
}

TEST_F(StoreSaveTest, ShortWriteFailsAndRemovesTheTempFile) {
    qv_seed_snippets();
    use_store("s.json");
    std::string before = R"({"snippets":[],"rules":[]})";
    write_file("s.json", before);
    // The child works on its own copy of memory, so its result and error text have to come back
    // through a pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The file size limit is set in a child, as it would otherwise stay in force for the rest of
    // the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file size limit cuts the write short; with SIGXFSZ ignored write() reports EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // 40 bytes are fewer than the three examples need, so the write stops partway.
        struct rlimit rl = {40, 40};
        setrlimit(RLIMIT_FSIZE, &rl);
        int r = qv_store_write();
        std::string out = std::to_string(r) + "|" + qv_last_error();
        (void)!write(pipefd[1], out.data(), out.size());
        // Leaves without running the test framework's and the fixture's cleanup, which belongs to
        // the parent.
        _exit(0);
    }
    // While the parent held this end open, a child that died without writing would leave the read
    // below waiting forever.
    close(pipefd[1]);
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "0|write failed: s.json: File too large");
    EXPECT_EQ(temp_files_beside("s.json"), 0);
    EXPECT_EQ(read_file("s.json"), before);
}

TEST_F(StoreSaveTest, CutFieldsNextToMultiByteCharactersStillSave) {
    // Each cut lands inside a two-byte character; the record must still be valid UTF-8.
    qv_load_defaults();
    std::string two = "\xc3\xa9";
    // The field takes 127 bytes, so the limit falls between the two bytes of the character.
    // Dropping the whole character leaves the 126 letters expected below.
    std::string folder = std::string(126, 'f') + two + "tail";
    // The same for apps, which takes 511 bytes: 510 letters remain.
    std::string apps = std::string(510, 'a') + two;
    std::string json = R"({"trigger":"cut","folder":")" + folder + R"(","apps":")" + apps + "\"}";
    ASSERT_EQ(qv_snippet_add(json.c_str()), 1) << qv_last_error();
    std::string process = std::string(126, 'p') + two;
    // A prefix takes 31 bytes, so the 30 letters stay and the character after them goes.
    std::string rule = R"({"prefix":")" + std::string(30, 'x') + two + "\"}";
    ASSERT_EQ(qv_rule_set(process.c_str(), rule.c_str()), 1) << qv_last_error();
    std::string saved = read_file("snippets.json");
    EXPECT_TRUE(valid_json(saved));
    int i = qv_snippet_find("cut");
    ASSERT_GE(i, 0);
    EXPECT_EQ(std::string(E.snippets[i].folder), std::string(126, 'f'));
    EXPECT_EQ(std::string(E.snippets[i].apps), std::string(510, 'a'));
    EXPECT_EQ(std::string(E.rules[0].process), std::string(126, 'P'));
    EXPECT_EQ(std::string(E.rules[0].prefix), std::string(30, 'x'));
}

TEST_F(StoreSaveTest, ASymlinkedStoreStaysALinkAndItsTargetIsReplaced) {
    mkdir("dotfiles", 0755);
    struct Case {
        const char *name;
        const char *link_to; // relative to the working directory's "cfg"
        bool target_exists;
    } cases[] = {
        {"link to a file", "../dotfiles/a.json", true},
        {"dangling link: its target is created", "../dotfiles/b.json", false},
        {"link to a link", "../dotfiles/c-link.json", true},
    };
    // A relative link is resolved from its own directory, so this one means dotfiles/c.json. The
    // third case thus passes through two links in two directories.
    ASSERT_EQ(symlink("c.json", "dotfiles/c-link.json"), 0);
    write_file("dotfiles/c.json", "{}");
    write_file("dotfiles/a.json", "{}");
    mkdir("cfg", 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes only the link of the row before; the file it points to stays.
        unlink("cfg/s.json");
        ASSERT_EQ(symlink(c.link_to, "cfg/s.json"), 0);
        use_store("cfg/s.json");
        // Emptied first, so that each row saves the three examples and nothing from the row
        // before.
        E.snippet_count = 0;
        qv_seed_snippets();
        ASSERT_EQ(qv_store_write(), 1) << qv_last_error();
        struct stat st;
        // lstat looks at the link itself, where stat would describe the target.
        ASSERT_EQ(lstat("cfg/s.json", &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        EXPECT_NE(read_file("cfg/s.json").find(">>addr"), std::string::npos);
        // Looks beside the link and beside the target, so a leftover is found in either directory.
        EXPECT_EQ(temp_files_beside("dotfiles/a.json") + temp_files_beside("cfg/s.json"), 0);
    }
    EXPECT_EQ(mode_of("dotfiles/b.json"), 0600u) << "a created target is private";
    EXPECT_NE(read_file("dotfiles/c.json").find(">>addr"), std::string::npos);
}

TEST_F(StoreSaveTest, ALinkOfAnotherUserIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
    write_file("victim", "precious");
    ASSERT_EQ(symlink("victim", "s.json"), 0);
    // lchown changes the owner of the link and not of victim, so the owner of the link is the only
    // thing that can make the save refuse.
    ASSERT_EQ(lchown("s.json", 65534, 65534), 0);
    use_store("s.json");
    qv_seed_snippets();
    EXPECT_EQ(qv_store_write(), 0);
    EXPECT_STREQ(qv_last_error(),
                 "cannot replace s.json: s.json is a symbolic link of another user");
    EXPECT_EQ(read_file("victim"), "precious");
}

TEST_F(StoreSaveTest, SavesOfSeveralProcessesAreSerialised) {
    // Four hosts of one store saving at once: every save succeeds and the store is always one
    // whole table (a shared temporary name made saves fail and renamed empty files over it).
    use_store("s.json");
    const int hosts = 4, saves = 150;
    std::vector<pid_t> pids;
    for (int h = 0; h < hosts; h++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            E.snippet_count = 0;
            // Host h applies the examples h + 1 times, so the hosts do not all save the same
            // table, and a mix of two writes would fail the JSON check below.
            for (int i = 0; i <= h; i++)
                qv_seed_snippets();
            int failed = 0;
            for (int i = 0; i < saves; i++)
                failed += qv_store_write() != 1;
            // A child reports only through its exit status: 1 if any of its 150 saves failed.
            _exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    int ok = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal did not exit normally and counts as failed too.
        ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(ok, hosts) << "some saves failed";
    std::string saved = read_file("s.json");
    EXPECT_TRUE(valid_json(saved)) << saved.size() << " bytes";
    EXPECT_EQ(temp_files_beside("s.json"), 0);
}

TEST_F(StoreSaveTest, ASaveWaitsABoundedTimeForAnotherProcess) {
    use_store("s.json");
    ASSERT_EQ(qv_store_write(), 1);
    std::string before = read_file("s.json");
    // Another saver holds the lock (an open-file-description lock conflicts even in this process).
    int fd = open("s.json.lock", O_RDWR);
    ASSERT_GE(fd, 0);
    // With start and length at zero the lock covers the whole file, and an open-file-description
    // lock requires the process field to be zero.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    // Shortens the wait so that the test ends quickly; the same number appears in the message.
    EI.save_lock_wait_ms = 100;
    // Changes the table, so that a save that went through in spite of the lock would show in the
    // file.
    qv_seed_snippets();
    EXPECT_EQ(qv_store_write(), 0);
    EXPECT_STREQ(qv_last_error(), "store s.json is being saved by another process (lock "
                                  "s.json.lock held for 100 ms); nothing saved");
    EXPECT_EQ(read_file("s.json"), before);
    // Closing the only descriptor of this open file releases the lock.
    close(fd);
    EXPECT_EQ(qv_store_write(), 1) << "a released lock is taken";
}
