#!/usr/bin/python3
# A desktop portal backend for the tests, behind the real xdg-desktop-portal: the remote desktop
# and clipboard implementations (org.freedesktop.impl.portal.RemoteDesktop, .Clipboard) that a
# desktop's portal backend provides, over a headless mutter's own remote desktop service. Its
# dialog is a file: when a Start comes without restore data that it gave out before, it "shows the
# dialog" (appends "dialog" to LOG) and answers with the first word of ANSWER ("allow" or "deny").
# A start restored from its data appends "restored" and asks nothing. The frontend under test
# turns that data into the restore token the client keeps. Every EIS socket mutter gives out is
# handed on (ConnectToEIS), where mutter has it. Its global shortcuts (.GlobalShortcuts) are bound
# after a dialog answered the same way ("shortcuts TRIGGER" in LOG, "shortcuts-app APP_ID" for
# the session); a line "press" on stdin is the
# user pressing them: each bound session's shortcuts are activated and deactivated, and "ok" said.
#   portal_backend.py LOG ANSWER       (prints "ready" once its name is taken)
import os
import sys

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
MSESSION = RD + ".Session"
NAME = "org.freedesktop.impl.portal.desktop.quaveltest"
PATH = "/org/freedesktop/portal/desktop"
RESTORE = ("quavel-test", 1, GLib.Variant("s", "allowed"))

log_path, answer_path = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)

IFACES = """
<node>
 <interface name="org.freedesktop.impl.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
  </method>
  <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/>
  </method>
  <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="s" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
  </method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
  </signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.Clipboard">
  <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
  </method>
  <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
  </method>
  <method name="SelectionWrite"><arg type="o" direction="in"/><arg type="u" direction="in"/>
   <arg type="h" direction="out"/></method>
  <method name="SelectionWriteDone"><arg type="o" direction="in"/><arg type="u" direction="in"/>
   <arg type="b" direction="in"/></method>
  <method name="SelectionRead"><arg type="o" direction="in"/><arg type="s" direction="in"/>
   <arg type="h" direction="out"/></method>
  <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
  <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
  <property name="version" type="u" access="read"/>
 </interface>
</node>
"""
SESSION_IFACE = """
<node><interface name="org.freedesktop.impl.portal.Session">
 <method name="Close"/><signal name="Closed"/>
 <property name="version" type="u" access="read"/>
</interface></node>
"""

sessions = {}  # portal session handle -> {"mutter": path, "clipboard": bool, "reg": id, "sub": id}


def note(word):
    with open(log_path, "a") as f:
        f.write(word + "\n")


def mutter(path, iface, method, args=None, with_fds=False):
    if with_fds:
        return bus.call_with_unix_fd_list_sync(RD, path, iface, method, args, None, 0, 5000, None,
                                               None)
    return bus.call_sync(RD, path, iface, method, args, None, 0, 5000, None)


def relay_clipboard(handle):
    def on_signal(conn, sender, path, iface, name, params):
        if name not in ("SelectionOwnerChanged", "SelectionTransfer"):
            return
        children = [params.get_child_value(i) for i in range(params.n_children())]
        if name == "SelectionOwnerChanged":
            # mutter's keys and its list in a tuple, in the portal's form.
            opts = params.unpack()[0]
            types = opts.get("mime-types", ([],))
            types = list(types[0]) if isinstance(types, tuple) else list(types)
            children = [GLib.Variant("a{sv}", {
                "mime_types": GLib.Variant("as", types),
                "session_is_owner": GLib.Variant("b", bool(opts.get("session-is-owner", False)))})]
        bus.emit_signal(None, PATH, "org.freedesktop.impl.portal.Clipboard", name,
                        GLib.Variant.new_tuple(GLib.Variant("o", handle), *children))
    return on_signal


def close_session(handle):
    s = sessions.pop(handle, None)
    if not s:
        return
    bus.unregister_object(s["reg"])
    if s.get("sub"):
        bus.signal_unsubscribe(s["sub"])
    try:
        mutter(s["mutter"], MSESSION, "Stop")
    except GLib.Error:
        pass


def on_session_call(conn, sender, path, iface, method, params, inv):
    close_session(path)
    if path in sessions_gs:
        bus.unregister_object(sessions_gs.pop(path))
        bound.pop(path, None)
    inv.return_value(None)


session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_IFACE).interfaces[0]


def answer():
    try:
        with open(answer_path) as f:
            return (f.read().split() or ["deny"])[0]
    except OSError:
        return "deny"


def fd_reply(inv, result):
    r, fds = result
    inv.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)),
                                       Gio.UnixFDList.new_from_array([fds.get(r.unpack()[0])]))


bound = {}  # global shortcuts session handle -> [shortcut ids]


def on_shortcuts_call(method, args, params, inv):
    if method == "CreateSession":
        handle = args[1]
        note("shortcuts-app " + (args[2] or "-"))
        reg = bus.register_object(handle, session_info, on_session_call, None, None)
        bound[handle] = []
        sessions_gs[handle] = reg
        inv.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method == "BindShortcuts":
        note("shortcuts " + " ".join(o.get("preferred_trigger", "-") for _, o in args[2]))
        if answer() != "allow":
            inv.return_value(GLib.Variant("(ua{sv})", (1, {})))
            return
        bound[args[1]] = [sid for sid, _ in args[2]]
        given = [(sid, {"description": GLib.Variant("s", o.get("description", "")),
                        "trigger_description": GLib.Variant("s", o.get("preferred_trigger", ""))})
                 for sid, o in args[2]]
        inv.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", given)})))
    else:
        inv.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", [])})))


sessions_gs = {}


def press():
    iface = "org.freedesktop.impl.portal.GlobalShortcuts"
    t = GLib.get_monotonic_time() // 1000
    for handle, ids in bound.items():
        for sid in ids:
            for name in ("Activated", "Deactivated"):
                bus.emit_signal(None, PATH, iface, name,
                                GLib.Variant("(osta{sv})", (handle, sid, t, {})))


def on_stdin(channel, cond):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "press":
        press()
        bus.flush_sync(None)
    print("ok", flush=True)
    return True


def on_call(conn, sender, path, iface, method, params, inv):
    args = params.unpack()
    if iface.endswith("GlobalShortcuts"):
        on_shortcuts_call(method, args, params, inv)
        return
    try:
        if method == "CreateSession":
            handle = args[1]
            reg = bus.register_object(handle, session_info, on_session_call, None, None)
            m = mutter("/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession").unpack()[0]
            sessions[handle] = {"mutter": m, "clipboard": False, "reg": reg}
            inv.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "SelectDevices":
            s = sessions[args[1]]
            s["restore"] = args[3].get("restore_data")
            s["persist"] = args[3].get("persist_mode", 0)
            inv.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "Start":
            s = sessions[args[1]]
            if s.get("restore") == (RESTORE[0], RESTORE[1], RESTORE[2].unpack()):
                note("restored")
            else:
                note("dialog")
                if answer() != "allow":
                    inv.return_value(GLib.Variant("(ua{sv})", (1, {})))
                    return
            if s["clipboard"]:
                s["sub"] = bus.signal_subscribe(RD, MSESSION, None, s["mutter"], None, 0,
                                                relay_clipboard(args[1]))
            mutter(s["mutter"], MSESSION, "Start")
            results = {"devices": GLib.Variant("u", 1)}
            if s["clipboard"]:
                mutter(s["mutter"], MSESSION, "EnableClipboard", GLib.Variant("(a{sv})", ({},)))
                results["clipboard_enabled"] = GLib.Variant("b", True)
            if s["persist"]:
                results["persist_mode"] = GLib.Variant("u", s["persist"])
                results["restore_data"] = GLib.Variant("(suv)", RESTORE)
            inv.return_value(GLib.Variant("(ua{sv})", (0, results)))
        elif method in ("NotifyKeyboardKeysym", "NotifyKeyboardKeycode"):
            s = sessions[args[0]]
            mutter(s["mutter"], MSESSION, method, GLib.Variant("(ub)", (args[2], args[3] == 1)))
            inv.return_value(None)
        elif method == "ConnectToEIS":
            s = sessions[args[0]]
            try:
                got = mutter(s["mutter"], MSESSION, "ConnectToEIS",
                             GLib.Variant("(a{sv})", ({"device-types": GLib.Variant("u", 1)},)),
                             with_fds=True)
            except GLib.Error:
                note("no eis")  # mutter before 46
                raise
            note("eis")
            fd_reply(inv, got)
        elif method == "RequestClipboard":
            sessions[args[0]]["clipboard"] = True
            inv.return_value(None)
        elif method == "SetSelection":
            types = args[1].get("mime_types", [])
            mutter(sessions[args[0]]["mutter"], MSESSION, method,
                   GLib.Variant("(a{sv})", ({"mime-types": GLib.Variant("as", types)},)))
            inv.return_value(None)
        elif method == "SelectionWrite":
            fd_reply(inv, mutter(sessions[args[0]]["mutter"], MSESSION, method,
                                 GLib.Variant("(u)", (args[1],)), with_fds=True))
        elif method == "SelectionWriteDone":
            mutter(sessions[args[0]]["mutter"], MSESSION, method,
                   GLib.Variant("(ub)", (args[1], args[2])))
            inv.return_value(None)
        elif method == "SelectionRead":
            fd_reply(inv, mutter(sessions[args[0]]["mutter"], MSESSION, method,
                                 GLib.Variant("(s)", (args[1],)), with_fds=True))
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
    except (GLib.Error, KeyError) as e:
        inv.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(e))


def on_get(conn, sender, path, iface, prop):
    if prop == "AvailableDeviceTypes":
        return GLib.Variant("u", 1)
    return GLib.Variant("u", 2 if iface.endswith("RemoteDesktop") else 1)


node = Gio.DBusNodeInfo.new_for_xml(IFACES)
for info in node.interfaces:
    bus.register_object(PATH, info, on_call, on_get, None)


def on_name(conn, name):
    print("ready", flush=True)


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, on_name, None)
loop = GLib.MainLoop()
loop.run()
