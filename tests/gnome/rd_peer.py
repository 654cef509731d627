#!/usr/bin/python3
# Another client of a headless GNOME's remote desktop service, for the tests: it holds a session
# open as the user's keyboard (a headless compositor has none, and clients take the keyboard only
# once the seat has one), taps Shift once so that the first keys of the code under test reach the
# focused window, and owns or reads the clipboard as another application would. Commands, one a
# line on stdin, each answered with one line ("ok ..." or "error ..."):
#   own FILE    owns the clipboard with the types of FILE (JSON: {mime: base64 bytes}) and serves
#               them until the next own
#   read FILE   writes every type of the clipboard, with its bytes, to FILE in the same form
#   key KEYSYM  presses and releases the key of KEYSYM (a number)
#   keys K1 K2  presses K1, K2... in order, each a millisecond and more after the last, and
#               releases them in reverse (a shortcut)
#   codes C1 C2 the same with the keys' evdev codes: what they type is the layout's
#   served N    waits up to 10 s until N requests for what it owns have been answered in all
#   types N     waits up to 10 s until another client owns the clipboard with N types (a read of a
#               type an owner no longer has never ends)
import base64
import json
import os
import sys
import time

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
SESSION = RD + ".Session"

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()
state = {"types": [], "own": False, "served": {}, "transfers": 0}


def call(path, iface, method, args=None, fds=None, with_fds=False):
    if with_fds or fds is not None:
        return bus.call_with_unix_fd_list_sync(RD, path, iface, method, args, None, 0, 5000, fds,
                                               None)
    return bus.call_sync(RD, path, iface, method, args, None, 0, 5000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession").unpack()[0]


def on_signal(conn, sender, path, iface, name, params):
    if name == "SelectionOwnerChanged":
        opts = params.unpack()[0]
        types = opts.get("mime-types", ([],))
        state["types"] = list(types[0]) if isinstance(types, tuple) else list(types)
        state["own"] = bool(opts.get("session-is-owner", False))
    elif name == "SelectionTransfer":
        mime, serial = params.unpack()
        data = state["served"].get(mime)
        ok = False
        if data is not None and state["own"]:
            r, fdl = call(session, SESSION, "SelectionWrite", GLib.Variant("(u)", (serial,)),
                          with_fds=True)
            fd = fdl.get(r.unpack()[0])
            os.write(fd, data)
            os.close(fd)
            ok = True
        call(session, SESSION, "SelectionWriteDone", GLib.Variant("(ub)", (serial, ok)))
        state["transfers"] += 1


bus.signal_subscribe(RD, SESSION, None, session, None, 0, on_signal)
call(session, SESSION, "Start")
call(session, SESSION, "EnableClipboard", GLib.Variant("(a{sv})", ({},)))
for down in (True, False):
    call(session, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe1, down)))
    time.sleep(0.005)


def pump_until(cond, seconds=5.0):
    ctx = loop.get_context()
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        ctx.iteration(False)
        time.sleep(0.005)
    return cond()


def read_type(mime):
    # One read at a time per session: the last one ends a moment after its data has come.
    for attempt in range(500):
        try:
            r, fdl = call(session, SESSION, "SelectionRead", GLib.Variant("(s)", (mime,)),
                          with_fds=True)
            break
        except GLib.Error as e:
            if "in parallel" not in e.message or attempt == 499:
                raise
            time.sleep(0.002)
    fd = fdl.get(r.unpack()[0])
    os.set_blocking(fd, True)
    out = b""
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        out += chunk
    os.close(fd)
    return out


def command(line):
    verb, _, arg = line.strip().partition(" ")
    if verb == "own":
        with open(arg) as f:
            served = {k: base64.b64decode(v) for k, v in json.load(f).items()}
        state["served"] = served
        types = GLib.Variant("as", list(served))
        call(session, SESSION, "SetSelection", GLib.Variant("(a{sv})", ({"mime-types": types},)))
        if not pump_until(lambda: state["own"]):
            return "error not announced as the owner"
        return "ok"
    if verb == "read":
        pump_until(lambda: False, 0.1)
        if state["own"]:
            return "error this peer owns the clipboard"
        got = {t: base64.b64encode(read_type(t)).decode() for t in state["types"]}
        with open(arg, "w") as f:
            json.dump(got, f)
        return "ok %d" % len(got)
    if verb in ("key", "keys", "codes"):
        syms = [int(k) for k in arg.split()]
        method = "NotifyKeyboardKeycode" if verb == "codes" else "NotifyKeyboardKeysym"
        for down, order in ((True, syms), (False, list(reversed(syms)))):
            for k in order:
                call(session, SESSION, method, GLib.Variant("(ub)", (k, down)))
                time.sleep(0.005)
        return "ok"
    if verb == "types":
        if not pump_until(lambda: not state["own"] and len(state["types"]) == int(arg), 10.0):
            return "error %d types" % len(state["types"])
        return "ok"
    if verb == "served":
        if not pump_until(lambda: state["transfers"] >= int(arg), 10.0):
            return "error %d served" % state["transfers"]
        return "ok"
    return "error unknown command"


def on_stdin(channel, cond):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        reply = command(line)
    except GLib.Error as e:
        reply = "error " + e.message.replace("\n", " ")
    print(reply, flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
print("ready", flush=True)
loop.run()
