// The X11 test fixture: private Xvfb, recording client, selection owner, XTest keys.
#include "x11_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/engine.h"
#include "platform/platform_ops.h"
#include "quavel.h"
#include "support/monotonic_clock.h"

namespace {

void pause_ms(int ms) {
    usleep((useconds_t)ms * 1000u);
}

// Opened by test_display() on first use and shared by the helpers below that press keys or
// question the server; the selection owner's thread opens a connection of its own instead.
Display *g_test_dpy = nullptr;

} // namespace

// Lets Xvfb pick a free display number and learns it through a pipe, then exports it in DISPLAY,
// which XOpenDisplay(nullptr) and later child programs read. On failure the child is stopped and
// why is set.
bool xvfb_start(xvfb_server *x, std::string *why) {
    if (!have_program("Xvfb")) {
        *why = "Xvfb is not installed (scripts/setup installs it)";
        return false;
    }
    // Xvfb writes the display number it chose on the write end, which it inherits by number.
    int fds[2];
    // Both ends start close-on-exec, and the flag is then cleared on the write end alone, so that
    // Xvfb inherits that one and not the read end.
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, 0) != 0) {
        *why = "pipe failed";
        return false;
    }
    child_options o;
    o.out = o.err = child_io::null;
    child_process read_end; // its out is the pipe's read end, for child_read_line
    read_end.out = fds[0];
    std::string line;
    bool ok = child_start(&x->proc,
                          {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                           "640x480x24", "-nolisten", "tcp", "-noreset"},
                          o);
    // The parent's copy has to go before the read: while it is open, the pipe gives no end of file
    // even if Xvfb dies without writing a number.
    close(fds[1]);
    ok = ok && child_read_line(&read_end, &line, 20000) && !line.empty();
    close(fds[0]);
    if (!ok) {
        child_stop(&x->proc);
        *why = "Xvfb did not start";
        return false;
    }
    x->display = ":" + line;
    setenv("DISPLAY", x->display.c_str(), 1);
    return true;
}

void xvfb_stop(xvfb_server *x) {
    child_stop(&x->proc);
}

void x11_bench_start(x11_bench *b) {
    // Has to come before any other Xlib call in the program, because selection owners use Xlib
    // from threads of their own.
    XInitThreads();
    std::string why;
    if (!xvfb_start(&b->server, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        exit(1);
    }
    char tmpl[] = "/tmp/qv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        // exit() does not go through x11_bench_stop(), so the server is stopped by hand here.
        xvfb_stop(&b->server);
        exit(1);
    }
    b->dir = tmpl;
}

void x11_bench_stop(x11_bench *b) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the server below is still
    // stopped.
    std::filesystem::remove_all(b->dir, ec);
    if (ec) fprintf(stderr, "could not remove %s: %s\n", b->dir.c_str(), ec.message().c_str());
    xvfb_stop(&b->server);
}

// Starts the recording client and waits for its line "ready " followed by its window id in
// hexadecimal. Flags are passed on up to the first null one. On false the child has been stopped
// and window and out_path are unchanged.
bool client_start(x11_client *c, const std::string &out_path, const char *flag1, const char *flag2,
                  const char *flag3) {
    std::vector<std::string> argv{QV_X11_CLIENT, out_path};
    for (const char *f : {flag1, flag2, flag3}) {
        if (!f) break;
        argv.push_back(f);
    }
    child_options o;
    o.out = child_io::pipe;
    std::string line;
    bool ok = child_start(&c->proc, argv, o) && child_read_line(&c->proc, &line, 10000) &&
              line.rfind("ready ", 0) == 0;
    if (!ok) {
        child_stop(&c->proc);
        return false;
    }
    // Its stdout is not read again.
    close(c->proc.out);
    c->proc.out = -1;
    // Skips the six characters of "ready ": "ready 200001" gives window 0x200001.
    c->window = strtoul(line.c_str() + 6, nullptr, 16);
    c->out_path = out_path;
    return true;
}

void client_stop(x11_client *c) {
    child_stop(&c->proc);
}

// Reads the whole file afresh on each call; a file that does not exist yet reads as an empty text.
std::string client_text(const x11_client *c) {
    std::ifstream f(c->out_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns as soon as at least this many bytes are there, with any surplus included. After ten
// seconds it returns whatever has arrived, so the caller's comparison fails showing the partial
// text.
std::string client_wait(const x11_client *c, size_t bytes) {
    std::string s;
    for (uint64_t until = now_ms() + 10000; now_ms() < until; pause_ms(5)) {
        s = client_text(c);
        if (s.size() >= bytes) break;
    }
    return s;
}

// For callers that know how the text ends but not its length; on a timeout it too returns what is
// there.
std::string client_wait_suffix(const x11_client *c, const std::string &suffix) {
    std::string s;
    for (uint64_t until = now_ms() + 10000; now_ms() < until; pause_ms(5)) {
        s = client_text(c);
        if (s.size() >= suffix.size() &&
            s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
            break;
    }
    return s;
}

// Replays received bytes as an editor would, a backspace removing a whole UTF-8 character. For
// 'a', c3 a9 (é), '\b', 'b' it drops a9 as a continuation byte, then the lead byte c3, and returns
// "ab". A backspace on an empty text does nothing.
std::string as_edited(const std::string &received) {
    std::string doc;
    for (char c : received) {
        if (c == '\b') {
            while (!doc.empty() && ((unsigned char)doc.back() & 0xc0) == 0x80)
                doc.pop_back();
            if (!doc.empty()) doc.pop_back();
        } else {
            doc += c;
        }
    }
    return doc;
}

// ---- Selection owner -------------------------------------------------------------------------

namespace {

// Both the size above which a text goes by INCR and the size of each piece: 1 MiB takes 16 pieces
// and an empty one.
const size_t k_chunk = 64 * 1024;

// The one INCR transfer in progress; a requestor of 0 means there is none. A new INCR request
// overwrites it, so two requestors cannot be served at once.
struct incr_transfer {
    Window requestor = 0;
    Atom prop = None, type = None;
    size_t offset = 0;
    // The empty piece that ends the transfer has been written; the requestor's next delete clears
    // the whole record.
    bool final_sent = false;
    bool deleted = false; // the requestor took the last chunk; the next one is due
    uint64_t due_ms = 0;
};

// The wait before each one-byte piece in drip mode: 200 bytes at 600 ms come to 120 seconds.
const uint64_t k_drip_ms = 600;

// Thread body of the selection owner. Each round drains the events, writes an INCR piece if one is
// due, then sleeps until the server sends something or 10 ms pass, which is how soon it sees stop.
// Closing the connection at the end destroys the window and with it gives up the selection.
void owner_run(selection_owner *o) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom targets = XInternAtom(dpy, "TARGETS", False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    XSync(dpy, False);
    o->ready = XGetSelectionOwner(dpy, clipboard) == win;
    incr_transfer t;
    while (!o->stop) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest) {
                // Counts every request, those for TARGETS and those left unanswered included;
                // tests compare the count to see whether the backend asked again.
                o->requests++;
                if (o->mode == owner_mode::silent) continue;
                XSelectionRequestEvent *r = &ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = r->requestor;
                reply.selection = r->selection;
                reply.target = r->target;
                reply.time = r->time;
                // Old-style requestors may name no property; the ICCCM convention is then to use
                // the target atom as the property.
                reply.property = r->property == None ? r->target : r->property;
                bool text = r->target == XA_STRING ||
                            (r->target == utf8 && o->mode != owner_mode::string_only);
                if (r->target == targets) {
                    Atom list[3] = {targets, XA_STRING, utf8};
                    // UTF8_STRING stands last in the list so that string_only mode can drop it by
                    // shortening the count.
                    int n = o->mode != owner_mode::string_only ? 3 : 2;
                    XChangeProperty(dpy, r->requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                                    (unsigned char *)list, n);
                } else if (text && (o->data.size() > k_chunk || o->mode == owner_mode::drip)) {
                    // Selected before the INCR property is written, since the requestor's delete
                    // of that property is what asks for the first piece and must not be missed.
                    XSelectInput(dpy, r->requestor, PropertyChangeMask);
                    // Xlib takes format 32 data as an array of long, even where a long has 64
                    // bits.
                    long size = (long)o->data.size();
                    XChangeProperty(dpy, r->requestor, reply.property, incr, 32, PropModeReplace,
                                    (unsigned char *)&size, 1);
                    t = incr_transfer{r->requestor, reply.property, r->target, 0, false};
                } else if (text) {
                    XChangeProperty(dpy, r->requestor, reply.property, r->target, 8,
                                    PropModeReplace, (const unsigned char *)o->data.data(),
                                    (int)o->data.size());
                } else {
                    // A notify event without a property tells the requestor that the conversion
                    // was refused.
                    reply.property = None;
                }
                // Sent after the property is written: requests on one connection run in order, so
                // the data is in place when the requestor hears of it.
                XSendEvent(dpy, r->requestor, False, 0, (XEvent *)&reply);
            } else if (ev.type == PropertyNotify && t.requestor &&
                       ev.xproperty.window == t.requestor && ev.xproperty.atom == t.prop &&
                       ev.xproperty.state == PropertyDelete) {
                if (t.final_sent) {
                    t = incr_transfer{};
                    continue;
                }
                // Only marks the next piece as due; it is written after the event loop, so a
                // drip's delay does not hold up other events.
                t.deleted = true;
                t.due_ms = now_ms() + (o->mode == owner_mode::drip ? k_drip_ms : 0);
            } else if (ev.type == SelectionClear && o->mode == owner_mode::retake) {
                // Takes the selection back at once from whichever client has just claimed it.
                XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
            }
        }
        if (t.requestor && t.deleted && now_ms() >= t.due_ms) {
            size_t chunk = o->mode == owner_mode::drip ? 1 : k_chunk;
            // At the end of the data n is 0, and the empty property written then ends the
            // transfer. 200000 bytes go as three pieces of 65536, one of 3392 and the empty one.
            size_t n = std::min(chunk, o->data.size() - t.offset);
            XChangeProperty(dpy, t.requestor, t.prop, t.type, 8, PropModeReplace,
                            (const unsigned char *)o->data.data() + t.offset, (int)n);
            t.offset += n;
            t.deleted = false;
            if (n == 0) t.final_sent = true;
        }
        // poll() knows nothing of Xlib's output buffer, so replies still in it must be sent before
        // sleeping.
        XFlush(dpy);
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 10);
    }
    XCloseDisplay(dpy);
}

} // namespace

// Data and mode are set before the thread starts, as it reads them without a lock. A previous
// thread must have been joined by owner_stop(), for assigning over a running std::thread ends the
// program. Waits about two seconds at most; ready stays false if the selection was not obtained.
void owner_start(selection_owner *o, const std::string &data, owner_mode mode) {
    o->data = data;
    o->mode = mode;
    o->stop = false;
    o->ready = false;
    o->thread = std::thread(owner_run, o);
    for (int i = 0; i < 1000 && !o->ready; i++)
        pause_ms(2);
}

void owner_stop(selection_owner *o) {
    o->stop = true;
    if (!o->thread.joinable()) return;
    o->thread.join();
    // The server notices the closed connection on its own time; wait until it has.
    Display *d = test_display();
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    for (int i = 0; i < 1000 && XGetSelectionOwner(d, clipboard) != None; i++)
        pause_ms(2);
}

// ---- Keys ------------------------------------------------------------------------------------

Display *test_display(void) {
    // DISPLAY must already name the test server, as the first successful open fixes the connection
    // for the rest of the process.
    if (!g_test_dpy) g_test_dpy = XOpenDisplay(nullptr);
    return g_test_dpy;
}

void hold_keycode(int kc, bool down) {
    Display *d = test_display();
    XTestFakeKeyEvent(d, (unsigned)kc, down, CurrentTime);
    // The round trip makes sure that the server has handled the key before the caller goes on,
    // perhaps to look at another connection.
    XSync(d, False);
}

void hold_key(KeySym ks, bool down) {
    // Presses only the key that carries the keysym, without the modifiers its level may need: XK_E
    // and XK_e press the same key.
    hold_keycode(XKeysymToKeycode(test_display(), ks), down);
}

namespace {

// The server's own keyboard, opened on the tests' connection; NULL when it has none.
XDevice *server_keyboard(void) {
    // The outcome is kept even when no keyboard was found, so the server is searched only once.
    static XDevice *dev = nullptr;
    static bool looked = false;
    if (looked) return dev;
    looked = true;
    Display *d = test_display();
    int major = 2, minor = 0, n = 0;
    if (XIQueryVersion(d, &major, &minor) != Success) return nullptr;
    XIDeviceInfo *info = XIQueryDevice(d, XIAllDevices, &n);
    // The XTEST slave is left out because hold_keycode()'s events already come from it; this
    // device stands for a physical keyboard.
    for (int i = 0; info && i < n && !dev; i++)
        if (info[i].use == XISlaveKeyboard && !strstr(info[i].name, "XTEST"))
            dev = XOpenDevice(d, (XID)info[i].deviceid);
    if (info) XIFreeDeviceInfo(info);
    return dev;
}

} // namespace

bool have_keyboard(void) {
    return server_keyboard() != nullptr;
}

// Call only when have_keyboard() is true: the device is passed on without a check.
void keyboard_key(int kc, bool down) {
    Display *d = test_display();
    XTestFakeDeviceKeyEvent(d, server_keyboard(), (unsigned)kc, down, nullptr, 0, CurrentTime);
    XSync(d, False);
}

void keyboard_type(const std::string &text, int delay_ms) {
    Display *d = test_display();
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char ch : text) {
        // Printable ASCII characters have keysyms equal to their codes, so the text must be ASCII;
        // a line feed is typed as Return.
        KeySym ks = ch == ' ' ? XK_space : ch == '\n' ? XK_Return : (KeySym)(unsigned char)ch;
        KeyCode kc = XKeysymToKeycode(d, ks);
        // The key's second level when that is where the character is (capitals, punctuation).
        bool shifted = XkbKeycodeToKeysym(d, kc, 0, 0) != ks;
        // 'A' is 0x41 while its key's first level is 'a', 0x61, so Shift goes down before the key
        // and up after it.
        if (shifted) keyboard_key(shift, true);
        keyboard_key(kc, true);
        keyboard_key(kc, false);
        if (shifted) keyboard_key(shift, false);
        if (delay_ms) pause_ms(delay_ms);
    }
}

// ---- Fixture ---------------------------------------------------------------------------------

long long engine_expanded(void) {
    QV_LOCKED;
    return (long long)E.expanded;
}

xvfb_server X11Test::server_;
std::string X11Test::skip_reason_;

// One server for the whole program, since the backend keeps its connection for the process.
void X11Test::SetUpTestSuite() {
    // gtest calls this once for each suite built on X11Test; after the first call the rest return
    // at once.
    static bool started = false;
    if (started) return;
    started = true;
    // The tests use Xlib from several threads (the selection owner has its own).
    XInitThreads();
    if (!xvfb_start(&server_, &skip_reason_) && skip_reason_.empty())
        skip_reason_ = "Xvfb did not start";
    atexit([] { xvfb_stop(&server_); });
}

// Empty because later suites still use the server; the atexit handler stops it.
void X11Test::TearDownTestSuite() {}

void X11Test::SetUp() {
    // The skip leaves only this function, so a derived SetUp() has to test IsSkipped() before
    // going on. TearDown() still runs, with dir_ empty.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    char tmpl[] = "/tmp/qv-x11-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char err[256] = "";
    ASSERT_EQ(platform_select("x11", err, sizeof err), 1) << err;
}

void X11Test::TearDown() {
    // The client writes its file inside dir_, so it is stopped before the directory is removed.
    client_stop(&client_);
    platform_install(platform_inert_ops());
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (ec) ADD_FAILURE() << "could not remove " << dir_ << ": " << ec.message();
    }
}

void X11Test::start_client(const char *flag1, const char *flag2, const char *flag3) {
    client_stop(&client_);
    ASSERT_TRUE(client_start(&client_, dir_ + "/received.txt", flag1, flag2, flag3))
        << "the recording client did not start";
}

// ---- xclip and xterm -------------------------------------------------------------------------

namespace {

Window owner_now(const char *selection) {
    Display *d = test_display();
    return XGetSelectionOwner(
        d, strcmp(selection, "primary") == 0 ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False));
}

} // namespace

bool xclip_set(xclip_owner *o, const std::string &data, const char *target, const char *selection) {
    if (!have_program("xclip")) return false;
    // Remembered so that the wait below does not take a previous owner, still holding the
    // selection, for xclip.
    Window before = owner_now(selection);
    child_options opts;
    opts.in = child_io::pipe;
    opts.out = opts.err = child_io::null;
    if (!child_start(&o->proc,
                     {"xclip", "-quiet", "-selection", selection, "-t",
                      target ? target : "UTF8_STRING", "-i"},
                     opts))
        return false;
    bool ok = write(o->proc.in, data.data(), data.size()) == (ssize_t)data.size();
    // xclip reads its input to the end before it takes the selection, so the pipe must be closed
    // before the wait.
    close(o->proc.in);
    o->proc.in = -1;
    for (int i = 0; ok && i < 1000; i++) {
        Window now = owner_now(selection);
        if (now != None && now != before) return true;
        pause_ms(5);
    }
    xclip_stop(o);
    return false;
}

void xclip_stop(xclip_owner *o) {
    child_stop(&o->proc);
}

bool xclip_get(std::string *out, const char *target, const char *selection) {
    child_options o;
    o.in = o.err = child_io::null;
    return child_run(
               {"xclip", "-o", "-selection", selection, "-t", target ? target : "UTF8_STRING"}, o,
               out, 10000) == 0;
}

std::string xclip_targets(void) {
    std::string out;
    return xclip_get(&out, "TARGETS") ? out : std::string();
}

// Runs cat in an xterm with line buffering and echo turned off, so each typed byte goes straight
// to out_path, which the shell receives as $0. The window is then found by its class and given the
// focus.
bool xterm_start(xterm_proc *t, const std::string &out_path, std::string *why) {
    if (!have_program("xterm")) {
        *why = "xterm is not installed (scripts/setup installs it)";
        return false;
    }
    // The file's existence is the sign that cat is running, so one left from an earlier run must
    // go first.
    unlink(out_path.c_str());
    child_options o;
    o.out = o.err = child_io::null;
    o.env = {"LC_ALL=C.UTF-8"};
    // As shipped: no resources of ours (its UTF-8 mode comes from the locale).
    if (!child_start(&t->proc,
                     {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > \"$0\"", out_path},
                     o)) {
        *why = "xterm could not be started";
        return false;
    }
    t->out_path = out_path;
    // Ready once cat has its file and xterm its window.
    Display *d = test_display();
    for (int i = 0; i < 2000 && !t->window; i++) {
        pause_ms(5);
        if (access(out_path.c_str(), F_OK) != 0) continue;
        Window root_ret, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) continue;
        for (unsigned k = 0; k < n && !t->window; k++) {
            XClassHint hint{};
            // Windows without a WM_CLASS property fail here and are passed over; on success both
            // strings belong to the caller and need XFree.
            if (!XGetClassHint(d, kids[k], &hint)) continue;
            if (hint.res_class && strcmp(hint.res_class, "XTerm") == 0) t->window = kids[k];
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (kids) XFree(kids);
    }
    if (!t->window) {
        xterm_stop(t);
        *why = "xterm did not start";
        return false;
    }
    XWindowAttributes wa;
    // Focusing a window that is not viewable is a BadMatch error, which Xlib's default handler
    // answers by ending the process.
    for (int i = 0; i < 400; i++) {
        if (XGetWindowAttributes(d, t->window, &wa) && wa.map_state == IsViewable) break;
        pause_ms(5);
    }
    XSetInputFocus(d, t->window, RevertToParent, CurrentTime);
    XSync(d, False);
    return true;
}

void xterm_stop(xterm_proc *t) {
    child_stop(&t->proc);
    // The search loop in xterm_start() runs only while window is 0, so the struct can be used
    // again.
    t->window = 0;
}

namespace {
// A JSON string of s: the test texts need only their quotes, backslashes and line feeds escaped.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s)
        out += c == '\n'               ? std::string("\\n")
               : c == '"' || c == '\\' ? std::string("\\") + c
                                       : std::string(1, c);
    return out + "\"";
}
} // namespace

void engine_with_snippet(const std::string &dir, const std::string &trigger,
                         const std::string &text) {
    // A failed ASSERT here returns from this helper alone; the calling test goes on unless it
    // checks for a fatal failure.
    std::string cfg =
        "{\"backend\":\"x11\",\"store\":" + json_string(dir + "/s.json") + ",\"poll_ms\":20}";
    ASSERT_EQ(qv_configure(cfg.c_str()), 1) << qv_last_error();
    std::string snippet =
        "{\"trigger\":" + json_string(trigger) + ",\"text\":" + json_string(text) + "}";
    ASSERT_EQ(qv_snippet_add(snippet.c_str()), 1) << qv_last_error();
}

bool core_keymap_has(KeySym ks) {
    Display *d = test_display();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    // Fetches the mapping from the server each time, so changes made through the backend's
    // connection are seen; per is the number of keysyms for each keycode.
    KeySym *syms = XGetKeyboardMapping(d, (KeyCode)min, max - min + 1, &per);
    bool found = false;
    for (int i = 0; syms && i < (max - min + 1) * per; i++)
        found = found || syms[i] == ks;
    if (syms) XFree(syms);
    return found;
}
