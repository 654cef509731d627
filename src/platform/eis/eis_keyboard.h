// A libei sender's keyboard on a socket that a compositor handed out (KWin's connectToEIS, the
// remote desktop portal's ConnectToEIS): binds the first seat's keyboard, waits until the server
// lets it emulate, sends evdev key codes and waits for the server to have taken them in. One
// object, one connection; every call from one thread at a time (the caller's lock). Built where
// libei is (QV_HAVE_LIBEI); elsewhere it is never ready. Internal to the modules linked to libei.
#pragma once

#include <stdint.h>

#include <string>

class eis_keyboard {
public:
    eis_keyboard() = default;
    eis_keyboard(const eis_keyboard &) = delete;
    eis_keyboard &operator=(const eis_keyboard &) = delete;
    ~eis_keyboard() { close(); }

    // Takes over fd (closed on failure too) and waits up to timeout_ms for a keyboard to emulate;
    // false with the reason.
    bool open(int fd, int timeout_ms, std::string *why);
    void close();
    // Whether the connection is there, and its keyboard ready, after reading what the server sent.
    bool ready();
    // Whether the server ended the connection.
    bool dead() const { return dead_; }
    // Waits up to timeout_ms for the keyboard of a connection opened before (the server may
    // give it late); whether it is ready.
    bool wait_ready(int timeout_ms);
    // One key (an evdev code) pressed or released, in a frame of its own.
    bool key(uint32_t evdev_code, bool down);
    // Waits up to timeout_ms until the server has handled everything sent before.
    bool sync(int timeout_ms);

private:
    void pump(int timeout_ms);
    void handle(struct ei_event *e);
    bool ready_now() const { return ei_ && !dead_ && keyboard_ && resumed_; }

    struct ei *ei_ = nullptr;
    struct ei_device *keyboard_ = nullptr;
    bool resumed_ = false, dead_ = false, ponged_ = false;
    uint32_t sequence_ = 0;
    struct ei_ping *waiting_ = nullptr;
};
