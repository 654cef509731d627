#include "platform/eis/eis_keyboard.h"

#include <unistd.h>

#ifdef QV_HAVE_LIBEI

#include <poll.h>

#include <libei.h>

void eis_keyboard::handle(ei_event *e) {
    ei_device *d = ei_event_get_device(e);
    switch (ei_event_get_type(e)) {
    case EI_EVENT_DISCONNECT:
        dead_ = true;
        break;
    case EI_EVENT_SEAT_ADDED:
        ei_seat_bind_capabilities(ei_event_get_seat(e), EI_DEVICE_CAP_KEYBOARD, nullptr);
        break;
    case EI_EVENT_DEVICE_ADDED:
        if (!keyboard_ && ei_device_has_capability(d, EI_DEVICE_CAP_KEYBOARD))
            keyboard_ = ei_device_ref(d);
        break;
    case EI_EVENT_DEVICE_REMOVED:
        if (d == keyboard_) {
            ei_device_unref(keyboard_);
            keyboard_ = nullptr;
            resumed_ = false;
        }
        break;
    case EI_EVENT_DEVICE_RESUMED:
        if (d == keyboard_) {
            ei_device_start_emulating(keyboard_, ++sequence_);
            resumed_ = true;
        }
        break;
    case EI_EVENT_DEVICE_PAUSED:
        if (d == keyboard_) resumed_ = false;
        break;
    case EI_EVENT_PONG:
        if (ei_event_pong_get_ping(e) == waiting_) ponged_ = true;
        break;
    default:
        break;
    }
    ei_event_unref(e);
}

// Reads what the server sent, waiting up to timeout_ms for something to come.
void eis_keyboard::pump(int timeout_ms) {
    pollfd p{ei_get_fd(ei_), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLERR | POLLHUP))) dead_ = true;
    ei_dispatch(ei_);
    while (ei_event *e = ei_get_event(ei_))
        handle(e);
}

bool eis_keyboard::open(int fd, int timeout_ms, std::string *why) {
    close();
    ei_ = ei_new_sender(nullptr);
    ei_configure_name(ei_, "quavel");
    if (ei_setup_backend_fd(ei_, fd) != 0) {
        *why = "libei could not use the compositor's EIS socket";
        dead_ = true;
        return false;
    }
    if (!wait_ready(timeout_ms)) *why = "the compositor's EIS gave no keyboard";
    return ready_now();
}

void eis_keyboard::close() {
    if (keyboard_) ei_device_unref(keyboard_);
    if (ei_) ei_unref(ei_);
    ei_ = nullptr, keyboard_ = nullptr;
    resumed_ = dead_ = ponged_ = false;
}

bool eis_keyboard::ready() {
    if (ei_ && !dead_) pump(0);
    return ready_now();
}

bool eis_keyboard::wait_ready(int timeout_ms) {
    for (int waited = 0; ei_ && !ready_now() && !dead_ && waited < timeout_ms; waited += 50)
        pump(50);
    return ready_now();
}

bool eis_keyboard::key(uint32_t evdev_code, bool down) {
    if (!ready()) return false;
    ei_device_keyboard_key(keyboard_, evdev_code, down);
    ei_device_frame(keyboard_, ei_now(ei_));
    return !dead_;
}

bool eis_keyboard::sync(int timeout_ms) {
    if (!ready_now()) return false;
    waiting_ = ei_new_ping(ei_);
    ponged_ = false;
    ei_ping(waiting_);
    for (int waited = 0; !ponged_ && !dead_ && waited < timeout_ms; waited += 10)
        pump(10);
    ei_ping_unref(waiting_);
    waiting_ = nullptr;
    return ponged_;
}

#else

bool eis_keyboard::open(int fd, int, std::string *why) {
    if (fd >= 0) ::close(fd);
    *why = "this quavel was built without libei";
    return false;
}

void eis_keyboard::close() {}

bool eis_keyboard::ready() {
    return false;
}

bool eis_keyboard::wait_ready(int) {
    return false;
}

bool eis_keyboard::key(uint32_t, bool) {
    return false;
}

bool eis_keyboard::sync(int) {
    return false;
}

void eis_keyboard::pump(int) {}

void eis_keyboard::handle(struct ei_event *) {}

#endif
