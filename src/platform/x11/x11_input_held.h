// Whether the typing's connection holds the server now, or may at any moment: the flag the hold
// sets while it holds the server, and the count of typings and chords in progress. The key source
// and the spare keycodes ask it; the hold (x11_hold.h) sets it. It sits below all three, so that
// none of them needs another's file for it. Internal to the backend.
#pragma once

// Whether the server is held now, or may be at any moment (a typing or chord is in progress):
// other clients' requests (XTest typing among them) wait until it is let go, so the key source
// makes no round trip then, which would wait for it. Cheap; any thread.
bool x11_input_held(void);
// The hold's own record of its server grab: set as it holds the server, cleared as it lets it
// go. Only x11_hold.cpp calls it.
void x11_server_held_set(bool held);

// A typing or chord in progress, which may hold the server at any moment.
struct x11_sending_scope {
    x11_sending_scope();
    ~x11_sending_scope();
    x11_sending_scope(const x11_sending_scope &) = delete;
    x11_sending_scope &operator=(const x11_sending_scope &) = delete;
};
