// Holding the user's own keyboards while the library erases and types. Internal to the backend.
//
// A server grab stops what programs type through XTest, but not the keys of a keyboard: the server
// handles device input whoever it serves. Each of the user's keyboards (every slave keyboard but
// the XTest ones) is grabbed instead: its keys then reach the library's connection alone, where
// the capture keeps them (x11_display.h), and the master device, which the applications and the
// library's XTest keys go through, does not see them. When the hold ends, each kept event is sent
// on from its own keyboard through XTest, so that the device and the master see the key as if it
// were typed then, the key source included.
#pragma once

#include <bitset>
#include <mutex>
#include <vector>

#include "platform/x11/x11_display.h"

// Opens the user's keyboards and waits, up to wait_ms, until none of them holds one of modifiers:
// a modifier's release would be kept from the server too, and the master would go on holding it
// for the typing. Meant to be called before the server is held, so that what the user's programs
// type meanwhile goes on (a release among it). Waits no more once stopping() says so (the worker
// is stopping). Caller holds the display mutex (through display, let go while waiting).
void x11_devices_wait(x11_conn *c, const std::bitset<256> &modifiers, int wait_ms,
                      bool (*stopping)(void), std::unique_lock<std::mutex> *display);
// Grabs the keyboards x11_devices_wait opened, but one still holding a modifier. Whether any is
// held; false when the server or libXi cannot do it. Caller holds the server and the display
// mutex.
bool x11_devices_hold(x11_conn *c, const std::bitset<256> &modifiers);
// Lets the keyboards go; their kept events are then sent on with x11_device_key, and the hold
// finished with x11_devices_done. Caller holds the display mutex.
void x11_devices_release(x11_conn *c);
// Sends a key event on from keyboard device (a device id the capture reported), as typed now.
void x11_device_key(x11_conn *c, int device, unsigned kc, bool down);
void x11_devices_done(x11_conn *c);
// Whether keyboards are held, and which. Caller holds the display mutex.
bool x11_devices_held(void);
std::vector<int> x11_devices_held_ids(void);

// Whether d is a device XTest events come from (every master has one keyboard and one pointer of
// these), rather than a keyboard of the user's.
bool x11_xtest_device(const XIDeviceInfo &d);
