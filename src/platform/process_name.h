// Naming a process, as application rules see it. Shared by the desktop backends.
#pragma once

#include <string>

// The program's file name from /proc/PID/exe, or /proc/PID/comm when exe cannot be read; empty
// when neither can.
std::string process_file_name(long pid);

// Copies name into dest (capacity bytes, cut at a character boundary); dest, or NULL when the
// name is empty (dest then holds "").
char *name_copy_out(const std::string &name, char *dest, int capacity);
