// Fetching selection values of any target, and answering the requests for the values we offer on
// CLIPBOARD and PRIMARY.
//
// Values larger than X11_SEND_CHUNK go by the INCR protocol, one chunk each time the requestor
// deletes the property. The request's property None (an obsolete requestor) means the target's
// name is used as property. MULTIPLE (ICCCM 2.6.2) converts each pair of its list in turn; a
// clipboard manager saving our clipboard asks that way.
//
// An owner sending by INCR waits for us to delete each chunk, and many (xclip among them) answer
// nobody else meanwhile. So a transfer we stop reading (the read's time is up, it grew too large)
// or whose answer came after we stopped waiting is drained: each chunk that arrives is deleted
// unread, until the closing empty one.
#include "platform/x11/x11_selection.h"

#include <string.h>

#include <algorithm>
#include <memory>

#define X11_SEND_CHUNK (64u * 1024u)
// An owner that sent nothing into a drained property for that long has given up (or is gone).
#define X11_DRAIN_IDLE_MS 10000

namespace {

// A transfer keeps the values it was asked for: it runs to its end even when the offer changes or
// another client takes the selection meanwhile (a clipboard manager saving ours takes it before
// its last chunk).
struct incr_send {
    Window requestor;
    Atom prop;
    std::shared_ptr<const std::vector<x11_value>> values;
    size_t value; // index into values
    size_t offset;
    bool final_sent;  // the closing empty chunk is out; waiting for it to be deleted
    uint64_t last_ms; // when the requestor last took a chunk
};

// A requestor silent that long has given up (or is gone): its transfer is dropped.
#define X11_SEND_IDLE_MS X11_INCR_CHUNK_WAIT_MS

struct offer_state {
    std::shared_ptr<const std::vector<x11_value>> values =
        std::make_shared<const std::vector<x11_value>>();
    Time since = CurrentTime;
    std::vector<Window> answered; // the requestor of each value request answered
};
// CLIPBOARD's, then PRIMARY's.
offer_state g_offers[2];
std::vector<incr_send> g_sends;

offer_state *offer_for(const x11_conn *c, Atom selection) {
    return selection == c->clipboard ? &g_offers[0]
           : selection == XA_PRIMARY ? &g_offers[1]
                                     : nullptr;
}

// A property of our window that an owner may still write into: a late answer, or the rest of a
// transfer we stopped reading.
struct drain {
    Atom prop;
    bool incr; // chunks follow: drained until the closing empty one
    uint64_t last_ms;
};
std::vector<drain> g_drains;

drain *drain_of(Atom prop) {
    for (drain &d : g_drains)
        if (d.prop == prop) return &d;
    return nullptr;
}

// Stops reading prop: what stands there now is deleted (the owner of a transfer waits for that),
// and what comes later is deleted as it arrives.
void abandon(x11_conn *c, Atom prop, bool incr) {
    c->x->XDeleteProperty(c->dpy, c->win, prop);
    c->x->XFlush(c->dpy);
    g_drains.push_back({prop, incr, x11_now_ms()});
}

// A property of ours for a new request: one no owner may still write into.
Atom free_prop(x11_conn *c) {
    uint64_t now = x11_now_ms();
    std::erase_if(g_drains, [&](const drain &d) { return now - d.last_ms > X11_DRAIN_IDLE_MS; });
    for (int k = 0; k < 4; k++) {
        Atom p = c->sel_prop[c->sel_next++ % 4];
        if (!drain_of(p)) return p;
    }
    // All of them are being drained: the next one is taken over.
    Atom p = c->sel_prop[c->sel_next++ % 4];
    std::erase_if(g_drains, [&](const drain &d) { return d.prop == p; });
    return p;
}

// A new value in a property we drain: deleted unread.
bool drain_step(x11_conn *c, const XPropertyEvent *p) {
    drain *d = p->state == PropertyNewValue ? drain_of(p->atom) : nullptr;
    if (!d) return false;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (c->x->XGetWindowProperty(c->dpy, c->win, p->atom, 0, 0, False, AnyPropertyType, &type,
                                 &format, &items, &after, &data) != Success)
        type = None;
    if (data) c->x->XFree(data);
    if (type == None) return true; // deleted already
    c->x->XDeleteProperty(c->dpy, c->win, p->atom);
    c->x->XFlush(c->dpy);
    d->last_ms = x11_now_ms();
    if (type == c->incr)
        d->incr = true; // a late answer by INCR: its chunks follow
    else if (!d->incr || after == 0)
        std::erase_if(g_drains, [&](const drain &x) { return x.prop == p->atom; });
    return true;
}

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

size_t item_size(int format) {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

// Appends a property's items to out, keeping at most keep bytes of them.
void append_items(x11_value *out, const unsigned char *data, unsigned long items, int format,
                  size_t keep) {
    size_t unit = item_size(format);
    size_t bytes = items * unit;
    size_t room = out->bytes.size() < keep ? keep - out->bytes.size() : 0;
    size_t take = std::min(bytes, room) / unit * unit;
    out->bytes.append((const char *)data, take);
    out->items += take / unit;
    if (take < bytes) out->cut = true;
}

// Reads the property prop of our window (deleting it) into out; INCR transfers are followed until
// deadline_ms.
x11_fetch read_property(x11_conn *c, Atom prop, size_t keep, uint64_t deadline_ms, x11_value *out) {
    const x11_api *x = c->x;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    long want = (long)(keep / 4 + 2);
    if (x->XGetWindowProperty(c->dpy, c->win, prop, 0, want, True, AnyPropertyType, &type, &format,
                              &items, &after, &data) != Success)
        return x11_fetch::none;
    if (type == c->incr) {
        if (data) x->XFree(data);
        // The property was deleted by the read: that asks the owner for the first chunk.
        property_wait w{c->win, prop};
        size_t total = 0;
        for (;;) {
            XEvent ev;
            uint64_t until = std::min(x11_now_ms() + X11_INCR_CHUNK_WAIT_MS, deadline_ms);
            if (!x11_wait_event(c, until, is_new_value, &w, &ev)) {
                abandon(c, prop, true);
                return x11_fetch::timeout;
            }
            data = nullptr;
            if (x->XGetWindowProperty(c->dpy, c->win, prop, 0, 0x1fffffff, True, AnyPropertyType,
                                      &type, &format, &items, &after, &data) != Success) {
                abandon(c, prop, true);
                return x11_fetch::none;
            }
            if (items == 0) {
                if (data) x->XFree(data);
                break;
            }
            out->type = type;
            out->format = format;
            append_items(out, data, items, format, keep);
            x->XFree(data);
            total += items * item_size(format);
            if (total > X11_INCR_MAX_BYTES) {
                out->cut = true;
                abandon(c, prop, true);
                break;
            }
        }
        return x11_fetch::data;
    }
    if (after > 0) {
        x->XDeleteProperty(c->dpy, c->win, prop);
        out->cut = true;
    }
    out->type = type;
    out->format = format;
    if (data && type != None) append_items(out, data, items, format, keep);
    if (data) x->XFree(data);
    return type == None ? x11_fetch::none : x11_fetch::data;
}

void notify(x11_conn *c, const XSelectionRequestEvent *r, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r->requestor;
    reply.selection = r->selection;
    reply.target = r->target;
    reply.time = r->time;
    reply.property = property;
    c->x->XSendEvent(c->dpy, r->requestor, False, 0, (XEvent *)&reply);
}

// Writes the value of target onto the requestor's prop: false when we have no such target.
bool convert(x11_conn *c, offer_state *o, Window requestor, Atom target, Atom prop) {
    const x11_api *x = c->x;
    if (target == c->targets) {
        std::vector<long> list{(long)c->targets, (long)c->timestamp, (long)c->multiple};
        for (const x11_value &v : *o->values)
            list.push_back((long)v.target);
        x->XChangeProperty(c->dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                           (const unsigned char *)list.data(), (int)list.size());
        return true;
    }
    if (target == c->timestamp) {
        long t = (long)o->since;
        x->XChangeProperty(c->dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                           (const unsigned char *)&t, 1);
        return true;
    }
    for (size_t i = 0; i < o->values->size(); i++) {
        const x11_value &v = (*o->values)[i];
        if (v.target != target) continue;
        if (v.bytes.size() > X11_SEND_CHUNK) {
            // The requestor's property changes tell us when it has taken each chunk.
            x->XSelectInput(c->dpy, requestor, PropertyChangeMask);
            long size = (long)v.bytes.size();
            x->XChangeProperty(c->dpy, requestor, prop, c->incr, 32, PropModeReplace,
                               (const unsigned char *)&size, 1);
            // A new request onto the same property replaces an unfinished transfer there.
            std::erase_if(g_sends, [&](const incr_send &s) {
                return s.requestor == requestor && s.prop == prop;
            });
            g_sends.push_back({requestor, prop, o->values, i, 0, false, x11_now_ms()});
        } else {
            x->XChangeProperty(c->dpy, requestor, prop, v.type, v.format, PropModeReplace,
                               (const unsigned char *)v.bytes.data(), (int)v.items);
        }
        o->answered.push_back(requestor);
        return true;
    }
    return false;
}

// MULTIPLE: the request's property holds (target, property) atom pairs; each is converted, and a
// pair that cannot be has its property replaced by None in the list written back.
bool convert_multiple(x11_conn *c, offer_state *o, Window requestor, Atom prop) {
    const x11_api *x = c->x;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (x->XGetWindowProperty(c->dpy, requestor, prop, 0, 1 << 16, False, AnyPropertyType, &type,
                              &format, &items, &after, &data) != Success)
        return false;
    bool ok = data && format == 32 && items >= 2 && after == 0;
    std::vector<long> pairs;
    if (ok) pairs.assign((const long *)data, (const long *)data + items / 2 * 2);
    if (data) x->XFree(data);
    if (!ok) return false;
    for (size_t k = 0; k < pairs.size(); k += 2) {
        Atom target = (Atom)pairs[k], to = (Atom)pairs[k + 1];
        // MULTIPLE inside MULTIPLE would only recurse.
        if (to == None || target == c->multiple || !convert(c, o, requestor, target, to))
            pairs[k + 1] = (long)None;
    }
    x->XChangeProperty(c->dpy, requestor, prop, type, 32, PropModeReplace,
                       (const unsigned char *)pairs.data(), (int)pairs.size());
    return true;
}

void answer(x11_conn *c, const XSelectionRequestEvent *r) {
    offer_state *o = offer_for(c, r->selection);
    if (!o || r->owner != c->win || o->values->empty()) {
        notify(c, r, None);
        return;
    }
    bool done;
    if (r->target == c->multiple) {
        // Its list is in the property: a request without one is malformed.
        done = r->property != None && convert_multiple(c, o, r->requestor, r->property);
    } else {
        done =
            convert(c, o, r->requestor, r->target, r->property == None ? r->target : r->property);
    }
    notify(c, r, done ? (r->property == None ? r->target : r->property) : None);
}

// The requestor deleted a property we send in chunks: the next chunk, or the end.
bool send_step(x11_conn *c, const XPropertyEvent *p) {
    for (size_t k = 0; k < g_sends.size(); k++) {
        incr_send &s = g_sends[k];
        if (s.requestor != p->window || s.prop != p->atom) continue;
        if (p->state != PropertyDelete) return true;
        if (s.final_sent) {
            g_sends.erase(g_sends.begin() + (long)k);
            return true;
        }
        const x11_value &v = (*s.values)[s.value];
        size_t unit = item_size(v.format);
        size_t n = std::min<size_t>(X11_SEND_CHUNK / unit * unit, v.bytes.size() - s.offset);
        c->x->XChangeProperty(c->dpy, s.requestor, s.prop, v.type, v.format, PropModeReplace,
                              (const unsigned char *)v.bytes.data() + s.offset, (int)(n / unit));
        s.offset += n;
        s.last_ms = x11_now_ms();
        if (n == 0) s.final_sent = true;
        return true;
    }
    return false;
}

bool is_time_probe(const XEvent *ev, void *arg) {
    const x11_conn *c = (const x11_conn *)arg;
    return ev->type == PropertyNotify && ev->xproperty.window == c->win &&
           ev->xproperty.atom == c->time_probe;
}

std::string latin1(const char *text) {
    std::string out;
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        uint32_t cp = *p;
        int len = cp < 0x80 ? 1 : (cp & 0xe0) == 0xc0 ? 2 : (cp & 0xf0) == 0xe0 ? 3 : 4;
        if (len == 2 && p[1]) cp = ((cp & 0x1f) << 6) | (p[1] & 0x3f);
        out.push_back(len == 1 || (len == 2 && cp < 0x100) ? (char)cp : '?');
        for (int i = 0; i < len && *p; i++)
            p++;
    }
    return out;
}

} // namespace

x11_fetch x11_selection_fetch(x11_conn *c, Atom selection, Atom target, size_t keep,
                              uint64_t deadline_ms, x11_value *out, bool *refused) {
    *out = x11_value{};
    out->target = target;
    if (c->x->XGetSelectionOwner(c->dpy, selection) == None) return x11_fetch::none;
    Atom prop = free_prop(c);
    c->x->XDeleteProperty(c->dpy, c->win, prop);
    c->x->XConvertSelection(c->dpy, selection, target, prop, c->win, CurrentTime);
    selection_wait w{c->win, selection, target};
    XEvent ev;
    uint64_t until = std::min(x11_now_ms() + X11_SELECTION_WAIT_MS, deadline_ms);
    if (!x11_wait_event(c, until, is_selection_notify, &w, &ev)) {
        // Its answer may still come, the first step of a transfer that would wait for us.
        abandon(c, prop, false);
        return x11_fetch::timeout;
    }
    if (ev.xselection.property == None) {
        *refused = true;
        return x11_fetch::none;
    }
    return read_property(c, ev.xselection.property, keep, deadline_ms, out);
}

void x11_offer_set(x11_conn *c, Atom selection, std::vector<x11_value> values, Time since) {
    offer_state *o = offer_for(c, selection);
    if (!o) return;
    o->values = std::make_shared<const std::vector<x11_value>>(std::move(values));
    o->since = since;
    o->answered.clear();
}

const std::vector<x11_value> &x11_offer_values(x11_conn *c, Atom selection) {
    static const std::vector<x11_value> none;
    offer_state *o = offer_for(c, selection);
    return o ? *o->values : none;
}

bool x11_offering(void) {
    for (const offer_state &o : g_offers)
        if (!o.values->empty()) return true;
    return false;
}

int x11_offer_answered(x11_conn *c, Atom selection, Window of_client) {
    offer_state *o = offer_for(c, selection);
    if (!o) return 0;
    // The bits of an XID outside the server's resource mask name the client that made it.
    XID mask = ((_XPrivDisplay)c->dpy)->private4;
    int n = 0;
    for (Window w : o->answered)
        if (of_client == None || (w & ~mask) == (of_client & ~mask)) n++;
    return n;
}

bool x11_offer_sending(void) {
    uint64_t now = x11_now_ms();
    std::erase_if(g_sends, [&](const incr_send &s) { return now - s.last_ms > X11_SEND_IDLE_MS; });
    return !g_sends.empty();
}

bool x11_selection_event(x11_conn *c, const XEvent *ev) {
    switch (ev->type) {
    case SelectionRequest:
        answer(c, &ev->xselectionrequest);
        return true;
    case SelectionClear:
        // Someone else owns the selection now: what we held is theirs to replace. The requests
        // answered before stay counted (a paste asks whether the application fetched ours).
        if (offer_state *o = offer_for(c, ev->xselectionclear.selection);
            o && ev->xselectionclear.window == c->win)
            o->values = std::make_shared<const std::vector<x11_value>>();
        return true;
    case PropertyNotify:
        if (ev->xproperty.window == c->win) return drain_step(c, &ev->xproperty);
        return send_step(c, &ev->xproperty);
    default:
        return false;
    }
}

Time x11_server_time(x11_conn *c) {
    c->x->XChangeProperty(c->dpy, c->win, c->time_probe, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    if (x11_wait_event(c, x11_now_ms() + X11_SELECTION_WAIT_MS, is_time_probe, c, &ev))
        return ev.xproperty.time;
    return CurrentTime;
}

std::vector<x11_value> x11_text_values(x11_conn *c, const char *text) {
    auto value = [](Atom target, Atom type, std::string bytes) {
        x11_value v;
        v.target = target;
        v.type = type;
        v.items = bytes.size();
        v.bytes = std::move(bytes);
        return v;
    };
    return {value(c->utf8_string, c->utf8_string, text),
            value(c->text_plain_utf8, c->text_plain_utf8, text),
            value(c->string, c->string, latin1(text)), value(c->text, c->utf8_string, text)};
}
