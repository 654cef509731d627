// The clipboard through a remote desktop session's clipboard: any client of the session bus may
// read every type of the selection and set it, with no surface and no focus.
//
// One session serves the clipboard, made at the first use and kept (what it offers lives only as
// long as it does). Its signals arrive on the bus's dispatch thread: the owner's types when the
// selection changes, and each request for what this session offers, answered from a thread of
// its own so that a reader that never reads holds up nothing. When an owner quits, the compositor
// keeps only its plain text: the types kept for a paste are served here until they are given back
// and for as long as nobody copies anew.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd_io.h"
#include "platform/gdbus/gdbus_bus.h"
#include "platform/gnome/gnome_module_hooks.h"
#include "platform/gnome/gnome_remote_desktop.h"
#include "quavel.h"
#include "util/utf8.h"

namespace {

constexpr int k_read_timeout_ms = 1000;
constexpr int k_write_timeout_ms = 1000;
// How long the compositor may take to announce the session as the owner, and to fetch the text
// it keeps for when the owner quits (it asks as soon as the owner changes).
constexpr int k_owner_wait_ms = 2000;
constexpr int k_keeper_wait_ms = 300;
// How long an application may take to ask for pasted text (the keys go through the shell and its
// input method first: a loaded machine took more than 1.5 s now and then), and how long more
// requests of the same paste are served after the first.
constexpr int k_paste_wait_ms = 4000;
constexpr int k_paste_linger_ms = 100;
// At most this much of the previous clipboard is kept, all types together.
constexpr size_t k_keep_max = 64u << 20;

// The text types, best first.
const char *const k_text_types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                    "STRING", "TEXT"};

using formats = std::vector<std::pair<std::string, std::string>>;

// Shared with the dispatch thread and the writers; allocated once, never freed (a writer or a
// signal may still run at exit).
struct clip_state {
    std::mutex mu;
    std::condition_variable cv;
    rd_session session;
    bool tried = false;
    std::string why;                // why the session could not be had
    std::vector<std::string> types; // the owner's, as last announced
    bool own = false;               // this session owns the selection
    uint64_t generation = 1;
    uint64_t owner_changes = 0;
    std::shared_ptr<const formats> served; // what this session offers while it owns
    uint64_t transfers = 0;                // requests for it answered
};
clip_state &g = *new clip_state;
thread_local bool t_unanswered;

uint64_t now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

std::vector<std::string> mime_types_of(GVariant *options) {
    std::vector<std::string> out;
    GVariant *v = g_variant_lookup_value(options, "mime-types", nullptr);
    if (!v) return out;
    // Announced as a one-member tuple of the list.
    GVariant *list = g_variant_is_of_type(v, G_VARIANT_TYPE("(as)"))
                         ? g_variant_get_child_value(v, 0)
                         : g_variant_ref(v);
    if (g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
        GVariantIter it;
        g_variant_iter_init(&it, list);
        const char *t;
        while (g_variant_iter_next(&it, "&s", &t))
            out.emplace_back(t);
    }
    g_variant_unref(list);
    g_variant_unref(v);
    return out;
}

void on_owner_changed(GDBusConnection *, const char *, const char *, const char *, const char *,
                      GVariant *params, gpointer) {
    GVariant *options = g_variant_get_child_value(params, 0);
    gboolean own = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &own);
    std::vector<std::string> types = mime_types_of(options);
    g_variant_unref(options);
    std::lock_guard<std::mutex> lk(g.mu);
    g.types = std::move(types);
    g.own = own;
    // Only another client's copy is news to a poller: this session's own offers (a paste, the
    // clipboard given back after it) leave the text it saw last.
    if (!own) {
        g.served.reset();
        g.generation++;
    }
    g.owner_changes++;
    g.cv.notify_all();
}

// Answers one request: the bytes of the type asked for, or a failure when this session no longer
// has them.
void answer_transfer(std::string mime, uint32_t serial, std::shared_ptr<const formats> data) {
    const std::string *bytes = nullptr;
    if (data)
        for (const auto &f : *data)
            if (f.first == mime) bytes = &f.second;
    bool ok = false;
    if (bytes) {
        GUnixFDList *fds = nullptr;
        GVariant *r = g.session.clipboard_call("SelectionWrite", g_variant_new("(u)", serial),
                                               "(h)", nullptr, &fds);
        if (r) {
            gint32 handle = -1;
            g_variant_get(r, "(h)", &handle);
            int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
            if (fd >= 0) {
                fd_write_all(fd, *bytes, k_write_timeout_ms);
                close(fd);
                ok = true;
            }
            g_variant_unref(r);
        }
        if (fds) g_object_unref(fds);
    }
    GVariant *r = g.session.clipboard_call("SelectionWriteDone", g_variant_new("(ub)", serial, ok),
                                           nullptr, nullptr);
    if (r) g_variant_unref(r);
    std::lock_guard<std::mutex> lk(g.mu);
    g.transfers++;
    g.cv.notify_all();
}

void on_transfer(GDBusConnection *, const char *, const char *, const char *, const char *,
                 GVariant *params, gpointer) {
    const char *mime = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &mime, &serial);
    std::shared_ptr<const formats> data;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        data = g.served;
    }
    std::thread(answer_transfer, std::string(mime), serial, data).detach();
}

// The clipboard session, made on the first call. Caller holds g.mu.
bool session_live(std::unique_lock<std::mutex> &lk) {
    if (g.session.is_open()) return true;
    if (g.tried) return false;
    g.tried = true;
    std::string why;
    // Not under the lock: the signals it starts take it.
    lk.unlock();
    rd_session s;
    const rd_clipboard_hooks hooks{on_owner_changed, on_transfer};
    bool ok = s.open(&why, &hooks);
    lk.lock();
    if (!ok) {
        g.why = why;
        return false;
    }
    // The session's path moves into the kept one; the local one forgets it so as not to stop it.
    g.session.adopt(s);
    return true;
}

const char *best_type(const std::vector<std::string> &types) {
    for (const char *want : k_text_types)
        for (const std::string &t : types)
            if (t == want) return want;
    return nullptr;
}

// Reads the selection's bytes of one type (more than cap bytes are not read). False when the
// owner sent nothing at all. Caller holds the lock, released meanwhile.
bool read_type(std::unique_lock<std::mutex> &lk, const std::string &type, size_t cap,
               std::string *out) {
    out->clear();
    if (g.own) {
        if (g.served)
            for (const auto &f : *g.served)
                if (f.first == type) {
                    *out = f.second.substr(0, cap + 1);
                    return true;
                }
        return false;
    }
    lk.unlock();
    GUnixFDList *fds = nullptr;
    GVariant *r = nullptr;
    // A session reads one transfer at a time, and the compositor ends the last one a moment
    // after its data has all been sent: a read right after another is refused until then.
    for (uint64_t until = now_ms() + k_read_timeout_ms;;) {
        std::string why;
        r = g.session.clipboard_call("SelectionRead", g_variant_new("(s)", type.c_str()), "(h)",
                                     &why, &fds);
        if (r || why.find("in parallel") == std::string::npos || now_ms() >= until) break;
        usleep(2000);
    }
    int fd = -1;
    if (r) {
        gint32 handle = -1;
        g_variant_get(r, "(h)", &handle);
        fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
        g_variant_unref(r);
    }
    if (fds) g_object_unref(fds);
    bool ended = false;
    if (fd >= 0) {
        ended = fd_read_until(fd, out, cap + 1, k_read_timeout_ms);
        close(fd);
    }
    lk.lock();
    if (fd >= 0 && !ended && out->empty()) t_unanswered = true;
    return ended || !out->empty();
}

// Every type the selection offers, with its bytes; *whole says whether each was had whole.
formats read_all_types(std::unique_lock<std::mutex> &lk, bool *whole) {
    formats all;
    *whole = true;
    std::vector<std::string> types = g.types;
    size_t total = 0;
    for (const std::string &t : types) {
        std::string bytes;
        if (total >= k_keep_max || !read_type(lk, t, k_keep_max - total, &bytes) ||
            bytes.size() > k_keep_max - total) {
            *whole = false;
            continue; // cut data is wrong data: left out
        }
        total += bytes.size();
        all.emplace_back(t, std::move(bytes));
    }
    return all;
}

// Makes this session the owner of data; true once the compositor has said so. Caller holds the
// lock, released meanwhile.
bool offer(std::unique_lock<std::mutex> &lk, formats data) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto &f : data)
        g_variant_builder_add(&list, "s", f.first.c_str());
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_builder_end(&list));
    g.served = std::make_shared<const formats>(std::move(data));
    uint64_t changes = g.owner_changes;
    lk.unlock();
    GVariant *r =
        g.session.clipboard_call("SetSelection", g_variant_new("(a{sv})", &opts), nullptr, nullptr);
    if (r) g_variant_unref(r);
    lk.lock();
    if (!r) return false;
    // Served as soon as set: the owner-changed signal may come after the first request.
    g.cv.wait_for(lk, std::chrono::milliseconds(k_owner_wait_ms),
                  [&] { return g.owner_changes != changes && g.own; });
    return g.own;
}

formats text_formats(const char *text) {
    formats data;
    for (const char *t : k_text_types)
        data.emplace_back(t, text);
    return data;
}

} // namespace

uint64_t gnome_clipboard_generation(void) {
    std::unique_lock<std::mutex> lk(g.mu);
    if (!session_live(lk)) return 0;
    return g.generation;
}

int gnome_clipboard_unanswered(void) {
    return t_unanswered ? 1 : 0;
}

char *gnome_clipboard_text(char *dest, int capacity) {
    t_unanswered = false;
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    std::unique_lock<std::mutex> lk(g.mu);
    if (!session_live(lk)) return nullptr;
    const char *type = best_type(g.types);
    std::string text;
    size_t cap = (size_t)capacity - 1;
    if (!type || !read_type(lk, type, cap, &text)) return nullptr;
    text.resize(utf8_cut_len(text.data(), text.size(), cap));
    // The text cannot hold NUL: what follows one is cut.
    text.resize(strnlen(text.c_str(), text.size()));
    memcpy(dest, text.c_str(), text.size() + 1);
    return dest;
}

int gnome_paste_text(const char *text, int keys, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    if (!text) return TYPE_FAILED;
    std::unique_lock<std::mutex> lk(g.mu);
    if (!session_live(lk)) return TYPE_FAILED;
    // All of the user's clipboard, or no paste: what cannot be given back is not taken.
    bool whole = true;
    bool had_owner = !g.types.empty();
    formats kept;
    if (g.own && g.served)
        kept = *g.served;
    else if (had_owner)
        kept = read_all_types(lk, &whole);
    if (!whole) return TYPE_FAILED;
    uint64_t before_offer = g.transfers;
    if (!offer(lk, text_formats(text))) return TYPE_FAILED;
    // The compositor fetches the text of every new owner at once, to keep it: that request is
    // not the application's.
    g.cv.wait_for(lk, std::chrono::milliseconds(k_keeper_wait_ms),
                  [&] { return g.transfers != before_offer; });
    uint64_t changes = g.owner_changes;
    uint64_t transfers = g.transfers;
    lk.unlock();
    int r = gnome_press_paste_keys(keys);
    lk.lock();
    if (r != TYPE_FAILED) {
        g.cv.wait_for(lk, std::chrono::milliseconds(k_paste_wait_ms),
                      [&] { return g.transfers != transfers; });
        lk.unlock();
        usleep(k_paste_linger_ms * 1000);
        lk.lock();
    }
    bool fetched = g.transfers != transfers;
    // Given back unless someone copied meanwhile: their copy stands. A clipboard that was empty
    // cannot be emptied again through the session (it offers no way to let the selection go):
    // the pasted text stays.
    if (g.owner_changes == changes && g.own && had_owner && !kept.empty())
        offer(lk, std::move(kept));
    if (r == TYPE_FAILED) return TYPE_FAILED;
    return fetched ? 0 : TYPE_FAILED;
}

void gnome_clipboard_stopped(char *warning, size_t warning_size) {
    if (warning_size) warning[0] = '\0';
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.own || !g.served) return;
    for (const auto &f : *g.served)
        if (!best_type({f.first})) {
            snprintf(warning, warning_size,
                     "the clipboard quavel gave back after a paste keeps only its text once the "
                     "worker ends: GNOME keeps no other type of a client that quits");
            return;
        }
}

std::string gnome_clipboard_failure(void) {
    std::lock_guard<std::mutex> lk(g.mu);
    return g.session.is_open() ? "" : g.why;
}

void gnome_with_clipboard_session(void (*fn)(rd_session *, void *), void *data) {
    std::unique_lock<std::mutex> lk(g.mu);
    rd_session *s = g.session.is_open() ? &g.session : nullptr;
    lk.unlock();
    // The kept session is never stopped while the process runs: its path stays valid.
    fn(s, data);
}
