// Holding the user's own keyboards with XInput 2 device grabs (see x11_device_hold.h).
#include "platform/x11/x11_device_hold.h"

#include <string.h>

#include <vector>

#include "platform/platform_ops.h"

namespace {

struct held_device {
    Display *dpy; // a connection since lost leaves its devices behind, forgotten
    int id;
    XDevice *dev; // for XTest device events and the key state
};

// Guarded by the display mutex: the keyboards opened to be waited for, then those grabbed.
std::vector<held_device> g_open, g_devices;

// Whether the keyboard holds one of modifiers.
bool holds_modifier(x11_conn *c, XDevice *dev, const std::bitset<256> &modifiers) {
    XDeviceState *st = c->x->XQueryDeviceState(c->dpy, dev);
    if (!st) return false;
    bool held = false;
    const XInputClass *cls = st->data;
    for (int i = 0; i < st->num_classes && cls; i++) {
        if (cls->c_class == KeyClass) {
            const XKeyState *ks = (const XKeyState *)cls;
            for (int kc = 0; kc < 256 && kc < ks->num_keys; kc++)
                if (((ks->keys[kc / 8] >> (kc % 8)) & 1) && modifiers[(size_t)kc]) held = true;
        }
        cls = (const XInputClass *)((const char *)cls + cls->length);
    }
    c->x->XFreeDeviceState(st);
    return held;
}

} // namespace

bool x11_xtest_device(const XIDeviceInfo &d) {
    return strstr(d.name, "XTEST") != nullptr;
}

void x11_devices_wait(x11_conn *c, const std::bitset<256> &modifiers, int wait_ms,
                      bool (*stopping)(void), std::unique_lock<std::mutex> *display) {
    const x11_api *x = c->x;
    if (!g_devices.empty() && g_devices[0].dpy != c->dpy) g_devices.clear();
    if (!g_devices.empty() || !g_open.empty() || c->xi_opcode < 0 || !x->groups.device_hold.have)
        return;
    int n = 0;
    XIDeviceInfo *info = x->XIQueryDevice(c->dpy, XIAllDevices, &n);
    for (int i = 0; info && i < n; i++) {
        // A floating keyboard reaches no application, so it has nothing to hold.
        if (info[i].use != XISlaveKeyboard || !info[i].enabled || x11_xtest_device(info[i]))
            continue;
        XDevice *dev = x->XOpenDevice(c->dpy, (XID)info[i].deviceid);
        if (dev) g_open.push_back(held_device{c->dpy, info[i].deviceid, dev});
    }
    if (info) x->XIFreeDeviceInfo(info);
    for (uint64_t until = x11_now_ms() + (uint64_t)wait_ms;;) {
        bool waiting = false;
        for (const held_device &d : g_open)
            waiting = waiting || holds_modifier(c, d.dev, modifiers);
        // A stopping worker types nothing: no reason to wait for the user.
        if (!waiting || x11_now_ms() >= until || stopping()) break;
        display->unlock();
        posix_thread_sleep_ms(10);
        display->lock();
        if (!x11_conn_live()) {
            g_open.clear();
            return;
        }
    }
}

bool x11_devices_hold(x11_conn *c, const std::bitset<256> &modifiers) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    for (const held_device &d : g_open) {
        XIEventMask mask{d.id, (int)sizeof bits, bits};
        // Other keys a keyboard holds go on as they are: only a modifier keeps it out.
        if (!holds_modifier(c, d.dev, modifiers) &&
            c->x->XIGrabDevice(c->dpy, d.id, c->root, CurrentTime, None, XIGrabModeAsync,
                               XIGrabModeAsync, False, &mask) == GrabSuccess) {
            g_devices.push_back(d);
        } else {
            c->x->XCloseDevice(c->dpy, d.dev);
        }
    }
    g_open.clear();
    return !g_devices.empty();
}

void x11_devices_release(x11_conn *c) {
    for (const held_device &d : g_devices)
        c->x->XIUngrabDevice(c->dpy, d.id, CurrentTime);
}

void x11_device_key(x11_conn *c, int device, unsigned kc, bool down) {
    for (const held_device &d : g_devices)
        if (d.id == device) c->x->XTestFakeDeviceKeyEvent(c->dpy, d.dev, kc, down, nullptr, 0, 0);
}

bool x11_devices_held(void) {
    return !g_devices.empty();
}

std::vector<int> x11_devices_held_ids(void) {
    std::vector<int> ids;
    for (const held_device &d : g_devices)
        ids.push_back(d.id);
    return ids;
}

void x11_devices_done(x11_conn *c) {
    for (const held_device &d : g_devices)
        c->x->XCloseDevice(c->dpy, d.dev);
    g_devices.clear();
}
