// What the typing tells the key source (x11_keys.cpp). Internal to the backend.
#pragma once

// Announces a fake key event the library is about to send, so that the key source does not take
// it for the user's. Cheap and a no-op while no key source is open.
void x11_own_key_sent(unsigned kc, bool down);
