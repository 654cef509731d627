// Typing with XTest: what the other parts of the backend share with it. Internal to the backend.
#pragma once

#include <mutex>
#include <vector>

#include "platform/x11/x11_display.h"

// Serialises typing process-wide; also guards the spare-keycode slots. Taken before the display
// mutex, never after it.
std::mutex &x11_typing_mutex(void);

// Spare keycodes get one group each (plain and Shift levels) instead of four, as without XKB: set
// when the server did not give a spare keycode the groups written to it. Guarded by the typing
// mutex.
extern bool x11_one_group;

// Presses the keys of syms in order and releases them in reverse (a chord such as Ctrl+V), with the
// keyboard made ready as for typing: nothing is sent while a grab is active (TYPE_SKIPPED), keys
// the user holds are released and pressed again afterwards. Caller holds the typing mutex and the
// display mutex (through display). TYPE_* results as typing.
int x11_press_chord(x11_conn *c, const std::vector<KeySym> &syms,
                    std::unique_lock<std::mutex> *display);

// For a paste under the hold: the held input moves from the server grab to a keyboard grab of
// ours, so that the server can be let go for the clipboard's owner and the application while the
// user's keys still wait; they are kept, and sent on in order when the hold ends. false, with the
// hold let go as x11_hold_input(0) does, when nothing was held or the keyboard cannot be grabbed.
// x11_hold_to_server goes back to the server grab (for keys of ours: the keyboard grab would take
// them), keeping what was kept. Caller holds the display mutex.
bool x11_hold_to_keyboard(x11_conn *c);
void x11_hold_to_server(x11_conn *c);

// Whether x11_interrupt_typing was called (the worker is stopping) since the flag was last
// cleared, which the stopped worker's hook does: until then every typing and paste fails.
bool x11_interrupted(void);
void x11_interrupt_clear(void);
