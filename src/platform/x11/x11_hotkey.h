// The hotkey as the worker watches it: a passive grab on the root window whose presses the event
// reader counts. Internal to the backend.
#pragma once

#include "platform/x11/x11_display.h"

// A listener of the event reader (x11_set_event_handlers; display mutex held): true when it was a
// press or release of the watched hotkey and has been counted.
bool x11_hotkey_event(x11_conn *c, const XEvent *ev);
// While the library sends keys of its own, the grab is let go (pause true) and taken again after:
// a press of the hotkey in between would otherwise make our client the keyboard's grabber, and the
// keys sent would come back to it instead of reaching the application. Display mutex held.
void x11_hotkey_pause(x11_conn *c, bool pause);
