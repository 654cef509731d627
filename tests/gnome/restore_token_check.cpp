// The restore token's file alone (no desktop needed): kept private, replaced whole, and refused
// when another user could have planted or read it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/gnome/gnome_restore_token.h"

namespace {

// Each case runs the save, load and forget calls against real files in a fresh directory under
// /tmp, which the fixture makes, points XDG_STATE_HOME at and removes afterwards. Most cases save
// a token first, then alter the file or its directory and check what the next call does. A refusal
// is a false return with its reason in why, while having no usable token is a true return with an
// empty string.
const char k_token[] = "0b2f4a51-7c3e-4d2a-9f11-5e6d7c8b9a01";

// The members are public because the planting lambdas reach them through a RestoreToken pointer,
// which protected access would not allow from a derived test class.
class RestoreToken : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-token-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Only named here, not created: the cases check that a load leaves it absent and that a
        // save makes it with mode 0700.
        state_ = root_ + "/state";
        setenv("XDG_STATE_HOME", state_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string dir() const { return state_ + "/quavel"; }
    std::string file() const { return dir() + "/remote-desktop-token"; }
    // lstat looks at a link itself rather than its target. A missing path gives 0, which equals
    // none of the modes expected here.
    static mode_t mode_of(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The temporary stream is closed at the end of its statement, so the text is written before
    // the mode changes. The chmod makes the mode exact whatever the umask.
    static void put(const std::string &p, const std::string &text, mode_t mode) {
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
    }
    std::string root_, state_;
};

TEST_F(RestoreToken, SavedPrivatelyInTheStateDirectoryAndReadBack) {
    std::string token, why;
    // None yet: no token, no error, nothing created.
    ASSERT_TRUE(restore_token_load(&token, &why)) << why;
    EXPECT_EQ(token, "");
    EXPECT_FALSE(std::filesystem::exists(state_));
    ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
    EXPECT_EQ(restore_token_path(), file());
    EXPECT_EQ(mode_of(state_), 0700u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    ASSERT_TRUE(restore_token_load(&token, &why)) << why;
    EXPECT_EQ(token, k_token);
}

TEST_F(RestoreToken, ReplacedWholeLeavingNoOtherFile) {
    std::string token, why;
    ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
    const char next[] = "11111111-2222-3333-4444-555555555555";
    ASSERT_TRUE(restore_token_save(next, &why)) << why;
    ASSERT_TRUE(restore_token_load(&token, &why)) << why;
    EXPECT_EQ(token, next);
    // A temporary file left behind by the second save would make this count 2.
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir())) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1u);
    ASSERT_TRUE(restore_token_forget(&why)) << why;
    EXPECT_FALSE(std::filesystem::exists(file()));
    ASSERT_TRUE(restore_token_forget(&why)) << why; // none: still fine
}

TEST_F(RestoreToken, DefaultsToTheHomesStateDirectory) {
    // The next SetUp sets XDG_STATE_HOME again, but HOME keeps this value for the rest of the
    // process.
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", root_.c_str(), 1);
    std::string why;
    ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
    EXPECT_TRUE(std::filesystem::exists(root_ + "/.local/state/quavel/remote-desktop-token"));
}

TEST_F(RestoreToken, WhatIsNoTokenCountsAsNone) {
    std::string token, why;
    ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
    // The third text is a whole token with a tail, and the fourth has spaces for hyphens, so a
    // matching start or length is not enough.
    for (const char *text : {"", "not a token\n", "0b2f4a51-7c3e-4d2a-9f11-5e6d7c8b9a01-and-more",
                             "0b2f4a51 7c3e 4d2a 9f11 5e6d7c8b9a01"}) {
        put(file(), text, 0600);
        ASSERT_TRUE(restore_token_load(&token, &why)) << why;
        EXPECT_EQ(token, "") << text;
    }
}

// Each case plants something another user could have made, then expects the load to refuse it
// with a message naming the file and what is wrong.
TEST_F(RestoreToken, FilesOthersCouldPlantOrReadAreRefused) {
    const bool root = geteuid() == 0;
    struct {
        const char *name;
        bool needs_root;
        std::function<void(RestoreToken *)> plant;
        const char *said;
    } cases[] = {
        {"readable by others", false, [](RestoreToken *t) { chmod(t->file().c_str(), 0644); },
         "mode 0644"},
        {"writable by the group", false, [](RestoreToken *t) { chmod(t->file().c_str(), 0620); },
         "chmod 600"},
        {"a symbolic link", false,
         [](RestoreToken *t) {
             // The target is a valid token with mode 0600, which leaves the link itself as the
             // only ground for refusal.
             put(t->root_ + "/elsewhere", k_token, 0600);
             unlink(t->file().c_str());
             ASSERT_EQ(symlink((t->root_ + "/elsewhere").c_str(), t->file().c_str()), 0);
         },
         "symbolic link"},
        {"not a plain file", false,
         [](RestoreToken *t) {
             unlink(t->file().c_str());
             ASSERT_EQ(mkdir(t->file().c_str(), 0700), 0);
         },
         "not a plain file"},
        {"another user's file", true,
         [](RestoreToken *t) { ASSERT_EQ(chown(t->file().c_str(), 65534, 65534), 0); },
         "belongs to user 65534"},
        {"another user's directory", true,
         [](RestoreToken *t) { ASSERT_EQ(chown(t->dir().c_str(), 65534, 65534), 0); },
         "belongs to user 65534"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            // Printed rather than GTEST_SKIP, which would return from the test and drop the
            // remaining cases.
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to give a file away\n";
            continue;
        }
        // Clears what the previous case planted, such as a directory in the file's place, so the
        // save below starts clean.
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
        std::string token, why;
        ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
        c.plant(this);
        EXPECT_FALSE(restore_token_load(&token, &why));
        EXPECT_EQ(token, "");
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        // state_ is a prefix of both the file's and the directory's path, so one check serves
        // either kind of case.
        EXPECT_NE(why.find(state_), std::string::npos) << why;
    }
}

TEST_F(RestoreToken, ALinkedDirectoryIsRefusedAndAnOpenOneMadePrivate) {
    std::string token, why;
    // The link's target exists, so a save that followed it could succeed and leave a token there.
    ASSERT_TRUE(std::filesystem::create_directories(root_ + "/other"));
    ASSERT_TRUE(std::filesystem::create_directories(state_));
    ASSERT_EQ(symlink((root_ + "/other").c_str(), dir().c_str()), 0);
    EXPECT_FALSE(restore_token_save(k_token, &why));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/other/remote-desktop-token"));
    unlink(dir().c_str());
    ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask: under 077 the directory would already be 0700 and the
    // last check would prove nothing.
    chmod(dir().c_str(), 0755);
    ASSERT_TRUE(restore_token_save(k_token, &why)) << why;
    EXPECT_EQ(mode_of(dir()), 0700u);
}

} // namespace
