// The X server going away while the library connects to it: a fake server on a socket of its own
// answers the connection's set-up as a server would and hangs up at a chosen request. The
// connection is not opened; the process lives on (Xlib would end it) and a later one works.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_api.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"
#include "x11_fixture.h"

namespace {

void put16(std::string *s, uint16_t v) {
    s->append((const char *)&v, 2);
}
void put32(std::string *s, uint32_t v) {
    s->append((const char *)&v, 4);
}
void pad_to(std::string *s, size_t n) {
    s->append(n - s->size(), '\0');
}

// The server's half of the connection set-up: one screen of one depth and one visual.
std::string setup_reply() {
    const char vendor[] = "fake";
    std::string body;
    put32(&body, 1);                                // release
    put32(&body, 0x00200000);                       // resource base
    put32(&body, 0x001fffff);                       // resource mask
    put32(&body, 0);                                // motion buffer
    put16(&body, 4);                                // vendor length
    put16(&body, 0xffff);                           // maximum request length
    body += (char)1;                                // screens
    body += (char)1;                                // pixmap formats
    body += std::string("\0\0\x20\x20\x08\xff", 6); // byte and bit order, units, keycodes 8-255
    put32(&body, 0);
    body.append(vendor, 4);
    body += std::string("\x18\x20\x20\0\0\0\0\0", 8); // depth 24, 32 bits a pixel, pad 32
    put32(&body, 0x100);                              // root window
    put32(&body, 0x20);                               // colormap
    put32(&body, 0xffffff);                           // white
    put32(&body, 0);                                  // black
    put32(&body, 0);                                  // input mask
    for (uint16_t v : {640, 480, 160, 120, 1, 1})
        put16(&body, v);
    put32(&body, 0x21);                     // root visual
    body += std::string("\0\0\x18\x01", 4); // backing store, save unders, depth 24, one depth
    body += std::string("\x18\0\x01\0\0\0\0\0", 8); // depth 24, one visual
    put32(&body, 0x21);
    body += std::string("\x04\x08\0\x01", 4); // TrueColor, 8 bits, 256 entries
    put32(&body, 0xff0000);
    put32(&body, 0xff00);
    put32(&body, 0xff);
    put32(&body, 0);
    std::string out("\x01\0\x0b\0\0\0", 6); // success, protocol 11.0
    put16(&out, (uint16_t)(body.size() / 4));
    return out + body;
}

// The fake server's XInput opcode.
constexpr int k_xi = 131;

// A 32-byte reply: QueryExtension's "absent", GetProperty's "no such property".
std::string empty_reply(uint16_t seq) {
    std::string r("\x01\0", 2);
    put16(&r, seq);
    pad_to(&r, 32);
    return r;
}

bool read_all(int fd, char *buf, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += (size_t)k;
    }
    return true;
}

// Listens as display :number and serves one client: its set-up, then its requests until the nth
// with opcode hang_up_at, where it closes the connection (0: instead of answering the set-up).
struct fake_server {
    int number = -1;
    int listener = -1;
    std::string path;
    std::thread thread;

    bool start(int hang_up_at, int nth) {
        mkdir("/tmp/.X11-unix", 01777);
        for (int n = 600 + getpid() % 200; n < 1000 && listener < 0; n++) {
            std::string p = "/tmp/.X11-unix/X" + std::to_string(n);
            if (access(p.c_str(), F_OK) == 0) continue;
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
            if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 1) == 0) {
                listener = fd;
                number = n;
                path = p;
            } else {
                close(fd);
            }
        }
        if (listener < 0) return false;
        thread = std::thread([this, hang_up_at, nth] { serve(hang_up_at, nth); });
        return true;
    }
    void serve(int hang_up_at, int nth) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char head[12];
        if (read_all(fd, head, 12)) {
            uint16_t name_len, data_len;
            memcpy(&name_len, head + 6, 2);
            memcpy(&data_len, head + 8, 2);
            std::vector<char> auth(((name_len + 3u) & ~3u) + ((data_len + 3u) & ~3u));
            std::string reply = setup_reply();
            if (read_all(fd, auth.data(), auth.size()) && hang_up_at != 0 &&
                write(fd, reply.data(), reply.size()) == (ssize_t)reply.size()) {
                for (uint16_t seq = 1;; seq++) {
                    unsigned char req[4];
                    if (!read_all(fd, (char *)req, 4)) break;
                    uint16_t words;
                    memcpy(&words, req + 2, 2);
                    std::vector<char> rest(words > 0 ? words * 4u - 4u : 0);
                    if (!read_all(fd, rest.data(), rest.size())) break;
                    if (req[0] == hang_up_at && --nth == 0) break;
                    // QueryExtension (98) and GetProperty (20) wait for an answer. XInput is the
                    // one extension there is, on opcode k_xi.
                    std::string r = empty_reply(seq);
                    if (req[0] == 98 && rest.size() >= 4 + 15 &&
                        memcmp(rest.data() + 4, "XInputExtension", 15) == 0)
                        r.replace(8, 4, std::string("\x01", 1) + (char)k_xi + "\x40\x80");
                    if ((req[0] == 98 || req[0] == 20) && write(fd, r.data(), 32) != 32) break;
                }
            }
        }
        close(fd);
    }
    ~fake_server() {
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        if (!path.empty()) unlink(path.c_str());
    }
};

struct loss_case {
    const char *name;
    int hang_up_at; // at the nth request of this opcode; 0: before the set-up is answered
    int nth;
};

// Each round trip XOpenDisplay makes: the set-up, BIG-REQUESTS' QueryExtension, the resource
// database's GetProperty, the keyboard extension's QueryExtension (its last request).
const loss_case k_losses[] = {
    {"during_the_set_up", 0, 0},
    {"at_the_big_requests_query", 98, 1},
    {"at_the_resource_database", 20, 1},
    {"at_the_keyboard_extension", 98, 2},
};

class X11DisplayLoss : public X11Test, public ::testing::WithParamInterface<loss_case> {};
class X11KeySourceLoss : public X11Test {};

} // namespace

TEST_P(X11DisplayLoss, WhileConnectingIsAnErrorNotTheEnd) {
    std::string real = getenv("DISPLAY");
    fake_server fake;
    ASSERT_TRUE(fake.start(GetParam().hang_up_at, GetParam().nth))
        << "no free display number for the fake server";
    char err[256] = "";
    const x11_api *x = x11_api_load(err, sizeof err);
    ASSERT_NE(x, nullptr) << err;
    std::string fake_display = ":";
    fake_display += std::to_string(fake.number);
    setenv("DISPLAY", fake_display.c_str(), 1);
    bool lost = false;
    Display *d = x11_open_display(x, &lost);
    setenv("DISPLAY", real.c_str(), 1);
    EXPECT_EQ(d, nullptr);
    // Nothing of the lost connection stands in the way of the next one.
    d = x11_open_display(x, &lost);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(lost);
    x11_close_display(x, d);
}

// The key source's connection lost at its first XInput request (libXi's version query, made before
// anything else of libXi's): an error that says so, and nothing more is asked of that connection.
TEST_F(X11KeySourceLoss, AtItsFirstXInputRequestIsAnError) {
    std::string real = getenv("DISPLAY");
    fake_server fake;
    ASSERT_TRUE(fake.start(k_xi, 1)) << "no free display number for the fake server";
    std::string fake_display = ":";
    fake_display += std::to_string(fake.number);
    setenv("DISPLAY", fake_display.c_str(), 1);
    char err[256] = "";
    int opened = x11_keys_open(err, sizeof err);
    setenv("DISPLAY", real.c_str(), 1);
    EXPECT_EQ(opened, 0);
    EXPECT_NE(std::string(err).find("lost"), std::string::npos) << err;
    ASSERT_EQ(x11_keys_open(err, sizeof err), 1) << err;
    x11_keys_close();
}

INSTANTIATE_TEST_SUITE_P(Points, X11DisplayLoss, ::testing::ValuesIn(k_losses),
                         [](const auto &info) { return std::string(info.param.name); });

// The connection a loss interrupts is left behind on purpose (freeing a half-built Display is not
// safe): its memory is no leak to report.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libX11.so\nleak:libxcb.so\n";
}
