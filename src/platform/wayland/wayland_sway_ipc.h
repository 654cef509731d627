// Asking sway, over its IPC socket (SWAYSOCK), which process owns the focused window. Internal to
// the module.
#pragma once

// The focused window's pid, or 0 when sway's socket is not found (SWAYSOCK, else the one the
// compositor of this connection made), sway does not answer, or the focused window has none.
long sway_focused_pid(void);
