// Reading CLIPBOARD through the X11 backend from a selection owner of the test's own.
// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform_ops.h"
#include "quavel.h"
#include "x11_fixture.h"

namespace {

class X11Clipboard : public X11Test {
protected:
    void TearDown() override {
        owner_stop(&owner_);
        X11Test::TearDown();
    }
    // The hook's result as a string, or "<null>".
    std::string read(int capacity) {
        buf_.assign((size_t)capacity + 1, '\x7f');
        char *r = get_clipboard_text_utf8(buf_.data(), capacity);
        if (r) {
            EXPECT_EQ(r, buf_.data()) << "returns dest";
        }
        return r ? std::string(r) : std::string("<null>");
    }
    selection_owner owner_;
    std::vector<char> buf_;
};

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char b = (unsigned char)s[i];
        size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; k++)
            if (((unsigned char)s[i + k] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

} // namespace

TEST_F(X11Clipboard, ReadsTheOwnersText) {
    owner_start(&owner_, "copied: café ✓ 😀 >>addr");
    ASSERT_TRUE(owner_.ready);
    EXPECT_EQ(read(262144), "copied: café ✓ 😀 >>addr");
}

TEST_F(X11Clipboard, NoOwnerGivesNull) {
    EXPECT_EQ(read(262144), "<null>");
    EXPECT_EQ(buf_[0], '\0') << "a buffer larger than one byte holds the empty text";
    EXPECT_EQ(platform_active()->clipboard_unanswered(), 0) << "no text, and that is known";
}

// An owner offering only STRING answers in Latin-1: the hook converts it to UTF-8.
TEST_F(X11Clipboard, StringOnlyOwnerIsConvertedFromLatin1) {
    owner_start(&owner_,
                "caf\xe9 na\xefve \xa3"
                "5",
                owner_mode::string_only);
    EXPECT_EQ(read(262144), "café naïve £5");
}

// A new owner (or the same one taking the selection again) is noticed; a departed owner too.
TEST_F(X11Clipboard, FollowsOwnerChanges) {
    owner_start(&owner_, "first");
    EXPECT_EQ(read(1024), "first");
    EXPECT_EQ(read(1024), "first");
    owner_stop(&owner_);
    EXPECT_EQ(read(1024), "<null>");
    owner_start(&owner_, "second");
    EXPECT_EQ(read(1024), "second");
}

// Polling an unchanged clipboard serves the kept text without asking the owner again.
TEST_F(X11Clipboard, UnchangedOwnerIsNotAskedAgain) {
    owner_start(&owner_, "steady");
    EXPECT_EQ(read(1024), "steady");
    int asked = owner_.requests;
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(read(1024), "steady");
    EXPECT_EQ(owner_.requests, asked);
}

// The generation that lets the worker skip polls stays put while the owner does, and reports
// "cannot tell" (0) once the owner changes, until the text is read again.
TEST_F(X11Clipboard, GenerationStaysWhileTheOwnerStays) {
    owner_start(&owner_, "steady");
    EXPECT_EQ(read(1024), "steady");
    uint64_t g = platform_clipboard_generation();
    ASSERT_NE(g, 0u) << "XFixes is there on Xvfb";
    EXPECT_EQ(platform_clipboard_generation(), g);
    owner_stop(&owner_);
    owner_start(&owner_, "moved on");
    uint64_t changed = 0;
    for (int i = 0; i < 200 && (changed = platform_clipboard_generation()) != 0; i++)
        usleep(5000);
    EXPECT_EQ(changed, 0u) << "an owner change must be noticed";
    EXPECT_EQ(read(1024), "moved on");
    EXPECT_NE(platform_clipboard_generation(), g);
}

// 1 MiB of multi-byte text arrives by INCR: whole with room for it, and cut at the capacity on a
// character boundary otherwise.
TEST_F(X11Clipboard, LargeTextByIncrIsCutOnACharacterBoundary) {
    std::string big;
    const char *pieces[] = {"a", "é", "€", "😀"};
    for (size_t i = 0; big.size() < (1u << 20); i++)
        big += pieces[i % 4];
    owner_start(&owner_, big);
    EXPECT_EQ(read((int)big.size() + 1), big);
    const int capacities[] = {262144, 1000, 7, 2};
    for (int cap : capacities) {
        std::string got = read(cap);
        ASSERT_NE(got, "<null>") << cap;
        EXPECT_LE(got.size(), (size_t)cap - 1) << cap;
        EXPECT_GE(got.size() + 3, (size_t)cap - 1) << "at most one character short, " << cap;
        EXPECT_TRUE(valid_utf8(got)) << cap;
        EXPECT_EQ(big.compare(0, got.size(), got), 0) << "a prefix, capacity " << cap;
    }
}

// An owner that never answers, or one that sends its text by INCR a byte at a time (200 bytes
// would take two minutes): the read gives up within its bound and reports no text, and says that
// it was not answered (the clipboard's text is unknown, not absent).
TEST_F(X11Clipboard, SilentOrDrippingOwnerGivesNull) {
    for (owner_mode mode : {owner_mode::silent, owner_mode::drip}) {
        SCOPED_TRACE(mode == owner_mode::silent ? "silent" : "dripping");
        owner_start(&owner_, std::string(200, 'd'), mode);
        ASSERT_TRUE(owner_.ready);
        EXPECT_EQ(read(1024), "<null>");
        EXPECT_EQ(platform_active()->clipboard_unanswered(), 1);
        owner_stop(&owner_);
        EXPECT_EQ(read(1024), "<null>");
        EXPECT_EQ(platform_active()->clipboard_unanswered(), 0) << "the next read starts afresh";
    }
}

// Capacities that cannot hold any text leave the buffer alone.
TEST_F(X11Clipboard, TinyBuffersAreUntouched) {
    owner_start(&owner_, "text");
    char b[2] = {'x', 'y'};
    EXPECT_EQ(get_clipboard_text_utf8(b, 0), nullptr);
    EXPECT_EQ(get_clipboard_text_utf8(b, 1), nullptr);
    EXPECT_EQ(b[0], 'x');
}
