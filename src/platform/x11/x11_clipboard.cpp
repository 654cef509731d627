// Reading the CLIPBOARD selection as UTF-8.
//
// The text is asked for as UTF8_STRING, and as STRING (Latin-1, converted) only when the owner
// refuses UTF8_STRING; an owner that does not answer within X11_SELECTION_WAIT_MS gets no second
// request. Large texts arrive by the INCR protocol. With XFixes the last text is kept and served
// again until the selection's owner changes, so polling costs no round trip to the owner; without
// it every read converts.
#include <string.h>

#include <string>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_hooks.h"

#define X11_SELECTION_WAIT_MS 300
#define X11_INCR_CHUNK_WAIT_MS 1000
// An INCR transfer is read to its end even past the caller's capacity (the owner waits for it),
// but abandoned beyond this size.
#define X11_INCR_MAX_BYTES (64u << 20)

namespace {

struct clip_cache {
    bool valid;    // what follows describes the current owner's text
    bool has_text; // false: no owner, or no text
    bool cut;      // text was cut at the limit asked for then
    std::string text;
};
clip_cache g_cache;
// Counts refills of the cache; what a poller compares to skip reading an unchanged clipboard.
uint64_t g_generation;

enum class fetch_result { text, none, timeout };

struct selection_wait {
    Window win;
    Atom selection, target;
};

bool is_selection_notify(const XEvent *ev, void *arg) {
    const selection_wait *w = (const selection_wait *)arg;
    return ev->type == SelectionNotify && ev->xselection.requestor == w->win &&
           ev->xselection.selection == w->selection && ev->xselection.target == w->target;
}

struct property_wait {
    Window win;
    Atom prop;
};

bool is_new_value(const XEvent *ev, void *arg) {
    const property_wait *w = (const property_wait *)arg;
    return ev->type == PropertyNotify && ev->xproperty.window == w->win &&
           ev->xproperty.atom == w->prop && ev->xproperty.state == PropertyNewValue;
}

// Appends bytes of the given type to out, as UTF-8, while out holds fewer than limit bytes; notes
// in *cut when bytes were left over.
void append_text(x11_conn *c, Atom type, const unsigned char *data, size_t n, size_t limit,
                 std::string *out, bool *cut) {
    if (type == c->string) {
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

// Reads the property prop of our window (deleting it) into out; INCR transfers are followed.
fetch_result read_property(x11_conn *c, Atom prop, size_t limit, std::string *out, bool *cut) {
    const x11_api *x = c->x;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    long want = (long)(limit / 4 + 2);
    if (x->XGetWindowProperty(c->dpy, c->win, prop, 0, want, True, AnyPropertyType, &type, &format,
                              &items, &after, &data) != Success)
        return fetch_result::none;
    if (type == c->incr) {
        if (data) x->XFree(data);
        // The property was deleted by the read: that asks the owner for the first chunk.
        property_wait w{c->win, prop};
        size_t total = 0;
        for (;;) {
            XEvent ev;
            if (!x11_wait_event(c, x11_now_ms() + X11_INCR_CHUNK_WAIT_MS, is_new_value, &w, &ev))
                return fetch_result::timeout;
            data = nullptr;
            if (x->XGetWindowProperty(c->dpy, c->win, prop, 0, 0x1fffffff, True, AnyPropertyType,
                                      &type, &format, &items, &after, &data) != Success)
                return fetch_result::none;
            size_t bytes = items * (size_t)(format / 8);
            if (bytes == 0) {
                if (data) x->XFree(data);
                break;
            }
            if (type == c->utf8_string || type == c->string)
                append_text(c, type, data, bytes, limit, out, cut);
            x->XFree(data);
            total += bytes;
            if (total > X11_INCR_MAX_BYTES) {
                *cut = true;
                break;
            }
        }
        if (total > limit) *cut = true;
        finish_text(out, limit, cut);
        return out->empty() ? fetch_result::none : fetch_result::text;
    }
    if (after > 0) x->XDeleteProperty(c->dpy, c->win, prop);
    if (after > 0) *cut = true;
    if (data && format == 8 && (type == c->utf8_string || type == c->string))
        append_text(c, type, data, items, limit, out, cut);
    if (data) x->XFree(data);
    finish_text(out, limit, cut);
    return out->empty() ? fetch_result::none : fetch_result::text;
}

// One conversion request for target; refused answers give none, no answer gives timeout.
fetch_result convert(x11_conn *c, Atom target, size_t limit, std::string *out, bool *cut,
                     bool *refused) {
    Atom prop = c->sel_prop[c->sel_next++ % 4];
    c->x->XDeleteProperty(c->dpy, c->win, prop);
    c->x->XConvertSelection(c->dpy, c->clipboard, target, prop, c->win, CurrentTime);
    selection_wait w{c->win, c->clipboard, target};
    XEvent ev;
    if (!x11_wait_event(c, x11_now_ms() + X11_SELECTION_WAIT_MS, is_selection_notify, &w, &ev))
        return fetch_result::timeout;
    if (ev.xselection.property == None) {
        *refused = true;
        return fetch_result::none;
    }
    return read_property(c, ev.xselection.property, limit, out, cut);
}

fetch_result fetch(x11_conn *c, size_t limit, std::string *out, bool *cut) {
    if (c->x->XGetSelectionOwner(c->dpy, c->clipboard) == None) return fetch_result::none;
    bool refused = false;
    fetch_result r = convert(c, c->utf8_string, limit, out, cut, &refused);
    if (r == fetch_result::none && refused) {
        out->clear();
        *cut = false;
        r = convert(c, c->string, limit, out, cut, &refused);
    }
    return r;
}

char *serve(const std::string &text, char *dest, int capacity) {
    size_t n = text.size();
    if (n > (size_t)capacity - 1) {
        n = (size_t)capacity - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xc0) == 0x80)
            n--;
    }
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
    return n ? dest : nullptr;
}

} // namespace

char *x11_clipboard_text(char *dest, int capacity) {
    if (!dest || capacity < 2) return nullptr;
    dest[0] = '\0';
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c) return nullptr;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    size_t limit = (size_t)capacity - 1;
    bool cached = c->xfixes_event >= 0 && !c->clipboard_changed && g_cache.valid;
    if (cached && (!g_cache.cut || g_cache.text.size() >= limit)) {
        return g_cache.has_text ? serve(g_cache.text, dest, capacity) : nullptr;
    }
    c->clipboard_changed = false;
    std::string text;
    bool cut = false;
    fetch_result r = fetch(c, limit, &text, &cut);
    if (r == fetch_result::timeout) {
        // Asked again at the next read rather than cached as empty.
        g_cache.valid = false;
        return nullptr;
    }
    g_cache.valid = true;
    g_generation++;
    g_cache.has_text = r == fetch_result::text;
    g_cache.cut = cut;
    g_cache.text.swap(text);
    return g_cache.has_text ? serve(g_cache.text, dest, capacity) : nullptr;
}

uint64_t x11_clipboard_generation(void) {
    X11_LOCKED;
    x11_conn *c = x11_conn_live();
    if (!c || c->xfixes_event < 0) return 0;
    x11_wait_event(c, 0, nullptr, nullptr, nullptr);
    if (c->clipboard_changed || !g_cache.valid || g_cache.cut) return 0;
    return g_generation;
}
