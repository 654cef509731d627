// Tells quavel which window has the keyboard focus. GNOME Shell names the focused window to no
// ordinary client: this extension exports it on the session bus (name org.quavel.Focus, object
// /org/quavel/Focus), with its WM class, application id and process id, and a signal when the
// focus moves. Nothing else is exported; nothing is kept or written.
const FOCUS_IFACE = `<node>
  <interface name="org.quavel.Focus1">
    <method name="Get">
      <arg type="s" direction="out" name="wm_class"/>
      <arg type="s" direction="out" name="app_id"/>
      <arg type="u" direction="out" name="pid"/>
    </method>
    <signal name="Changed">
      <arg type="s" name="wm_class"/>
      <arg type="s" name="app_id"/>
      <arg type="u" name="pid"/>
    </signal>
  </interface>
</node>`;

class FocusService {
    enable() {
        this._dbus = Gio.DBusExportedObject.wrapJSObject(FOCUS_IFACE, this);
        this._dbus.export(Gio.DBus.session, '/org/quavel/Focus');
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, 'org.quavel.Focus',
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._focusId = global.display.connect('notify::focus-window', () => this._changed());
    }

    disable() {
        global.display.disconnect(this._focusId);
        Gio.bus_unown_name(this._name);
        this._dbus.unexport();
        this._dbus = null;
    }

    _focus() {
        const win = global.display.focus_window;
        if (!win)
            return ['', '', 0];
        const app = Shell.WindowTracker.get_default().get_window_app(win);
        const appId = (app && app.get_id()) || win.get_gtk_application_id() || '';
        const pid = win.get_pid();
        return [win.get_wm_class() || '', appId, pid > 0 ? pid : 0];
    }

    Get() {
        return this._focus();
    }

    _changed() {
        this._dbus.emit_signal('Changed', new GLib.Variant('(ssu)', this._focus()));
    }
}
