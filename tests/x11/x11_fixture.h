// Shared pieces of the X11 end-to-end tests: a private Xvfb, the recording client, a selection
// owner of the tests' own, and keys held through XTest.
#pragma once

// gtest before Xlib: Xlib's macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/child_process.h"

// Xvfb on a free display number (chosen by Xvfb itself through -displayfd).
struct xvfb_server {
    child_process proc;
    std::string display; // ":N"
};
// Starts it and points DISPLAY at it; false with the reason (no Xvfb installed, ...).
bool xvfb_start(xvfb_server *x, std::string *why);
void xvfb_stop(xvfb_server *x);

// A benchmark program's private Xvfb and scratch directory under /tmp.
struct x11_bench {
    xvfb_server server;
    std::string dir;
};
// Starts both (Xlib set up for threads first); says why not on stderr and ends the program when
// Xvfb does not start.
void x11_bench_start(x11_bench *b);
// Removes the directory and stops Xvfb.
void x11_bench_stop(x11_bench *b);

// The recording client (qv_x11_client).
struct x11_client {
    child_process proc;
    Window window = 0;
    std::string out_path;
};
bool client_start(x11_client *c, const std::string &out_path, const char *flag1 = nullptr,
                  const char *flag2 = nullptr, const char *flag3 = nullptr);
void client_stop(x11_client *c);
// What the client has received so far.
std::string client_text(const x11_client *c);
// Waits until the client has received at least bytes bytes (or the wait gives up) and returns
// what it has.
std::string client_wait(const x11_client *c, size_t bytes);
// Waits until the received text ends with suffix (or the wait gives up) and returns it.
std::string client_wait_suffix(const x11_client *c, const std::string &suffix);
// The text a document would hold after these keys: a BackSpace (0x08) takes the character before.
std::string as_edited(const std::string &received);

// A CLIPBOARD owner on its own connection and thread.
enum class owner_mode {
    utf8,        // offers UTF8_STRING and STRING (the same bytes)
    string_only, // refuses UTF8_STRING; offers the bytes as STRING (Latin-1)
    silent,      // never answers
    drip,        // sends its text by INCR one byte at a time, 600 ms apart, as a slow owner does
    retake,      // takes CLIPBOARD back each time another client takes it
};
struct selection_owner {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::string data;
    owner_mode mode = owner_mode::utf8;
    std::atomic<int> requests{0};
};
// Takes CLIPBOARD with data and serves it (large data by INCR) until owner_stop.
void owner_start(selection_owner *o, const std::string &data, owner_mode mode = owner_mode::utf8);
void owner_stop(selection_owner *o);

// xclip as the user's own clipboard (or primary selection): it serves data as target (UTF8_STRING
// when NULL) in the foreground until another client takes the selection, and is ended by its pid.
struct xclip_owner {
    child_process proc;
};
// Starts it and waits until it owns selection ("clipboard" or "primary"); false when xclip is
// missing or did not take it.
bool xclip_set(xclip_owner *o, const std::string &data, const char *target = nullptr,
               const char *selection = "clipboard");
void xclip_stop(xclip_owner *o);
// What selection gives for target (UTF8_STRING when NULL), read by `xclip -o` within 10 s; false
// when xclip gave nothing or did not end in time.
bool xclip_get(std::string *out, const char *target = nullptr, const char *selection = "clipboard");
// The names of the targets the CLIPBOARD's owner offers, as `xclip -o -t TARGETS` lists them.
std::string xclip_targets(void);

// xterm as shipped (its own key bindings: Shift+Insert pastes the primary selection, nothing pastes
// the clipboard) running `cat > OUT_PATH` with the line discipline out of the way (no line limit,
// no echo), and the input focus.
struct xterm_proc {
    child_process proc;
    Window window = 0;
    std::string out_path;
};
bool xterm_start(xterm_proc *t, const std::string &out_path, std::string *why);
void xterm_stop(xterm_proc *t);

// The tests' own connection (XTest keys, keymap checks); opened on first use.
Display *test_display(void);
// Whether the core keyboard's mapping has ks on some key (asked of the server).
bool core_keymap_has(KeySym ks);
// Presses or releases the key carrying keysym (its first keycode) through XTest.
void hold_key(KeySym ks, bool down);
void hold_keycode(int kc, bool down);
// The server's own keyboard (Xvfb's) typed on as a user types on a physical keyboard: its keys come
// from that device, not through XTest's. have_keyboard: whether the server has one. keyboard_type
// takes printable ASCII and newlines the us layout reaches, with Shift where they need it.
bool have_keyboard(void);
void keyboard_key(int kc, bool down);
void keyboard_type(const std::string &text, int delay_ms);

// The worker's count of expansions, read under the engine lock (the worker writes it).
long long engine_expanded(void);

// Base of the X11 tests: one Xvfb per test program, the backend selected on it, a recording
// client per case. Cases are skipped when Xvfb is not installed.
// The engine on the x11 backend with its store in dir, polling every 20 ms, and one snippet:
// where the paste and hand-off cases start. A refusal is a failure of the calling case.
void engine_with_snippet(const std::string &dir, const std::string &trigger,
                         const std::string &text);

class X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A fresh recording client with the focus.
    void start_client(const char *flag1 = nullptr, const char *flag2 = nullptr,
                      const char *flag3 = nullptr);

    x11_client client_;
    std::string dir_;
    static xvfb_server server_;
    static std::string skip_reason_;
};
