// Characters and keysyms: decoding the text to type, and naming the character a keysym produces.
// Internal to the backend.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Line feed and tab stand for the Return and Tab keys; every other value is a Unicode character.
#define X11_CHAR_RETURN 0x0au
#define X11_CHAR_TAB 0x09u
// BackSpace, for erasing; never taken from the text to type.
#define X11_CHAR_BACKSPACE 0x08u
// Left and Delete, for moving the caret into an expansion and taking one back; likewise.
#define X11_CHAR_LEFT 0x11u
#define X11_CHAR_DELETE 0x7fu

// The character a keysym types (X11_CHAR_RETURN, X11_CHAR_TAB, X11_CHAR_BACKSPACE for those
// keys), or 0 when it
// types none (modifiers, function keys, keypad keys, dead keys).
uint32_t x11_keysym_char(unsigned long keysym);
// The keysym to put on a spare keycode to type c: Latin-1 keysyms for Latin-1, Unicode keysyms
// (0x01000000 + code point) for the rest.
unsigned long x11_char_keysym(uint32_t c);
