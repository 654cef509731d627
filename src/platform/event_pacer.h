// Pacing for injected input events: each event waits until at least a gap has passed since the
// previous one. Compositors that take keys over D-Bus or libei read them without back pressure,
// so an application that falls behind them is disconnected; and some input stacks (GNOME 43's
// input method path) read a modifier and the key that follows within one millisecond as one
// event. Shared by the backends that inject through such channels.
#pragma once

#include <stdint.h>

class event_pacer {
public:
    // Sleeps until gap_us has passed since the last call's return (none on the first call).
    void wait(uint32_t gap_us);

private:
    uint64_t last_ns_ = 0;
};
