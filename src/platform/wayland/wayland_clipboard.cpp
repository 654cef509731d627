// The clipboard through wlr data control: any client may read the selection and set it, without
// a surface or keyboard focus.
//
// Offers are announced (data_offer, then their MIME types) before the selection event names one;
// the current selection's offer is kept until the next, and a count of selection events tells the
// worker when the text may have changed. Reading asks the owner to write into a pipe; the pipe is
// read without the connection mutex, so the event thread keeps serving (our own offer included).
// The paste path keeps every type of the clipboard before its offer and offers them all again.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "platform/fd_io.h"
#include "platform/wayland/wayland_conn.h"
#include "platform/wayland/wayland_module_hooks.h"
#include "quavel.h"
#include "util/utf8.h"

namespace {

constexpr int k_read_timeout_ms = 1000;
constexpr int k_write_timeout_ms = 1000;
// How long an application may take to ask for pasted text, and how long more requests of the same
// paste are served after the first.
constexpr int k_paste_wait_ms = 1500;
constexpr int k_paste_linger_ms = 100;

// The text types, best first.
const char *const k_text_types[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                    "STRING", "TEXT"};

zwlr_data_control_device_v1 *g_device;
// State shared with the event thread lives until the process ends (never destroyed at exit, when
// that thread may still be dispatching): allocated once, never freed.
auto &g_offers =
    *new std::map<zwlr_data_control_offer_v1 *, std::vector<std::string>>; // with types
zwlr_data_control_offer_v1 *g_selection;
uint64_t g_generation = 1;
// The calling thread's last text read got nothing from the owner before the time-out.
thread_local bool t_unanswered;

// What this client offers, each type with its bytes: one source at a time (an older one is
// cancelled by the newer).
using formats = std::vector<std::pair<std::string, std::string>>;
struct own_source {
    zwlr_data_control_source_v1 *source;
    formats data;
};
auto &g_sources = *new std::map<zwlr_data_control_source_v1 *, std::unique_ptr<own_source>>;
// The clipboard before the paste path's first offer, every type it offered, kept until it is
// given back; empty: there was no selection.
bool g_kept_valid;
formats &g_kept = *new formats;
// At most this much of the previous clipboard is kept, all types together; the rest is left out.
constexpr size_t k_keep_max = 64u << 20;

void drop_offer(zwlr_data_control_offer_v1 *o) {
    if (!o) return;
    g_offers.erase(o);
    zwlr_data_control_offer_v1_destroy(o);
}

void on_offer_type(void *, zwlr_data_control_offer_v1 *o, const char *mime) {
    auto it = g_offers.find(o);
    if (it != g_offers.end()) it->second.push_back(mime);
}

const zwlr_data_control_offer_v1_listener k_offer = {
    .offer = on_offer_type,
};

void on_data_offer(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *o) {
    g_offers[o];
    zwlr_data_control_offer_v1_add_listener(o, &k_offer, nullptr);
}

void on_selection(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *o) {
    if (g_selection != o) drop_offer(g_selection);
    g_selection = o;
    g_generation++;
}

void on_primary(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *o) {
    // Only the clipboard is read; the primary selection's offers are let go at once.
    if (o != g_selection) drop_offer(o);
}

void on_finished(void *, zwlr_data_control_device_v1 *d) {
    drop_offer(g_selection);
    g_selection = nullptr;
    zwlr_data_control_device_v1_destroy(d);
    g_device = nullptr;
    g_generation++;
}

const zwlr_data_control_device_v1_listener k_device = {
    .data_offer = on_data_offer,
    .selection = on_selection,
    .finished = on_finished,
    .primary_selection = on_primary,
};

// Requests for this client's offers answered so far: an application pasting fetches one.
uint64_t g_sends;

void on_send(void *data, zwlr_data_control_source_v1 *, const char *mime, int32_t fd) {
    for (const auto &[type, bytes] : static_cast<own_source *>(data)->data) {
        if (type == mime) {
            fd_write_all(fd, bytes, k_write_timeout_ms);
            break;
        }
    }
    close(fd);
    g_sends++;
    wayland_cv().notify_all();
}

void on_cancelled(void *, zwlr_data_control_source_v1 *s) {
    g_sources.erase(s);
    zwlr_data_control_source_v1_destroy(s);
}

const zwlr_data_control_source_v1_listener k_source = {
    .send = on_send,
    .cancelled = on_cancelled,
};

const char *best_type(const std::vector<std::string> &types) {
    for (const char *want : k_text_types)
        for (const std::string &t : types)
            if (t == want) return want;
    return nullptr;
}

// Reads the selection's bytes of one type (more than cap bytes are not read). False when the
// owner sent nothing at all, or there is no selection.
bool read_type(std::unique_lock<std::mutex> &lk, const char *type, size_t cap, std::string *out) {
    out->clear();
    wayland_conn *c = wayland_conn_live();
    if (!c || !g_selection) return false;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    zwlr_data_control_offer_v1_receive(g_selection, type, p[1]);
    close(p[1]);
    if (!wayland_flush(c)) {
        close(p[0]);
        return false;
    }
    lk.unlock();
    bool ended = fd_read_until(p[0], out, cap, k_read_timeout_ms);
    close(p[0]);
    lk.lock();
    if (!ended && out->empty()) t_unanswered = true;
    return ended || !out->empty();
}

// Reads the selection's text (at most cap bytes, whole characters). False when there is no text
// to read.
bool read_selection(std::unique_lock<std::mutex> &lk, size_t cap, std::string *out) {
    out->clear();
    auto it = g_selection ? g_offers.find(g_selection) : g_offers.end();
    const char *type = it == g_offers.end() ? nullptr : best_type(it->second);
    if (!type || !read_type(lk, type, cap, out)) return false;
    out->resize(utf8_cut_len(out->data(), out->size(), cap));
    // The text cannot hold NUL: what follows one is cut.
    out->resize(strnlen(out->c_str(), out->size()));
    return true;
}

// Every type the selection offers, with its bytes, as far as k_keep_max allows; *whole (when not
// NULL) says whether every type was had whole.
formats read_all_types(std::unique_lock<std::mutex> &lk, bool *whole = nullptr) {
    formats all;
    if (whole) *whole = true;
    auto it = g_selection ? g_offers.find(g_selection) : g_offers.end();
    if (it == g_offers.end()) return all;
    std::vector<std::string> types = it->second; // the offer may go while the lock is let go
    size_t total = 0;
    for (const std::string &t : types) {
        std::string bytes;
        if (total >= k_keep_max || !read_type(lk, t.c_str(), k_keep_max - total, &bytes) ||
            bytes.size() > k_keep_max - total) {
            if (whole) *whole = false;
            continue; // cut data is wrong data: left out
        }
        total += bytes.size();
        all.emplace_back(t, std::move(bytes));
    }
    return all;
}

bool offer(wayland_conn *c, formats data) {
    if (!g_device) return false;
    auto own = std::make_unique<own_source>();
    own->source = zwlr_data_control_manager_v1_create_data_source(c->dc_manager);
    own->data = std::move(data);
    zwlr_data_control_source_v1_add_listener(own->source, &k_source, own.get());
    for (const auto &f : own->data)
        zwlr_data_control_source_v1_offer(own->source, f.first.c_str());
    zwlr_data_control_device_v1_set_selection(g_device, own->source);
    g_sources[own->source] = std::move(own);
    return wayland_flush(c);
}

} // namespace

void wayland_clipboard_attach(wayland_conn *c) {
    g_device = zwlr_data_control_manager_v1_get_data_device(c->dc_manager, c->seat);
    zwlr_data_control_device_v1_add_listener(g_device, &k_device, nullptr);
}

uint64_t wayland_clipboard_generation(void) {
    std::lock_guard<std::mutex> g(wayland_mutex());
    return g_generation;
}

int wayland_clipboard_unanswered(void) {
    return t_unanswered ? 1 : 0;
}

char *wayland_clipboard_text(char *dest, int capacity) {
    t_unanswered = false;
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    std::unique_lock<std::mutex> lk(wayland_mutex());
    std::string text;
    if (!read_selection(lk, (size_t)capacity - 1, &text)) return nullptr;
    memcpy(dest, text.c_str(), text.size() + 1);
    return dest;
}

int wayland_clipboard_offer(const char *text) {
    std::unique_lock<std::mutex> lk(wayland_mutex());
    if (!wayland_conn_live() || !text) return 0;
    if (!g_kept_valid) {
        // The selection as the compositor has it now (see wayland_paste_text).
        if (!wayland_sync(wayland_conn_live(), lk, 2000)) return 0;
        g_kept = read_all_types(lk);
        g_kept_valid = true;
    }
    wayland_conn *c = wayland_conn_live();
    formats data;
    for (const char *t : k_text_types)
        data.emplace_back(t, text);
    if (!c || !offer(c, std::move(data))) return 0;
    // Set once the compositor has made it the selection, so a paste that follows gets it.
    return wayland_sync(c, lk, 2000) ? 1 : 0;
}

int wayland_clipboard_set(const char *text, char *err, size_t err_size) {
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    if (!c || !g_device || !text) {
        snprintf(err, err_size, "cannot set the clipboard: %s",
                 !c ? "the compositor connection is gone" : "the seat has no data control device");
        return 0;
    }
    formats data;
    for (const char *t : k_text_types)
        data.emplace_back(t, text);
    // Set once the compositor has made it the selection: a reader right after gets it.
    if (!offer(c, std::move(data)) || !wayland_sync(c, lk, 2000)) {
        snprintf(err, err_size, "cannot set the clipboard: the compositor did not answer");
        return 0;
    }
    return 1;
}

int wayland_clipboard_give_back(void) {
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    if (!c || !g_kept_valid) return c ? 1 : 0;
    g_kept_valid = false;
    bool ok;
    if (g_kept.empty()) {
        ok = g_device != nullptr;
        if (ok) zwlr_data_control_device_v1_set_selection(g_device, nullptr);
        ok = ok && wayland_flush(c);
    } else {
        ok = offer(c, std::move(g_kept));
    }
    formats().swap(g_kept);
    return ok && wayland_sync(c, lk, 2000) ? 1 : 0;
}

int wayland_clipboard_served(void) {
    std::lock_guard<std::mutex> g(wayland_mutex());
    // A source stays until the compositor cancels it for a newer selection, anybody's.
    return wayland_conn_live() && !g_sources.empty() ? 1 : 0;
}

int wayland_paste_text(const char *text, int keys, int dry_run) {
    if (dry_run) return TYPE_SKIPPED;
    std::unique_lock<std::mutex> lk(wayland_mutex());
    wayland_conn *c = wayland_conn_live();
    if (!c || !text || !g_device) return TYPE_FAILED;
    // The selection as the compositor has it now: a copy made just before may not have reached
    // this connection yet, and the clipboard given back would be the one before it (or none).
    if (!wayland_sync(c, lk, 2000)) return TYPE_FAILED;
    // All of the user's clipboard, or no paste: what cannot be given back is not taken.
    bool whole;
    formats kept = read_all_types(lk, &whole);
    c = wayland_conn_live();
    if (!whole || !c) return TYPE_FAILED;
    formats data;
    for (const char *t : k_text_types)
        data.emplace_back(t, text);
    if (!offer(c, std::move(data)) || !wayland_sync(c, lk, 2000)) return TYPE_FAILED;
    zwlr_data_control_source_v1 *ours =
        g_sources.empty() ? nullptr : std::prev(g_sources.end())->first;
    uint64_t sends = g_sends;
    lk.unlock();
    int r = wayland_press_paste_keys(keys);
    lk.lock();
    // The application's request for the text is the signal; a few more of the same paste (other
    // types) are served for a moment after it.
    if (r != TYPE_FAILED) {
        wayland_cv().wait_for(lk, std::chrono::milliseconds(k_paste_wait_ms),
                              [&] { return g_sends != sends || !wayland_conn_live(); });
        lk.unlock();
        usleep(k_paste_linger_ms * 1000);
        lk.lock();
    }
    c = wayland_conn_live();
    if (!c) return TYPE_FAILED;
    // Given back unless another client took the clipboard meanwhile (the user copied): its copy
    // stands.
    if (g_sources.count(ours)) {
        if (kept.empty()) {
            zwlr_data_control_device_v1_set_selection(g_device, nullptr);
            wayland_flush(c);
        } else {
            offer(c, std::move(kept));
        }
        wayland_sync(c, lk, 2000);
    }
    if (r == TYPE_FAILED) return TYPE_FAILED;
    return g_sends != sends ? 0 : TYPE_FAILED;
}
