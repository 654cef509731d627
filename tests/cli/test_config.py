"""The worker's settings file (cli/commands_config.cpp): kept by quavel config, read by quavel
start."""
import json
import os
import subprocess

from cli_case import *  # the binary, the settings and CliCase


class ConfigTest(CliCase):
    """The worker's settings file: kept by `quavel config`, read by `quavel start`."""

    def setUp(self):
        super().setUp()
        self.path = os.path.join(self.config, "quavel", "config.json")

    def start(self, *args):
        p = subprocess.Popen([QUAVEL, "start", *args], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.children.append(p)
        self.wait_worker_up(p)
        return p

    def stop(self, p):
        self.ok("stop")
        p.wait(timeout=30)

    def test_set_get_unset_round_trip(self):
        self.assertEqual(self.ok("config"), "")
        self.ok("config", "set", "hotkey", "ctrl+alt+e")
        self.ok("config", "set", "poll-ms", "250")
        self.ok("config", "set", "undo", "false")
        self.ok("config", "set", "picker", "rofi -dmenu -i")
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        self.assertEqual(self.ok("config", "get", "picker"), "rofi -dmenu -i\n")
        self.assertEqual(self.ok("config"), "hotkey=ctrl+alt+e\npoll-ms=250\nundo=false\n"
                                            "picker=rofi -dmenu -i\n")
        listed = self.json_out("config", "--json")
        self.assertEqual(listed["values"], {"hotkey": "ctrl+alt+e", "poll-ms": 250,
                                            "undo": False, "picker": "rofi -dmenu -i"})
        self.assertEqual(listed["path"], self.path)
        self.ok("config", "unset", "undo")
        self.ok("config", "unset", "undo")  # already gone: nothing to do
        self.assertIn("not set", self.fails(1, "config", "get", "undo"))
        # A file the user had opened to others is the user's alone after the next change.
        os.chmod(self.path, 0o640)
        self.ok("config", "set", "mode", "clipboard")
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)

    def test_values_are_checked_as_the_options_are(self):
        cases = [  # key, value, part of the message
            ("mode", "bogus", "not one of typing, clipboard or hotkey"),
            ("backend", "wayland2", "auto, gnome, kde, wayland, x11 or inert"),
            ("hotkey", "ctrl+", ""),
            ("picker-hotkey", "hyper+x", ""),
            ("poll-ms", "5", "20 to 60000"),
            ("poll-ms", "1e3", "20 to 60000"),
            ("undo", "yes", "true or false"),
            ("inject", "fax", "type, paste or auto"),
            ("picker", "  ", "empty"),
        ]
        for key, value, message in cases:
            with self.subTest(key=key, value=value):
                line = self.fails(2, "config", "set", key, value)
                self.assertIn(key, line)
                self.assertIn(message, line)
        line = self.fails(2, "config", "set", "hotky", "ctrl+alt+e")
        self.assertIn("did you mean 'hotkey'?", line)
        self.assertIn("did you mean 'poll-ms'?", self.fails(2, "config", "get", "poll-m"))
        self.assertFalse(os.path.exists(self.path))

    def test_start_reads_the_file_and_options_override_it(self):
        self.ok("config", "set", "hotkey", "ctrl+alt+e")
        self.ok("config", "set", "backend", "inert")
        self.ok("config", "set", "poll-ms", "300")
        p = self.start()
        state = self.json_out("status", "--json")["state"]
        self.assertEqual((state["mode"], state["hotkey"], state["backend"], state["poll_ms"],
                          state["config"]), ("hotkey", "ctrl+alt+e", "inert", 300, self.path))
        self.assertIn("config:   " + self.path, self.ok("status"))
        self.stop(p)
        p = self.start("--mode", "clipboard", "--poll-ms", "40")
        state = self.json_out("status", "--json")["state"]
        self.assertEqual((state["mode"], state["poll_ms"]), ("clipboard", 40))
        self.stop(p)
        os.remove(self.path)
        p = self.start("--backend", "inert")
        self.assertIn("config:   none", self.ok("status"))
        self.stop(p)

    def test_a_bad_file_names_the_key_and_the_worker_does_not_start(self):
        cases = [  # file content, what the message holds
            ('{"mode": "bogus"}', "mode: 'bogus' is not one of typing, clipboard or hotkey"),
            ('{"mdoe": "hotkey"}', "unknown key 'mdoe'; did you mean 'mode'?"),
            ('{"poll-ms": "100"}', "poll-ms: must be a whole number"),
            ('{"undo": 1}', "undo: must be true or false"),
            ('{"hotkey": "ctrl+alt+e",}', "config.json:1:24: not valid JSON"),
            ('["mode"]', "not a JSON object"),
        ]
        os.makedirs(os.path.dirname(self.path))
        for text, message in cases:
            with self.subTest(text=text):
                with open(self.path, "w") as f:
                    f.write(text)
                os.chmod(self.path, 0o600)
                line = self.fails(1, "start", "--backend", "inert")
                self.assertIn(self.path, line)
                self.assertIn(message, line)
                self.assertEqual(self.run_q("status")[0], 1)
                # The same file stops `config set` too rather than being overwritten.
                self.fails(1, "config", "set", "backend", "x11")
                with open(self.path) as f:
                    self.assertEqual(f.read(), text)

    def test_unsafe_files_are_refused(self):
        os.makedirs(os.path.dirname(self.path))
        other = self.write("elsewhere.json", '{"backend": "inert"}')
        os.symlink(other, self.path)
        self.assertIn("symbolic link", self.fails(1, "start"))
        self.fails(1, "config", "set", "mode", "typing")
        with open(other) as f:
            self.assertEqual(f.read(), '{"backend": "inert"}')
        os.remove(self.path)
        with open(self.path, "w") as f:
            f.write('{"picker": "dmenu"}')
        os.chmod(self.path, 0o622)
        self.assertIn("other users may write it", self.fails(1, "start"))
        self.assertIn("other users may write it", self.fails(1, "config"))
