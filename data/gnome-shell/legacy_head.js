// GNOME Shell 40 to 44.
const {Gio, GLib, Shell} = imports.gi;

