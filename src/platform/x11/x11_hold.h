// The hold: while the library erases and types, what other clients and the user's keyboards send
// waits, and arrives behind the library's keys, in order, never among them. Internal to the
// backend. The words, as the backend uses them:
//
// - hold: make input wait. The server hold is a server grab: every other client's requests wait,
//   a typing tool's XTest keys among them. The keyboard hold is a keyboard grab of ours standing
//   in for it while the server must serve others (a paste's clipboard conversation, a keymap the
//   clients must fetch): the keys typed then come to the library instead. The held devices are
//   the user's keyboards, each grabbed (x11_device_hold.h), since a server grab does not stop a
//   keyboard's keys.
// - keep: store, in order, the key events a keyboard hold or a held device brings (the capture,
//   in key memory: x11_display.h).
// - let go: end a hold (the grabs go).
// - send on: deliver what was kept, in its order, as typed now: a keyboard's keys from that
//   keyboard, the keyboard hold's through XTest.
//
// The hold is one state, none, server or keyboard, with the held devices beside it (they are held
// from a server hold on and let go only with x11_hold_end). Every function here is called with the
// display mutex held.
#pragma once

#include <mutex>

#include "platform/x11/x11_display.h"

// How long the library waits for the user to let go of a modifier: a hold before it holds their
// keyboards, a typing before it gives up rather than type shortcuts.
#define X11_HELD_WAIT_MS 1000

enum class x11_hold_state { none, server, keyboard };
x11_hold_state x11_hold_now(void);

// none: holds the server, first waiting (display let go meanwhile) a bounded time for the user to
// let go of a modifier, then holds the user's keyboards. Nothing when something is held already.
void x11_hold_begin(x11_conn *c, std::unique_lock<std::mutex> *display);
// none: holds the server alone (the devices stay as they are).
void x11_hold_server(x11_conn *c);
// server: lets the server go again with nothing sent on, for a hold that kept nothing (the
// typing's own short holds around its keys).
void x11_hold_server_release(x11_conn *c);
// server: lets the server go until it has let go, waits pause_ms (display still held), and holds
// it again, so that the clients waiting get their turn (nothing is kept meanwhile).
void x11_hold_yield(x11_conn *c, int pause_ms);
// server -> keyboard: false, with nothing changed, when the keyboard cannot be grabbed.
bool x11_hold_in_keyboard(x11_conn *c);
// keyboard -> server, what was kept still kept (keys of ours would go to our keyboard grab).
void x11_hold_to_server(x11_conn *c);
// server -> keyboard for a paste; when nothing is held or the keyboard cannot be grabbed, false,
// with the hold ended as x11_hold_end ends it.
bool x11_hold_to_keyboard(x11_conn *c);
// server or keyboard -> none: what the hold kept is sent on now, ahead of anything typed later,
// and the devices are let go too when devices is set (their keys sent on from them).
void x11_let_go(x11_conn *c, bool devices);
void x11_hold_end(x11_conn *c); // x11_let_go(c, true)
// The connection broke: nothing is held any more.
void x11_hold_forget(void);
// Lets go of every key down but the lock keys: a key that went to our keyboard grab is down in
// the server though the application never got it; its press and release are kept.
void x11_release_kept_keys(x11_conn *c);

// Whether x11_interrupt_typing was called (the worker is stopping) since the flag was last
// cleared, which the stopped worker's hook does: until then every typing and paste fails, and no
// hold waits for the user.
bool x11_interrupted(void);
void x11_interrupt_clear(void);
