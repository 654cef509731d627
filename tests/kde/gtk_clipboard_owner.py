#!/usr/bin/python3
# A GTK 4 window that copies several types at once, as an editor copying rich text and an image
# does: once it has the focus it owns the clipboard with every type given, each with the bytes of
# its file, and serves them until another program takes the clipboard.
#   gtk_clipboard_owner.py MIME FILE [MIME FILE]...
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

types = {}
for mime, path in zip(sys.argv[1::2], sys.argv[2::2]):
    with open(path, "rb") as f:
        types[mime] = f.read()

GLib.set_prgname("qv-copier")
Gtk.init()
window = Gtk.Window(title="copier")
window.set_child(Gtk.Label(label="copies"))
loop = GLib.MainLoop()
window.connect("close-request", lambda *_: loop.quit())
owned = [False]


def own(*_):
    # A Wayland client may set the clipboard only while it has the keyboard focus.
    if window.is_active() and not owned[0]:
        owned[0] = True
        content = Gdk.ContentProvider.new_union(
            [Gdk.ContentProvider.new_for_bytes(m, GLib.Bytes.new(b)) for m, b in types.items()]
        )
        window.get_clipboard().set_content(content)


window.connect("notify::is-active", own)
window.present()
loop.run()
