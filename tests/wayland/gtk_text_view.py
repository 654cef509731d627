#!/usr/bin/python3
# A window holding one GTK text view, as a user's editor would: what it holds is written to OUT
# whenever it changed (at most every 100 ms), so a test reads what arrived.
#   gtk_text_view.py GTK_VERSION OUT     (GTK_VERSION 3.0 or 4.0; the app_id is qv-gtk3 or qv-gtk4)
import os
import sys

import gi

version, out = sys.argv[1], sys.argv[2]
gi.require_version("Gtk", version)
from gi.repository import GLib, Gtk  # noqa: E402

major = version.split(".")[0]
GLib.set_prgname("qv-gtk" + major)
if major == "4":
    Gtk.init()
else:
    Gtk.init(None)
view = Gtk.TextView()
scrolled = Gtk.ScrolledWindow()
window = Gtk.Window()
loop = GLib.MainLoop()
if major == "4":
    scrolled.set_child(view)
    window.set_child(scrolled)
    window.connect("close-request", lambda *_: loop.quit())
    window.present()
else:
    scrolled.add(view)
    window.add(scrolled)
    window.connect("destroy", lambda *_: loop.quit())
    window.show_all()
buffer = view.get_buffer()
changed = [True]
buffer.connect("changed", lambda *_: changed.__setitem__(0, True))


def save():
    if changed[0]:
        changed[0] = False
        start, end = buffer.get_bounds()
        with open(out + ".tmp", "w", encoding="utf-8") as f:
            f.write(buffer.get_text(start, end, True))
        os.rename(out + ".tmp", out)
    return True


GLib.timeout_add(100, save)
loop.run()
