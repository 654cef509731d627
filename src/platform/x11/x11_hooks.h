// The X11 backend's hooks, one per file, and what the tests reach inside it. Internal.
#pragma once

#include <stdint.h>

int x11_type_text(const char *text, int dry_run);
char *x11_clipboard_text(char *dest, int capacity);
uint64_t x11_clipboard_generation(void);
char *x11_foreground_process(char *dest, int capacity);
int x11_hotkey_down(const char *hotkey);

// Tests: give the spare keycodes back now, as an idle period would.
void x11_restore_keymap_for_tests(void);
