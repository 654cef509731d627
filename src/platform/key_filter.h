// Whether the keys typed now go to an application whose rule blocks expansion. The worker sets the
// test while it follows the keys; a backend's key source asks it before it turns a key into a
// character, so that nothing typed into a blocked application is queued or kept anywhere.
#pragma once

// blocked_now: true while a blocked application has the focus; NULL: no test (nothing blocked).
// Set and cleared by the worker's thread, asked by the key source on it.
void key_filter_set(bool (*blocked_now)(void));
bool key_filter_set_now(void);
bool key_filter_blocked_now(void);
