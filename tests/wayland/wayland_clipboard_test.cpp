// The clipboard on the Wayland backend end to end: what wl-copy copies is read exactly and its
// change is seen; the paste path's offer reaches wl-paste, and the previous text comes back.
#include <unistd.h>

#include <string>

#include "platform/platform_ops.h"
#include "platform/wayland/wayland_backend.h"
#include "platform/wayland/wayland_module.h"
#include "quavel.h"
#include "support/fixture.h"
#include "wayland_fixture.h"

namespace {

class WaylandClipboard : public WaylandTest {
protected:
    void SetUp() override {
        WaylandTest::SetUp();
        if (IsSkipped()) return;
        char err[256] = "";
        ASSERT_EQ(platform_select("wayland", err, sizeof err), 1) << err;
    }
    void TearDown() override { platform_install(nullptr); }

    // The paste path's two steps, as the module offers them.
    static int offer(const char *text) { return wayland_module_opened()->clipboard_offer(text); }
    static int give_back() { return wayland_module_opened()->clipboard_give_back(); }

    // Copies text as the user would, and waits until the backend sees the new selection.
    void copy(const std::string &text, const std::string &type = "") {
        uint64_t before = platform_clipboard_generation();
        // From a file: one argument may not hold the large texts.
        static int n = 0;
        std::string file = session_.dir + "/copied-" + std::to_string(++n);
        write_file(file, text);
        ASSERT_EQ(chown(file.c_str(), session_.uid, session_.gid), 0);
        std::string typed = type.empty() ? "" : " --type " + type;
        spawn_as_user(&session_, {"sh", "-c", "exec wl-copy --foreground" + typed + " < " + file});
        ASSERT_TRUE(wait_until([&] { return platform_clipboard_generation() != before; }));
    }
    std::string read(int capacity = 4096) {
        std::string buf((size_t)capacity, '\0');
        const char *got = get_clipboard_text_utf8(buf.data(), capacity);
        return got ? std::string(got) : std::string("(none)");
    }
    std::string paste(const std::string &type = "") {
        std::string out;
        std::vector<std::string> argv = {"wl-paste", "--no-newline"};
        if (!type.empty()) argv.insert(argv.end(), {"--type", type});
        run_as_user(&session_, argv, &out);
        return out;
    }
};

} // namespace

TEST_F(WaylandClipboard, ReadsWhatWasCopied) {
    const std::string text = "Grüße Ωμέγα 日本語 🎉\nsecond line\t>>addr";
    copy(text);
    EXPECT_EQ(read(), text);
    // Unchanged clipboard, unchanged generation: the worker may skip the read.
    uint64_t gen = platform_clipboard_generation();
    EXPECT_EQ(read(), text);
    EXPECT_EQ(platform_clipboard_generation(), gen);
    copy("next");
    EXPECT_EQ(read(), "next");
}

TEST_F(WaylandClipboard, CutsLongTextAtACharacterBoundary) {
    copy("ab€€");
    // Room for "ab" and one byte of the euro sign: the sign is left out whole.
    EXPECT_EQ(read(4), "ab");
    EXPECT_EQ(read(6), "ab€");
}

TEST_F(WaylandClipboard, LargeTextArrivesWhole) {
    std::string big;
    while (big.size() < 200000)
        big += "line of text ünïcödé " + std::to_string(big.size()) + "\n";
    copy(big);
    std::string got = read(262144);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(WaylandClipboard, OfferReachesOtherClientsAndThePreviousTextComesBack) {
    copy("the user's own text");
    ASSERT_EQ(offer("expanded ünïcode"), 1);
    EXPECT_EQ(paste(), "expanded ünïcode");
    EXPECT_EQ(read(), "expanded ünïcode");
    // A second offer before the give-back keeps the user's text, not the first offer.
    ASSERT_EQ(offer("second"), 1);
    EXPECT_EQ(paste(), "second");
    ASSERT_EQ(give_back(), 1);
    EXPECT_EQ(paste(), "the user's own text");
    EXPECT_EQ(read(), "the user's own text");
}

// A client that reads the start of what quavel serves and goes (a paste cut short) ends only its
// own transfer: the process serving the clipboard runs on, and the next paste gets it whole.
TEST_F(WaylandClipboard, AReaderThatHangsUpEndsOnlyItsTransfer) {
    const std::string big(1u << 20, 'x'); // more than a pipe holds
    ASSERT_EQ(offer(big.c_str()), 1);
    std::string first;
    run_as_user(&session_, {"sh", "-c", "wl-paste --no-newline | head -c 1"}, &first);
    EXPECT_EQ(first, "x");
    EXPECT_EQ(paste().size(), big.size());
    ASSERT_EQ(give_back(), 1);
}

TEST_F(WaylandClipboard, GivesBackWhatWasNotTextToo) {
    std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR binary \xff\xfe", 25);
    copy(image, "image/png");
    ASSERT_EQ(paste("image/png"), image);
    ASSERT_EQ(offer("text for a moment"), 1);
    EXPECT_EQ(paste(), "text for a moment");
    ASSERT_EQ(give_back(), 1);
    EXPECT_EQ(paste("image/png"), image);
    std::string types;
    run_as_user(&session_, {"wl-paste", "--list-types"}, &types);
    EXPECT_EQ(types, "image/png\n");
}

TEST_F(WaylandClipboard, NoSelectionBeforeTheOfferMeansNoneAfterIt) {
    copy("something, then nothing");
    uint64_t before = platform_clipboard_generation();
    run_as_user(&session_, {"wl-copy", "--clear"});
    ASSERT_TRUE(wait_until([&] { return platform_clipboard_generation() != before; }));
    ASSERT_EQ(offer("briefly"), 1);
    EXPECT_EQ(paste(), "briefly");
    ASSERT_EQ(give_back(), 1);
    EXPECT_EQ(read(), "(none)");
}
