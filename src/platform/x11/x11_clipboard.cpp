// Reading the CLIPBOARD selection as UTF-8.
//
// The text is asked for as UTF8_STRING, and as STRING (Latin-1, converted) only when the owner
// refuses UTF8_STRING; an owner that does not answer within X11_SELECTION_WAIT_MS gets no second
// request, and a read ends after X11_READ_MAX_MS whatever the owner sends. A read made while the
// server is held for a replacement (a {clipboard} in the snippet) moves the hold to a keyboard grab
// meanwhile, since the owner cannot answer a held server. Large texts arrive by the INCR protocol.
// With XFixes the last text is kept and served again until the selection's owner changes, so
// polling costs no round trip to the owner; without it every read converts. Our own taking of the
// clipboard (a paste, and giving the user's clipboard back) is not a change: the text given back is
// the one kept.
#include <string.h>

#include <string>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hold.h"
#include "platform/x11/x11_hooks.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_spare_keys.h"
#include "util/utf8.h"

namespace {

struct clip_cache {
    bool valid;    // what follows describes the current owner's text
    bool has_text; // false: no owner, or no text
    bool cut;      // text was cut at the limit asked for then
    std::string text;
};
clip_cache g_cache;
// The calling thread's last read found an owner that did not answer.
thread_local bool t_unanswered;
// Counts owners whose text was read; what a poller compares to skip reading an unchanged clipboard.
// A read that timed out and its retry are the same owner: no new copy.
uint64_t g_generation;
bool g_owner_unread = true; // the owner changed since the last text was read

enum class fetch_result { text, none, timeout };

// Appends a value's bytes to out as UTF-8 (STRING is Latin-1), while out holds fewer than limit
// bytes; notes in *cut when bytes were left over.
void append_text(x11_conn *c, const x11_value &v, size_t limit, std::string *out, bool *cut) {
    const unsigned char *data = (const unsigned char *)v.bytes.data();
    size_t n = v.bytes.size();
    if (v.cut) *cut = true;
    if (v.type == c->string) {
        size_t i = 0;
        for (; i < n && out->size() < limit; i++) {
            unsigned char b = data[i];
            if (b < 0x80) {
                out->push_back((char)b);
            } else {
                out->push_back((char)(0xc0 | (b >> 6)));
                out->push_back((char)(0x80 | (b & 0x3f)));
            }
        }
        if (i < n) *cut = true;
        return;
    }
    size_t room = out->size() < limit ? limit - out->size() : 0;
    // A few bytes past the limit, so that the cut can find the character boundary.
    size_t take = n < room + 4 ? n : room + 4;
    out->append((const char *)data, take);
    if (take < n) *cut = true;
}

// Makes s valid UTF-8 of at most limit bytes: stops at a NUL, drops malformed bytes, cuts between
// characters.
void finish_text(std::string *s, size_t limit, bool *cut) {
    const unsigned char *p = (const unsigned char *)s->data();
    size_t n = s->size(), i = 0, o = 0;
    while (i < n && p[i]) {
        unsigned char b = p[i];
        size_t len = b < 0x80             ? 1
                     : (b & 0xe0) == 0xc0 ? 2
                     : (b & 0xf0) == 0xe0 ? 3
                     : (b & 0xf8) == 0xf0 ? 4
                                          : 0;
        bool ok = len && i + len <= n && !(b == 0xc0 || b == 0xc1 || b > 0xf4);
        for (size_t k = 1; k < len && ok; k++)
            ok = (p[i + k] & 0xc0) == 0x80;
        if (!ok) {
            if (i + len > n && len) break; // a character cut off at the end of what was read
            i++;
            continue;
        }
        if (o + len > limit) {
            *cut = true;
            break;
        }
        memmove(&(*s)[o], &(*s)[i], len);
        o += len;
        i += len;
    }
    s->resize(o);
}

// One request for target; a refused answer gives none with *refused set.
fetch_result convert(x11_conn *c, Atom target, size_t limit, uint64_t deadline, std::string *out,
                     bool *cut, bool *refused) {
    x11_value v;
    x11_fetch r = x11_selection_fetch(c, c->clipboard, target, limit + 4, deadline, &v, refused);
    if (r == x11_fetch::timeout) return fetch_result::timeout;
    if (r == x11_fetch::none) return fetch_result::none;
    if (v.format == 8 && (v.type == c->utf8_string || v.type == c->string))
        append_text(c, v, limit, out, cut);
    finish_text(out, limit, cut);
    return out->empty() ? fetch_result::none : fetch_result::text;
}

fetch_result fetch(x11_conn *c, size_t limit, std::string *out, bool *cut) {
    if (c->x->XGetSelectionOwner(c->dpy, c->clipboard) == None) return fetch_result::none;
    bool refused = false;
    uint64_t deadline = x11_now_ms() + X11_READ_MAX_MS;
    // The owner cannot answer while the server is held for a replacement.
    bool kept = x11_hold_to_keyboard(c);
    fetch_result r = convert(c, c->utf8_string, limit, deadline, out, cut, &refused);
    if (r == fetch_result::none && refused) {
        out->clear();
        *cut = false;
        r = convert(c, c->string, limit, deadline, out, cut, &refused);
    }
    if (kept) x11_hold_to_server(c);
    return r;
}

char *serve(const std::string &text, char *dest, int capacity) {
    size_t n = utf8_cut_len(text.data(), text.size(), (size_t)capacity - 1);
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
    return n ? dest : nullptr;
}

} // namespace

char *x11_clipboard_text(char *dest, int capacity) {
    t_unanswered = false;
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    // A typing in progress keeps the server held: the read waits for it to end.
    std::lock_guard<std::mutex> typing(x11_slots_mutex());
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return nullptr;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    size_t limit = (size_t)capacity - 1;
    bool cached = c->xfixes_event >= 0 && !c->clipboard_changed && g_cache.valid;
    if (cached && (!g_cache.cut || g_cache.text.size() >= limit)) {
        return g_cache.has_text ? serve(g_cache.text, dest, capacity) : nullptr;
    }
    if (c->clipboard_changed) g_owner_unread = true;
    c->clipboard_changed = false;
    std::string text;
    bool cut = false;
    fetch_result r = fetch(c, limit, &text, &cut);
    if (r == fetch_result::timeout) {
        // Asked again at the next read rather than cached as empty.
        g_cache.valid = false;
        t_unanswered = true;
        return nullptr;
    }
    g_cache.valid = true;
    if (g_owner_unread) g_generation++;
    g_owner_unread = false;
    g_cache.has_text = r == fetch_result::text;
    g_cache.cut = cut;
    g_cache.text.swap(text);
    return g_cache.has_text ? serve(g_cache.text, dest, capacity) : nullptr;
}

int x11_clipboard_unanswered(void) {
    return t_unanswered ? 1 : 0;
}

uint64_t x11_clipboard_generation(void) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c || c->xfixes_event < 0) return 0;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    if (c->clipboard_changed || !g_cache.valid || g_cache.cut) return 0;
    return g_generation;
}
