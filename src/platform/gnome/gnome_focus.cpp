// The focused application. GNOME tells ordinary clients nothing about windows: the shell's own
// interface is closed to them. Not known here yet.
#include <stdio.h>

#include "platform/gnome/gnome_module_hooks.h"

char *gnome_foreground_process(char *dest, int capacity) {
    if (capacity > 0) dest[0] = '\0';
    return nullptr;
}

char *gnome_foreground_class(char *dest, int capacity) {
    if (capacity > 0) dest[0] = '\0';
    return nullptr;
}

void gnome_focus_source(char *dest, size_t size) {
    snprintf(dest, size, "none: GNOME does not name the focused application to its clients");
}
