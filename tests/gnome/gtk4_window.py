#!/usr/bin/python3
# A GTK window with one text view, for the tests: whenever its text changes, the whole text is
# written to the file named by the first argument (through a rename, so a reader never sees half
# of it); "ready" is written to the second once the window has the keyboard focus. GTK 4, or GTK 3
# with a third argument "3" (GTK 3 sends the whole paragraph to the input method at every key).
# The test windows stay off the accessibility bus unless asked.
import os
import sys

import gi

gtk3 = len(sys.argv) > 3 and sys.argv[3] == "3"
# With a fourth argument "a11y", the window takes part in the accessibility bus, as GTK
# applications do by default.
if len(sys.argv) > 4 and sys.argv[4] == "a11y":
    os.environ.pop("GTK_A11Y", None)
    os.environ.pop("NO_AT_BRIDGE", None)
gi.require_version("Gtk", "3.0" if gtk3 else "4.0")
from gi.repository import GLib, Gtk

out, ready = sys.argv[1], sys.argv[2]


def save(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


def on_changed(buf):
    save(out, buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True))


def on_active(win, _param):
    if win.is_active():
        save(ready, "ready")


def on_activate(app):
    win = Gtk.ApplicationWindow(application=app, title="quavel test")
    win.set_default_size(800, 600)
    view = Gtk.TextView()
    view.set_wrap_mode(Gtk.WrapMode.WORD)
    view.get_buffer().connect("changed", on_changed)
    if gtk3:
        win.add(view)
        win.show_all()
    else:
        win.set_child(view)
    win.connect("notify::is-active", on_active)
    win.present()
    view.grab_focus()


app = Gtk.Application(application_id="org.quavel.TestWindow")
app.connect("activate", on_activate)
app.run([])
