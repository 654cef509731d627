"""quavel setup gnome and setup kde (cli/commands_setup.cpp): what GNOME and KDE need from the user
once, put in place and taken back."""
import ast
import json
import os
import re
import shlex
import shutil
import subprocess

from cli_case import *  # the binary, the settings and CliCase


class GnomeSetupTest(CliCase):
    """quavel setup gnome: the extension and the shortcut put in place for the user, and taken back."""

    KEYS = "org.gnome.settings-daemon.plugins.media-keys"
    PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quavel/"

    def setUp(self):
        super().setUp()
        if not shutil.which("gsettings"):
            self.skipTest("gsettings is not installed (scripts/setup installs it)")
        # GNOME's settings in a keyfile of this user's, not in a settings daemon.
        self.env.update(GSETTINGS_BACKEND="keyfile")
        for schema in ("org.gnome.shell", self.KEYS):
            if subprocess.run(["gsettings", "list-keys", schema], env=self.env,
                              capture_output=True).returncode != 0:
                self.skipTest(f"the GNOME schema {schema} is not installed")
        self.ext = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions",
                                "focus@quavel")

    def get(self, schema, key):
        return subprocess.run(["gsettings", "get", schema, key], env=self.env,
                              capture_output=True, text=True, check=True).stdout.strip()

    def test_setup_installs_binds_and_remove_takes_it_all_back(self):
        store = os.path.join(self.tmp, "it's a store.json")
        for _ in range(2):  # twice: nothing doubles
            st, out, err = self.run_q("--store", store, "setup", "gnome", "--hotkey", "ctrl+alt+e")
            self.assertEqual(st, 0, err)
        self.assertIn("next login", err)
        with open(os.path.join(self.ext, "metadata.json")) as f:
            self.assertEqual(json.load(f)["uuid"], "focus@quavel")
        with open(os.path.join(self.ext, "extension.js")) as f:
            js = f.read()
        self.assertIn("org.quavel.Focus", js)
        # The form the installed shell loads: imports.gi up to 44, an ES module from 45.
        version = subprocess.run(["gnome-shell", "--version"], capture_output=True,
                                 text=True).stdout if shutil.which("gnome-shell") else ""
        major = int(re.search(r"\d+", version).group()) if re.search(r"\d+", version) else 45
        self.assertIn("imports.gi" if major <= 44 else "export default class", js)
        self.assertEqual(self.get("org.gnome.shell", "enabled-extensions"), "['focus@quavel']")
        self.assertEqual(self.get(self.KEYS, "custom-keybindings"), f"['{self.PATH}']")
        binding = f"{self.KEYS}.custom-keybinding:{self.PATH}"
        self.assertEqual(self.get(binding, "binding"), "'<Control><Alt>e'")
        # The store's path in the command, quoted as GNOME splits it (as a shell does).
        command = ast.literal_eval(self.get(binding, "command"))
        self.assertEqual(shlex.split(command), [os.path.realpath(QUAVEL), "--store", store,
                                                "trigger"])

        st, out, err = self.run_q("setup", "gnome", "--remove")
        self.assertEqual(st, 0, err)
        self.assertFalse(os.path.exists(self.ext))
        self.assertIn(self.get("org.gnome.shell", "enabled-extensions"), ("@as []", "[]"))
        self.assertIn(self.get(self.KEYS, "custom-keybindings"), ("@as []", "[]"))
        self.assertEqual(self.get(binding, "binding"), "''")

    def test_other_settings_are_kept(self):
        subprocess.run(["gsettings", "set", "org.gnome.shell", "enabled-extensions",
                        "['other@example']"], env=self.env, check=True)
        self.assertEqual(self.run_q("setup", "gnome")[0], 0)
        self.assertEqual(self.get("org.gnome.shell", "enabled-extensions"),
                         "['other@example', 'focus@quavel']")
        self.assertEqual(self.run_q("setup", "gnome", "--remove")[0], 0)
        self.assertEqual(self.get("org.gnome.shell", "enabled-extensions"), "['other@example']")

    def test_bad_requests_are_refused(self):
        for args, said in ((["--hotkey", "altgr+e"], "GNOME shortcuts cannot use altgr"),
                           (["--hotkey", "ctrl+"], "--hotkey"),
                           (["--remove", "--hotkey", "ctrl+e"], "--remove takes no --hotkey")):
            st, out, err = self.run_q("setup", "gnome", *args)
            self.assertEqual(st, 2, args)
            self.assertIn(said, err, args)
        self.assertFalse(os.path.exists(self.ext))


class KdeSetupTest(CliCase):
    """quavel setup kde: the grant file that names this quavel for KWin, written and taken back."""

    def grant(self):
        return os.path.join(self.home, ".local", "share", "applications", "quavel.desktop")

    def test_setup_writes_the_grant_and_remove_takes_it_back(self):
        for _ in range(2):  # twice: the same file
            st, out, err = self.run_q("setup", "kde")
            self.assertEqual(st, 0, err)
        with open(self.grant()) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        self.assertIn(f"Exec={os.path.realpath(QUAVEL)}", lines)
        self.assertIn("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                      "org_kde_plasma_window_management", lines)
        self.assertEqual(os.stat(self.grant()).st_mode & 0o777, 0o644)
        st, out, err = self.run_q("setup", "kde", "--remove")
        self.assertEqual(st, 0, err)
        self.assertFalse(os.path.exists(self.grant()))
        self.assertEqual(self.run_q("setup", "kde", "--remove")[0], 0)  # nothing left: fine

    def test_a_path_the_exec_key_would_misread_is_refused(self):
        odd = os.path.join(self.tmp, "a dir %f")
        os.makedirs(odd)
        copy = os.path.join(odd, "quavel")
        shutil.copy(os.path.realpath(QUAVEL), copy)
        st = subprocess.run([copy, "setup", "kde"], env=self.env, capture_output=True, text=True)
        self.assertEqual(st.returncode, 1, st.stderr)
        self.assertIn("cannot name", st.stderr)
        self.assertFalse(os.path.exists(self.grant()))
