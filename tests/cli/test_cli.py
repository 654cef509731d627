#!/usr/bin/env python3
"""End-to-end tests of the quavel command: they run the built binary as a user would, each test in
a fresh temporary HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, never the real ones.

Usage: test_cli.py --quavel PATH [--build-dir DIR] [unittest arguments, e.g. -k Daemon]
"""
import argparse
import ast
import fcntl
import json
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import unittest

QUAVEL = None
BUILD_DIR = None
CLIPBOARD_OWNER = None
SANITIZE = ""

SEED_TRIGGERS = [">>addr", ">>email", ">>signoff"]
ADDR_TEXT = "123 Example Street\nAuckland 1010\nNew Zealand"


class CliCase(unittest.TestCase):
    """A temporary user: home, config and runtime directories, and helpers to run quavel."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quavel-cli-")
        self.home = os.path.join(self.tmp, "home")
        self.config = os.path.join(self.tmp, "config")
        self.runtime = os.path.join(self.tmp, "run")
        for d in (self.home, self.config, self.runtime):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("QUAVEL_STORE", "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK",
                                 "COLUMNS", "XDG_CONFIG_HOME")}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config,
                        XDG_RUNTIME_DIR=self.runtime)
        self.store = os.path.join(self.config, "quavel", "snippets.json")
        self.children = []

    def tearDown(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_q(self, *args, stdin=None, env=None, timeout=60):
        """Runs quavel; returns (exit status, stdout, stderr) as text (bytes kept as escapes)."""
        data = stdin.encode() if isinstance(stdin, str) else stdin
        p = subprocess.run([QUAVEL, *args], input=data, capture_output=True,
                           env=env or self.env, timeout=timeout,
                           stdin=None if data is not None else subprocess.DEVNULL)
        return (p.returncode, p.stdout.decode("utf-8", "backslashreplace"),
                p.stderr.decode("utf-8", "backslashreplace"))

    def run_tty(self, *args, columns=80, env=None, status=0):
        """Runs quavel with standard output on a terminal of this width; returns its output once
        it has exited with this status."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        p = subprocess.Popen([QUAVEL, *args], stdin=subprocess.DEVNULL, stdout=slave,
                             stderr=subprocess.PIPE, env=env or self.env)
        os.close(slave)
        data = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            data += chunk
        os.close(master)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, status, err)
        return data.decode("utf-8").replace("\r\n", "\n")

    def ok(self, *args, **kw):
        rc, out, err = self.run_q(*args, **kw)
        self.assertEqual(rc, 0, f"quavel {args!r} failed: {err}")
        return out

    def fails(self, status, *args, **kw):
        """Runs a command that must fail with this status and one 'quavel: ' line on stderr."""
        rc, out, err = self.run_q(*args, **kw)
        self.assertEqual(rc, status, f"quavel {args!r}: stdout {out!r} stderr {err!r}")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, f"quavel {args!r} stderr: {err!r}")
        self.assertTrue(lines[0].startswith("quavel: "), lines[0])
        return lines[0]

    def json_out(self, *args, **kw):
        return json.loads(self.ok(*args, **kw))

    def wait_worker_up(self, p, seconds=15):
        """Waits until the worker started as p runs and has published its state (status reports
        a worker as running as soon as it holds its pid file, its state a moment later)."""
        deadline = time.monotonic() + seconds
        while True:
            rc, out, _ = self.run_q("status", "--json")
            if rc == 0 and json.loads(out)["state"] is not None:
                return
            if p.poll() is not None:
                self.fail(f"the worker ended with {p.returncode}: "
                          f"{p.stderr.read() if p.stderr else ''}")
            self.assertLess(time.monotonic(), deadline, "the worker never came up")
            time.sleep(0.05)

    def triggers(self):
        return [s["trigger"] for s in self.json_out("list", "--json")["snippets"]]

    def store_bytes(self):
        with open(self.store, "rb") as f:
            return f.read()

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path


class BasicsTest(CliCase):
    COMMANDS = ["list", "folders", "show", "add", "edit", "mv-folder", "rm", "import", "export",
                "render", "expand", "match", "rule", "rules", "stats", "start", "status", "stop",
                "path", "completion"]

    def test_version_and_help_on_every_command(self):
        self.assertRegex(self.ok("--version"), r"^quavel \d+\.\d+\.\d+\n$")
        top = self.ok("--help")
        for cmd in self.COMMANDS:
            with self.subTest(cmd=cmd):
                self.assertIn(cmd, top)
                self.assertIn(f"Usage: quavel {cmd}", self.ok(cmd, "--help"))

    def test_usage_errors_exit_2(self):
        cases = [
            [],
            ["bogus"],
            ["list", "--bogus"],
            ["show"],
            ["add"],
            ["add", "t", "text", "--file", "f"],
            ["edit"],
            ["edit", "t", "--text", "a", "--file", "f"],
            ["rm"],
            ["import"],
            ["render"],
            ["expand"],
            ["expand", "t", "--backend", "mir"],
            ["match"],
            ["rule", "firefox"],
            ["rule", "firefox", "--allow", "--block"],
            ["rule", "firefox", "--remove", "--prefix", ""],
            ["mv-folder", "Work"],
            ["list", "--plain", "--json"],
            ["import", "-", "--strict", "--bogus"],
            ["start", "--mode", "sometimes"],
            ["start", "--mode", "hotkey"],
            ["start", "--hotkey", "ctrl+"],
            ["start", "--hotkey", "ctrl+shift"],
            ["start", "--hotkey", "ctrl+e+f"],
            ["start", "--hotkey", "ctrl+ctrl+e"],
            ["start", "--hotkey", "ctrl+\u00e9"],
            ["start", "--poll-ms", "5"],
            ["start", "--poll-ms", "many"],
            ["--store", "", "list"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                rc, _, err = self.run_q(*argv)
                self.assertEqual(rc, 2, err)
                self.assertTrue(err.startswith("quavel") or "Usage" in err, err)
        self.assertFalse(os.path.exists(self.store))

    def test_mistyped_commands_and_options_are_named(self):
        cases = [
            (["lst"], "unknown command 'lst'; did you mean 'list'?"),
            (["stopp"], "did you mean 'stop'?"),
            (["rul"], "did you mean 'rule' or 'rules'?"),
            (["mvfolder", "a", "b"], "did you mean 'mv-folder'?"),
            (["xyzzy"], "unknown command 'xyzzy' (see quavel --help)"),
            (["--bogus"], "unknown option '--bogus' (see quavel --help)"),
            (["--store", "s.json", "-x", "list"], "unknown option '-x'"),
            (["list", "--jsn"], "unknown option '--jsn' for list; did you mean '--json'? "
                                "(see quavel list --help)"),
            (["start", "--dryrun"], "did you mean '--dry-run'?"),
            (["rule", "x", "--remov=1"], "unknown option '--remov' for rule; did you mean "
                                         "'--remove'?"),
            (["show"], "(see quavel show --help)"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                self.assertIn(message, self.fails(2, *argv))

    def test_values_out_of_range_are_usage_errors(self):
        cases = [
            (["add", "", "x"], "trigger must not be empty"),
            (["add", "t" * 256, "x"], "trigger too long (max 255 bytes)"),
            (["add", "f", "x", "--folder", "f" * 128], "folder too long (max 127 bytes)"),
            (["add", "a", "x", "--apps", "a" * 512], "apps too long (max 511 bytes)"),
            (["add", "t", "x" * 65536], "text too long"),
            (["edit", ">>addr", "--rename", ""], "trigger must not be empty"),
            (["mv-folder", "Work", "w" * 128], "new folder too long"),
            (["rule", "x", "--prefix", "p" * 32], "prefix too long"),
            (["rule", "p" * 128, "--block"], "process name too long"),
            (["match", "x", "--app", "a" * 256], "application name too long"),
            (["start", "--poll-ms", "70000"], "70000"),
            (["--store", self.tmp + "/", "list"], "store path names a directory"),
            (["list", "--store", "/" + "s" * 1100], "store path too long"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv[:2]):
                self.assertIn(message, self.fails(2, *argv))
        self.assertFalse(os.path.exists(self.store))

    def test_add_without_text_on_a_terminal_is_a_usage_error(self):
        master, slave = os.openpty()
        try:
            p = subprocess.run([QUAVEL, "add", "t"], stdin=slave, capture_output=True,
                               env=self.env, timeout=30)
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertFalse(os.path.exists(self.store))

    def test_store_location_rules(self):
        other = os.path.join(self.tmp, "other.json")
        cases = [
            ("XDG_CONFIG_HOME", {}, [], self.store),
            ("HOME when XDG_CONFIG_HOME is unset", {"XDG_CONFIG_HOME": None}, [],
             os.path.join(self.home, ".config/quavel/snippets.json")),
            ("a relative XDG_CONFIG_HOME is ignored", {"XDG_CONFIG_HOME": "rel"}, [],
             os.path.join(self.home, ".config/quavel/snippets.json")),
            ("QUAVEL_STORE", {"QUAVEL_STORE": other}, [], other),
            ("--store beats QUAVEL_STORE", {"QUAVEL_STORE": "/nowhere.json"},
             ["--store", other], other),
            ("--store after the command", {}, ["@", "--store", other], other),
        ]
        for name, env_change, args, expected in cases:
            with self.subTest(name):
                env = dict(self.env)
                for k, v in env_change.items():
                    if v is None:
                        env.pop(k, None)
                    else:
                        env[k] = v
                argv = ["path"] + args[1:] if args[:1] == ["@"] else args + ["path"]
                self.assertEqual(self.ok(*argv, env=env), expected + "\n")

    def test_relative_store_is_made_absolute(self):
        rc = subprocess.run([QUAVEL, "--store", "rel/s.json", "path"], capture_output=True,
                            env=self.env, cwd=self.tmp, text=True)
        self.assertEqual(rc.stdout, os.path.join(self.tmp, "rel/s.json") + "\n")

    def test_first_run_shows_the_examples_and_creates_nothing(self):
        self.assertEqual(self.triggers(), SEED_TRIGGERS)
        self.assertFalse(os.path.exists(os.path.dirname(self.store)))


class SnippetCommandsTest(CliCase):
    def test_add_show_edit_rm(self):
        self.ok("add", ":sig", "Best,\nAda", "--folder", "Mail", "--apps", "thunderbird")
        obj = self.json_out("show", "--json", ":sig")
        self.assertEqual(obj, {"trigger": ":sig", "text": "Best,\nAda", "folder": "Mail",
                               "apps": "thunderbird"})
        self.assertEqual(self.triggers(), SEED_TRIGGERS + [":sig"])
        self.assertIn("Best,\nAda", self.ok("show", ":sig"))

        # edit changes only what it names
        self.ok("edit", ":sig", "--folder", "Work")
        self.assertEqual(self.json_out("show", "--json", ":sig"),
                         dict(obj, folder="Work"))
        self.ok("edit", ":sig", "--rename", ":sign", "--text", "Cheers")
        self.assertEqual(self.json_out("show", "--json", ":sign"),
                         {"trigger": ":sign", "text": "Cheers", "folder": "Work",
                          "apps": "thunderbird"})
        self.fails(1, "show", ":sig")

        self.ok("rm", ":sign", ">>email")
        self.assertEqual(self.triggers(), [">>addr", ">>signoff"])

    def test_text_sources(self):
        path = self.write("body.txt", "from a file\nsecond line\n")
        cases = [
            ("argument", ["add", "a1", "as given\n"], None, "as given\n"),
            ("file, final newline dropped", ["add", "a2", "--file", path], None,
             "from a file\nsecond line"),
            ("standard input", ["add", "a3"], "piped\r\n", "piped"),
            ("--file -", ["add", "a4", "--file", "-"], "dash\n", "dash"),
            ("edit --file", ["edit", "a1", "--file", path], None, "from a file\nsecond line"),
        ]
        for name, argv, stdin, text in cases:
            with self.subTest(name):
                self.ok(*argv, stdin=stdin)
                self.assertEqual(self.json_out("show", "--json", argv[1])["text"], text)

    def test_an_empty_text_from_a_pipe_or_file_is_refused(self):
        empty = self.write("empty.txt", "")
        newline = self.write("newline.txt", "\n")
        refused = [
            (["add", ":x"], None, "the text from standard input is empty"),
            (["add", ":x"], "\n", "the text from standard input is empty"),
            (["add", ":x", "--file", empty], None, f"the text from {empty} is empty"),
            (["add", ":x", "--file", "-"], "", "the text from standard input is empty"),
            (["edit", ">>addr", "--file", newline], None, f"the text from {newline} is empty"),
        ]
        for argv, stdin, message in refused:
            with self.subTest(argv=argv, stdin=stdin):
                self.assertEqual(self.fails(1, *argv, stdin=stdin),
                                 f"quavel: {message}; give --allow-empty to save an empty text")
                self.assertFalse(os.path.exists(self.store))
        # Asked for, or given on the command line, an empty text is what the user means.
        self.ok("add", ":e1", "--allow-empty")
        self.ok("add", ":e2", "--file", empty, "--allow-empty")
        self.ok("add", ":e3", "")
        self.ok("edit", ">>addr", "--file", empty, "--allow-empty")
        for trigger in (":e1", ":e2", ":e3", ">>addr"):
            self.assertEqual(self.json_out("show", "--json", trigger)["text"], "")

    def test_list_table_and_filters(self):
        self.ok("add", "long", "x" * 500 + "\nsecond", "--folder", "F")
        out = self.run_tty("list", columns=60)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["TRIGGER", "FOLDER", "APPS", "TEXT"])
        self.assertEqual(len(lines), 5)
        for line in lines:
            self.assertLessEqual(len(line), 60, line)
        self.assertTrue(any(line.startswith("long") and line.endswith("\u2026")
                            for line in lines))
        # A text's first line only, control characters made visible.
        self.assertNotIn("Auckland", out)
        # Piped, nothing is cut, whatever COLUMNS says.
        self.ok("add", "t" * 40, "a trigger wider than a column on a terminal")
        piped = self.ok("list", env=dict(self.env, COLUMNS="60")).splitlines()
        self.assertTrue(piped[-1].startswith("t" * 40 + "  "), piped[-1])
        self.assertTrue(any(line.startswith("long ") and line.endswith("x" * 500 + " \u2026")
                            for line in piped), piped)

        # --plain: tab-separated whole values, escaped so that every record stays on its line.
        self.ok("add", "a\tb", "back\\slash\nnext")
        plain = self.ok("list", "--plain").splitlines()
        self.assertEqual(plain[0], ">>addr\tHome\t*\t" + ADDR_TEXT.replace("\n", "\\n"))
        self.assertEqual(plain[3], "long\tF\t*\t" + "x" * 500 + "\\nsecond")
        self.assertEqual(plain[5], "a\\tb\t\t*\tback\\\\slash\\nnext")
        self.assertEqual(self.ok("list", "--plain", "--folder", "none"), "")

        folder = self.json_out("list", "--json", "--folder", "Work")
        self.assertEqual([s["trigger"] for s in folder["snippets"]], [">>email", ">>signoff"])
        self.assertEqual(self.json_out("list", "--json", "--folder", "none"), {"snippets": []})
        self.assertEqual(self.ok("list", "--folder", "none"), "")

    def test_search_in_triggers_folders_and_texts_in_any_case(self):
        self.ok("add", ";sig", "Best regards,\nÉva Łukasik", "--folder", "Mail")
        self.ok("add", ":tel", "+64 9 555 0100", "--folder", "Numbers", "--apps", "signal")
        cases = [  # searched, triggers found (in list order)
            (";SIG", [";sig"]),              # the trigger
            ("mail", [">>email", ";sig"]),   # a trigger and a folder
            ("éVA ł", [";sig"]),             # the text, letter case ignored beyond ASCII
            ("auckland 1010", [">>addr"]),   # a later line of the text
            ("signal", []),                  # the apps list is not searched
        ]
        for text, found in cases:
            with self.subTest(text=text):
                got = [sn["trigger"] for sn in self.json_out("search", text, "--json")["snippets"]]
                self.assertEqual(got, found)
        table = self.ok("search", "Regards")
        self.assertEqual(table.splitlines()[0].split(), ["TRIGGER", "FOLDER", "APPS", "TEXT"])
        self.assertIn(";sig", table)
        self.assertNotIn(">>addr", table)
        self.assertEqual(self.ok("search", "555", "--plain"), ":tel\tNumbers\tsignal\t+64 9 555 0100\n")
        rc, out, err = self.run_q("search", "nowhere")
        self.assertEqual((rc, out, err), (0, "", "quavel: no snippets contain nowhere\n"))
        self.fails(2, "search")

    def test_edit_in_the_editor(self):
        self.ok("add", ":sig", "Best,\nAda", "--folder", "Mail", "--apps", "thunderbird")
        seen = os.path.join(self.tmp, "seen")
        # The editor records what it was given and how private it was, then does as told.
        editor = self.write("editor.sh", f"""#!/bin/sh
f="$1"
stat -c '%a' "$(dirname "$f")" "$f" > {seen}
cat "$f" >> {seen}
echo "$f" >> {seen}
case "$ACTION" in
  change) sed -i 's/Ada/Ada Lovelace/' "$f" ;;
  fail) sed -i 's/Ada/lost/' "$f"; exit 3 ;;
  empty) : > "$f" ;;
  race) "$QUAVEL" edit :sig --text "by another"; sed -i 's/Ada/mine/' "$f" ;;
esac
""")
        os.chmod(editor, 0o755)

        def edit(action, status=0, **env_vars):
            env = dict(self.env, ACTION=action, QUAVEL=QUAVEL, **env_vars)
            env.setdefault("EDITOR", editor)
            return self.run_q("edit", ":sig", env=env)[0:3:2] if status else self.ok(
                "edit", ":sig", env=env)

        before = self.store_bytes()
        self.assertEqual(edit("none"), "")  # unchanged: nothing saved
        self.assertEqual(self.store_bytes(), before)
        with open(seen) as f:
            modes = f.read().splitlines()
        self.assertEqual(modes[:4], ["700", "600", "Best,", "Ada"])
        self.assertFalse(os.path.exists(os.path.dirname(modes[4])))  # removed afterwards

        for action, message in (("fail", "the editor failed"), ("empty", "the text is empty")):
            with self.subTest(action=action):
                rc, err = edit(action, status=1)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                self.assertEqual(self.store_bytes(), before)
        # Changed by another command while in the editor: that change stays, this one is kept
        # in the file named.
        rc, err = edit("race", status=1)
        self.assertIn("changed by another command", err)
        kept = err.rsplit(" ", 1)[1].strip()
        with open(kept) as f:
            self.assertEqual(f.read(), "Best,\nmine\n")
        shutil.rmtree(os.path.dirname(kept))
        self.assertEqual(self.json_out("show", ":sig", "--json")["text"], "by another")
        self.ok("edit", ":sig", "--text", "Best,\nAda")

        # VISUAL before EDITOR, and the command line is run through the shell, as git does.
        edit("change", VISUAL=f"sh {shlex.quote(editor)}", EDITOR="false")
        self.assertEqual(self.json_out("show", ":sig", "--json"),
                         {"trigger": ":sig", "text": "Best,\nAda Lovelace", "folder": "Mail",
                          "apps": "thunderbird"})
        rc, out, err = self.run_q("edit", ":nope", env=dict(self.env, EDITOR=editor))
        self.assertEqual(rc, 1)
        self.assertIn("no such trigger", err)

    def test_long_folders_and_apps_give_way_to_the_text(self):
        # One long folder or apps value must not squeeze every text to a few characters.
        self.ok("add", ":w", "the text that should stay readable on an 80-column line",
                "--folder", "A folder name of thirty-two chr", "--apps",
                "thunderbird, evolution, geary, kmail")
        lines = self.run_tty("list", columns=80).splitlines()
        text_at = lines[0].index("TEXT")
        self.assertLessEqual(text_at, 80 - 80 // 3, lines[0])
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
        row = next(line for line in lines if line.startswith(":w "))
        self.assertTrue(row[text_at:].startswith("the text that should stay"), row)

    def test_narrow_terminal_keeps_triggers_apart(self):
        for i in range(3):
            self.ok("add", f";kao joy 0{i}", f"kaomoji number {i} " * 5, "--folder", "Kaomoji",
                    "--apps", "firefox, thunderbird")
        lines = self.run_tty("list", columns=40).splitlines()
        for line in lines:
            self.assertLessEqual(columns(line), 40, line)
        shown = [line.split("  ")[0] for line in lines[4:]]
        self.assertEqual(shown, [";kao joy 00", ";kao joy 01", ";kao joy 02"])
        # A common start longer than the column would take: cut after what tells them apart.
        self.ok("add", "z" * 45 + "1", "one")
        self.ok("add", "z" * 45 + "2", "two")
        cells = [line.split(" ")[0] for line in self.run_tty("list", columns=40).splitlines()]
        self.assertIn("z" * 45 + "1", cells)
        self.assertIn("z" * 45 + "2", cells)

    def test_folders_and_renaming_one(self):
        self.assertEqual(self.json_out("folders", "--json"),
                         {"folders": [{"name": "Home", "count": 1}, {"name": "Work", "count": 2}]})
        self.ok("add", "loose", "no folder")
        table = self.ok("folders").splitlines()
        self.assertEqual([line.split("  ")[0] for line in table],
                         ["FOLDER", "(no folder)", "Home", "Work"])
        self.ok("mv-folder", "Work", "Office")
        self.assertEqual([(s["trigger"], s["folder"]) for s in
                          self.json_out("list", "--json")["snippets"]],
                         [(">>addr", "Home"), (">>email", "Office"), (">>signoff", "Office"),
                          ("loose", "")])
        # Into an existing folder: merged; the texts stay.
        self.ok("mv-folder", "Office", "Home")
        self.assertEqual(self.json_out("folders", "--json")["folders"],
                         [{"name": "", "count": 1}, {"name": "Home", "count": 3}])
        self.assertEqual(self.json_out("show", "--json", ">>email")["text"],
                         "someone@example.com")

    def test_failures_leave_the_store_alone(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        cases = [
            (["add", "keep", "again"], 1, "trigger already exists: keep"),
            (["add", "", "x"], 2, "trigger must not be empty"),
            (["edit", "missing", "--text", "x"], 1, "no such trigger: missing"),
            (["edit", "keep", "--rename", ">>addr"], 1, "trigger already exists: >>addr"),
            (["rm", "keep", "missing"], 1, "no such trigger: missing"),
            (["add", "f", "x", "--folder", "f" * 128], 2, "folder too long (max 127 bytes)"),
            (["add", "a", "x", "--apps", "a" * 512], 2, "apps too long (max 511 bytes)"),
            (["add", "t", "--file", os.path.join(self.tmp, "nope")], 1, "cannot open"),
            (["add", "t", "--file", self.tmp], 1, "Is a directory"),
            (["add", "t", "--file", self.write("long.txt", "x" * 65536)], 1, "text too long"),
            (["mv-folder", "Nowhere", "Work"], 1, "no such folder: Nowhere"),
            (["rule", "nobody", "--remove"], 1, "no such rule: nobody"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv[:2]):
                self.assertIn(message, self.fails(status, *argv))
                self.assertEqual(self.store_bytes(), before)


class TransferTest(CliCase):
    def test_export_then_import_round_trip(self):
        self.ok("add", "q", 'quote " back \\ tab \t done')
        exported = os.path.join(self.tmp, "out", "backup.json")
        os.makedirs(os.path.dirname(exported))
        self.ok("export", exported)
        with open(exported) as f:
            doc = json.load(f)
        self.assertEqual(doc, self.json_out("list", "--json"))
        self.assertEqual(json.loads(self.ok("export")), doc)
        self.assertEqual(json.loads(self.ok("export", "-")), doc)
        # Nothing but the file itself is left behind in its directory.
        self.assertEqual(os.listdir(os.path.dirname(exported)), ["backup.json"])

        other = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, "other"))
        self.ok("rm", ">>addr", env=other)
        counts = self.json_out("import", "--json", exported, env=other)
        self.assertEqual(counts, {"added": 2, "replaced": 2, "rules_added": 0,
                                  "rules_replaced": 0, "imported": True, "warnings": []})
        self.assertEqual(self.json_out("list", "--json", env=other)["snippets"],
                         doc["snippets"][1:3] + [doc["snippets"][0], doc["snippets"][3]])

    def test_import_forms_and_counts(self):
        array = json.dumps([{"trigger": ">>addr", "text": "new"}, {"trigger": "n1"},
                            {"trigger": "n2", "text": "two"}])
        self.assertEqual(self.ok("import", "-", stdin=array), "added 2, replaced 1\n")
        self.assertEqual(self.json_out("show", "--json", ">>addr")["text"], "new")
        document = json.dumps({"snippets": [{"trigger": "n3", "text": "three"}]})
        none = {"rules_added": 0, "rules_replaced": 0, "imported": True, "warnings": []}
        self.assertEqual(self.json_out("import", "--json", "-", stdin=document),
                         {"added": 1, "replaced": 0, **none})
        self.assertEqual(self.json_out("import", "--json", "-", stdin="[]"),
                         {"added": 0, "replaced": 0, **none})

    def test_import_warns_of_what_it_does_not_keep(self):
        entries = [
            {"trigger": ":sig", "text": "first", "word": True, "propagate_case": False},
            {"trigger": ":x", "text": "x", "label": "L"},
            {"trigger": ":sig", "text": "last", "word": True},
            {"trigger": ":ok", "text": "fine"},
        ]
        expected = [
            "unknown member 'word' in snippets 1 (':sig') and 3 (':sig'): ignored",
            "unknown member 'propagate_case' in snippet 1 (':sig'): ignored",
            "unknown member 'label' in snippet 2 (':x'): ignored",
            "the last of 2 entries for ':sig' wins (snippets 1 and 3)",
        ]
        doc = json.dumps(entries)
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        rc, out, err = self.run_q("import", "--strict", "-", stdin=doc)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err.splitlines(), [f"quavel: standard input: {line}" for line in expected]
                         + ["quavel: standard input: 4 problems with --strict; "
                            "nothing was imported"])
        self.assertEqual(self.store_bytes(), before)

        rc, out, err = self.run_q("import", "-", stdin=doc)
        # :sig is new: its second entry in the file replaces nothing of the store.
        self.assertEqual((rc, out), (0, "added 3, replaced 0\n"))
        self.assertEqual(err.splitlines(),
                         [f"quavel: warning: standard input: {line}" for line in expected])
        self.assertEqual(self.json_out("show", "--json", ":sig")["text"], "last")
        self.assertEqual(self.json_out("import", "--json", "-", stdin=doc)["warnings"], expected)
        # A clean file passes --strict.
        self.assertEqual(self.json_out("import", "--strict", "--json", "-",
                                       stdin=json.dumps(entries[3:])),
                         {"added": 0, "replaced": 1, "rules_added": 0, "rules_replaced": 0,
                          "imported": True, "warnings": []})

    def test_import_refuses_fields_that_are_not_text(self):
        # Imported, they would become an empty text or folder, or an apps filter of every
        # application: the entry is refused by name and nothing is imported.
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        for field, value, kind in [("text", 123, "a number"), ("folder", None, "null"),
                                   ("apps", ["firefox"], "an array")]:
            doc = json.dumps([{"trigger": ":ok", "text": "fine"},
                              {"trigger": ":x", "text": "t", field: value}])
            self.assertEqual(self.fails(1, "import", "-", stdin=doc),
                             f"quavel: standard input: snippet 2 (':x'): {field} is {kind}, "
                             "not text")
            self.assertEqual(self.store_bytes(), before)

    def test_import_warnings_are_bounded(self):
        doc = json.dumps([{"trigger": f"t{i}", "text": "t", f"m{i}": 1} for i in range(30)])
        rc, _, err = self.run_q("import", "-", stdin=doc)
        lines = err.splitlines()
        self.assertEqual((rc, len(lines)), (0, 21), err)
        self.assertEqual(lines[-1], "quavel: warning: standard input: 10 more warnings")
        many = json.dumps([{"trigger": f"t{i}", "text": "t", "word": 1} for i in range(30)])
        self.assertEqual(self.json_out("import", "--json", "-", stdin=many)["warnings"],
                         ["unknown member 'word' in snippets 1 ('t0'), 2 ('t1'), 3 ('t2'), "
                          "4 ('t3'), 5 ('t4') and 25 more: ignored"])

    def test_import_refuses_the_whole_file_for_one_bad_entry(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        cases = [
            ([{"trigger": "ok"}, {"text": "no trigger"}], "snippet 2: snippet missing 'trigger'"),
            ([{"trigger": "ok"}, 7], "snippet 2: snippet must be a JSON object"),
            ([{"trigger": "t" * 256}], "trigger too long"),
            # What add refuses is not cut or collapsed by an import either.
            ([{"trigger": "a\u0000b"}, {"trigger": "a"}],
             "snippet 1 ('a'): trigger holds a NUL byte"),
            ([{"trigger": "n", "text": "x\u0000y"}], "snippet 1 ('n'): text holds a NUL byte"),
            ([{"trigger": "f", "folder": "f" * 128}], "folder too long (max 127 bytes)"),
            ([{"trigger": "a", "apps": "a" * 512}], "apps too long (max 511 bytes)"),
            ({"rules": 5}, "\"rules\" is a number, not an array of rules"),
            ({"rules": [{"process": "x", "allow": "no"}]},
             "rule 1 ('x'): allow is 'no', not true, false, 0 or 1"),
            ({"other": []}, "expected a JSON array"),
            ("text", "expected a JSON array"),
        ]
        for doc, message in cases:
            with self.subTest(message=message):
                self.assertIn(message, self.fails(1, "import", "-", stdin=json.dumps(doc)))
                self.assertEqual(self.store_bytes(), before)

    def test_import_refuses_commands_unless_allowed(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        doc = json.dumps([{"trigger": "ok", "text": "fine"},
                          {"trigger": ";br", "text": "on {shell:git branch --show-current}"}])
        self.assertIn("snippet 2 (';br'): runs a command ({shell:...}); import it with "
                      "--allow-shell", self.fails(1, "import", "-", stdin=doc))
        self.assertEqual(self.store_bytes(), before)
        self.ok("import", "--allow-shell", "-", stdin=doc)
        self.assertEqual(self.ok("show", ";br").count("{shell:git branch"), 1)

    def test_import_names_every_invalid_entry_in_one_run(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        entries = [{"trigger": ":a", "text": "fine"}, {"text": "no trigger"},
                   {"trigger": ":c", "text": 3}, {"trigger": ":d", "text": "fine"},
                   {"trigger": ":e", "folder": "f" * 128}]
        for check in ([], ["--check"]):
            with self.subTest(check=check):
                rc, out, err = self.run_q("import", *check, "-", stdin=json.dumps(entries))
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(err.splitlines(), [
                    "quavel: standard input: snippet 2: snippet missing 'trigger'",
                    "quavel: standard input: snippet 3 (':c'): text is a number, not text",
                    "quavel: standard input: snippet 5 (':e'): folder too long (max 127 bytes)",
                    "quavel: standard input: 3 invalid entries; nothing was imported"])
                self.assertEqual(self.store_bytes(), before)
        # A syntax error is placed by line and column (characters), as an editor shows them.
        broken = '[\n  {"trigger": ":a", "text": "\u00e9\u00e9"},\n  {"trigger": "\u00e9",}\n]'
        self.assertEqual(self.fails(1, "import", "-", stdin=broken),
                         "quavel: standard input:3:18: not valid JSON: trailing comma is not "
                         "allowed")

    def test_import_check_and_entries_without_text(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        doc = json.dumps([{"trigger": ":n"}, {"trigger": "keep", "text": "new"}])
        rc, out, err = self.run_q("import", "--check", "-", stdin=doc)
        self.assertEqual((rc, out), (0, "would add 1, replace 1 (--check: nothing imported)\n"))
        self.assertEqual(err, "quavel: warning: standard input: no text in snippet 1 (':n'): "
                              "imported empty\n")
        self.assertEqual(self.json_out("import", "--check", "--json", "-", stdin=doc),
                         {"added": 1, "replaced": 1, "rules_added": 0, "rules_replaced": 0,
                          "imported": False,
                          "warnings": ["no text in snippet 1 (':n'): imported empty"]})
        self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.run_q("import", "--check", "--strict", "-", stdin=doc)[0], 1)

    def test_export_all_is_a_backup_that_restores_the_rules(self):
        self.ok("add", ":k", "v")
        self.ok("rule", "keepassxc", "--block")
        self.ok("rule", "code", "--inject", "paste", "--paste-keys", "shift+insert")
        backup = os.path.join(self.tmp, "backup.json")
        self.ok("export", "--all", backup)
        with open(backup) as f:
            doc = json.load(f)
        self.assertEqual(doc, json.loads(self.store_bytes()), "the whole store")
        self.assertIn("refusing to export onto the store in use",
                      self.fails(1, "export", "--all", self.store))
        rules = self.json_out("rules", "--json")

        other = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, "other"))
        self.ok("rule", "code", "--allow", env=other)
        self.ok("rule", "vim", "--inject", "type", env=other)
        rc, out, err = self.run_q("import", "--snippets-only", backup, env=other)
        self.assertEqual((rc, out), (0, "added 1, replaced 3\n"), err)
        self.assertIn("2 rules of the document not imported (--snippets-only)", err)
        self.assertEqual(len(self.json_out("rules", "--json", env=other)["rules"]), 2)
        self.assertEqual(self.ok("import", backup, env=other),
                         "added 0, replaced 4; rules: added 1, replaced 1\n")
        self.assertEqual(self.json_out("rules", "--json", env=other)["rules"],
                         [rules["rules"][1], {"process": "VIM", "allow": True, "prefix": "",
                                              "inject": "type"}, rules["rules"][0]])
        # A rules-only document restores the rules alone.
        rules_only = json.dumps({"rules": [{"process": "gedit", "allow": 0}]})
        self.assertEqual(self.ok("import", "-", stdin=rules_only, env=other),
                         "added 0, replaced 0; rules: added 1, replaced 0\n")

    def test_import_that_does_not_fit_changes_nothing(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        many = json.dumps([{"trigger": f"t{i}"} for i in range(4100)])
        self.assertIn("do not fit", self.fails(1, "import", "-", stdin=many))
        self.assertEqual(self.store_bytes(), before)


class ExpandTest(CliCase):
    def test_render(self):
        out = self.ok("render", "on {date} at {time}: {random6} {unknown}")
        self.assertRegex(out, r"^on \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d: \d{6} \{unknown\}\n$")
        self.assertEqual(self.json_out("render", "--json", "plain"), {"text": "plain"})

    def test_render_formats_nesting_and_commands(self):
        self.ok("add", ";x", "x{year}")
        self.ok("add", ";loop", "{snippet:;loop}")
        now = time.localtime()
        out = self.ok("render", "{date:%Y}|{date+1d:%d}|{snippet:;x}")
        tomorrow = time.localtime(time.time() + 86400)
        if now.tm_mday == time.localtime().tm_mday:  # not across midnight
            self.assertEqual(out, "%04d|%02d|x%04d\n" % (now.tm_year, tomorrow.tm_mday,
                                                         now.tm_year))
        self.assertIn("uses itself", self.fails(1, "render", "{snippet:;loop}"))
        self.assertEqual(self.ok("render", "{shell:echo hi}"), "{shell:echo hi}\n")
        env = dict(self.env, QUAVEL_SHELL="1")
        self.assertEqual(self.ok("render", "<{shell:echo hi}>", env=env), "<hi>\n")
        self.assertIn("exited with status 4",
                      self.fails(1, "render", "{shell:exit 4}", env=env))

    def test_expand(self):
        self.assertEqual(self.ok("expand", "--dry-run", ">>addr"), ADDR_TEXT + "\n")
        self.assertEqual(self.json_out("expand", "--json", "--backend", "inert", ">>email"),
                         {"trigger": ">>email", "text": "someone@example.com", "typed": False})
        self.assertIn("no such trigger: >>ADDR", self.fails(1, "expand", ">>ADDR"))

    def test_x11_without_display(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        self.fails(1, "expand", "--backend", "x11", ">>addr", env=env)
        self.assertIn("WAYLAND_DISPLAY is not set",
                      self.fails(1, "expand", "--backend", "wayland", ">>addr", env=env))
        env["WAYLAND_DISPLAY"] = os.path.join(self.tmp, "no-compositor")
        self.assertIn("cannot connect to the compositor",
                      self.fails(1, "expand", "--backend", "wayland", ">>addr", env=env))
        # auto needs no desktop at all
        self.assertEqual(self.ok("expand", ">>email", env=env), "someone@example.com\n")

    def test_match_with_rules(self):
        self.assertEqual(self.json_out("match", "--json", "see >>addr"),
                         {"match": {"trigger": ">>addr", "text": ADDR_TEXT}, "reason": None})
        self.assertTrue(self.ok("match", "see >>addr").startswith(">>addr would type:\n"))
        self.ok("add", "zz", "only in editors", "--apps", "gedit, kate")
        cases = [
            ("no trigger at the end", ["match", "nothing here"], None),
            ("inside a word", ["match", "x>>addr"], None),
            ("apps filter admits", ["match", "zz", "--app", "kate"], "zz"),
            ("apps filter refuses", ["match", "zz", "--app", "firefox"], None),
        ]
        for name, argv, trigger in cases:
            with self.subTest(name):
                rc, out, _ = self.run_q(*argv, "--json")
                if trigger is None:
                    self.assertEqual((rc, json.loads(out)["match"]), (1, None))
                else:
                    self.assertEqual((rc, json.loads(out)["match"]["trigger"]), (0, trigger))

        self.ok("rule", "firefox", "--block")
        self.fails(1, "match", "see >>addr", "--app", "firefox")
        self.fails(1, "match", "see >>addr", "--app", "FireFox.exe")
        self.ok("rule", "firefox", "--allow", "--prefix", ">>e")
        self.fails(1, "match", "see >>addr", "--app", "firefox")
        self.assertEqual(self.json_out("match", "--json", ">>email", "--app", "firefox")
                         ["match"]["trigger"], ">>email")

    def test_match_says_what_kept_a_snippet_from_firing(self):
        self.ok("add", "zz", "only in editors", "--apps", "gedit, kate")
        self.ok("rule", "keepassxc", "--block")
        self.ok("rule", "firefox", "--prefix", ">>e")
        cases = [
            (["nothing here"], "no snippet would fire",
             "no trigger ends the text at a word boundary"),
            (["x>>addr", "--app", "gedit"], "no snippet would fire in gedit",
             "no trigger ends the text at a word boundary"),
            (["see >>addr", "--app", "KeePassXC.exe"], "no snippet would fire in KeePassXC.exe",
             "the rule for KEEPASSXC blocks expansion there"),
            (["see >>addr", "--app", "firefox"], "no snippet would fire in firefox",
             "'>>addr' would fire, but the rule for FIREFOX admits only triggers starting with "
             "'>>e'"),
            (["zz", "--app", "code"], "no snippet would fire in code",
             "'zz' would fire, but its apps (gedit, kate) do not include code"),
        ]
        for argv, said, reason in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.fails(1, "match", *argv), f"quavel: {said}: {reason}")
                rc, out, _ = self.run_q("match", "--json", *argv)
                self.assertEqual((rc, json.loads(out)), (1, {"match": None, "reason": reason}))

    def test_rule_insertion_settings(self):
        self.ok("rule", "xterm", "--block", "--prefix", ";")
        self.ok("rule", "xterm", "--inject", "paste")
        self.ok("rule", "XTerm", "--paste-keys", "shift+insert")
        rule = {"process": "XTERM", "allow": False, "prefix": ";", "inject": "paste",
                "paste_keys": "shift+insert"}
        self.assertEqual(self.json_out("rules", "--json"), {"rules": [rule]},
                         "each option changes only what it names")
        self.assertEqual(self.ok("rules").splitlines()[1].split(),
                         ["XTERM", "no", ";", "paste", "shift+insert"])
        with open(self.store) as f:
            self.assertEqual(json.load(f)["rules"], [dict(rule, allow=0)])
        self.ok("rule", "xterm", "--inject", "auto", "--paste-keys", "auto")
        self.assertEqual(self.json_out("rules", "--json")["rules"],
                         [{"process": "XTERM", "allow": False, "prefix": ";"}])
        for bad in (["--inject", "typed"], ["--paste-keys", "ctrl+c"]):
            self.fails(2, "rule", "xterm", *bad)
        self.fails(2, "rule", "xterm", "--remove", "--inject", "type")

    def test_insertion_settings_load_without_a_warning(self):
        # Every setting a rule can hold is one the next load takes whole: no warning on later
        # commands, no copy kept aside by later saves.
        self.ok("rule", "code", "--inject", "paste")
        self.ok("rule", "remmina", "--inject", "type", "--paste-keys", "shift+insert")
        for argv in (["rules"], ["add", ":k", "v"], ["add", ":k2", "v"], ["list"]):
            rc, _, err = self.run_q(*argv)
            self.assertEqual((rc, err), (0, ""), argv)
        self.assertEqual([f for f in os.listdir(os.path.dirname(self.store)) if ".bad" in f], [])

    def test_rule_merges_and_lists(self):
        self.assertEqual(self.json_out("rules", "--json"), {"rules": []})
        self.ok("rule", "firefox", "--prefix", ">>")
        self.ok("rule", "FIREFOX", "--block")
        self.ok("rule", "kate", "--allow")
        self.assertEqual(self.json_out("rules", "--json"),
                         {"rules": [{"process": "FIREFOX", "allow": False, "prefix": ">>"},
                                    {"process": "KATE", "allow": True, "prefix": ""}]})
        table = self.ok("rules").splitlines()
        self.assertEqual(table[0].split(), ["PROCESS", "EXPANDS", "PREFIX", "INJECT", "PASTE", "KEYS"])
        self.assertEqual(table[1].split(), ["FIREFOX", "no", ">>", "auto", "auto"])
        self.ok("rule", "firefox", "--prefix", "")
        self.assertEqual(self.json_out("rules", "--json")["rules"][0]["prefix"], "")
        self.assertIn("prefix too long", self.fails(2, "rule", "x", "--prefix", "p" * 32))
        self.ok("rule", "FireFox", "--remove")
        self.assertEqual(self.json_out("rules", "--json"),
                         {"rules": [{"process": "KATE", "allow": True, "prefix": ""}]})
        self.assertEqual(self.json_out("match", "--json", "see >>addr", "--app", "firefox")
                         ["match"]["trigger"], ">>addr")
        self.assertIn("no such rule: firefox", self.fails(1, "rule", "firefox", "--remove"))

    def test_stats_without_a_worker(self):
        stats = self.json_out("stats", "--json")
        self.assertEqual(stats, {"expanded": 0, "today": 0, "last_trigger": None,
                                 "last_app": None, "running": False, "snippets": 3})
        self.assertIn("snippets:      3", self.ok("stats"))


class HostileInputTest(CliCase):
    def test_each_gives_a_reason_and_leaves_the_store(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        junk = bytes(range(256)) * 40
        deep = self.write("deep.json", "[" * 100000 + "]" * 100000)
        deep_obj = self.write("deep_obj.json", '{"a":' * 100000 + "1" + "}" * 100000)
        junk_file = self.write("junk.bin", junk)
        bad_utf8 = self.write("bad.txt", b"caf\xc3(")
        nul_text = self.write("nul.txt", b"a\x00b")
        # 100 MiB of valid snippets: far more than the table holds.
        entry = '{"trigger":"t%d","text":"' + "x" * 2000 + '"}'
        count = 100 * 1024 * 1024 // (len(entry) + 1) + 1
        huge = self.write("huge.json", "[" + ",".join(entry % i for i in range(count)) + "]")
        cases = [
            ("invalid UTF-8 trigger", ["add", b"a\xff".decode("utf-8", "surrogateescape"),
                                       "x"], "not valid UTF-8"),
            ("invalid UTF-8 text", ["add", "t", b"\xc0\xaf".decode("utf-8", "surrogateescape")],
             "not valid UTF-8"),
            ("invalid UTF-8 folder", ["edit", "keep", "--folder",
                                      b"\xed\xa0\x80".decode("utf-8", "surrogateescape")],
             "not valid UTF-8"),
            ("invalid UTF-8 file", ["add", "t", "--file", bad_utf8], "not valid UTF-8"),
            ("NUL in a file", ["add", "t", "--file", nul_text], "NUL byte"),
            ("300-byte trigger", ["add", "t" * 300, "x"], "trigger too long"),
            ("70,000-byte text", ["add", "t", "x" * 70000], "text too long"),
            ("70,000-byte text file", ["add", "t", "--file", self.write("big", "x" * 70000)],
             "text too long"),
            ("deep array", ["import", deep], "snippet must be a JSON object"),
            ("deep object", ["import", deep_obj], "expected a JSON array"),
            ("binary import", ["import", junk_file], "not valid JSON"),
            ("100 MiB import", ["import", huge], "do not fit"),
            ("binary text", ["add", "t", "--file", junk_file], "not valid UTF-8"),
            ("binary rule", ["rule", b"\xfe".decode("utf-8", "surrogateescape"), "--block"],
             "not valid UTF-8"),
        ]
        for name, argv, message in cases:
            with self.subTest(name):
                args = [os.fsencode(a) if isinstance(a, str) else a for a in argv]
                p = subprocess.run([QUAVEL, *args], capture_output=True, env=self.env,
                                   stdin=subprocess.DEVNULL, timeout=60)
                self.assertNotEqual(p.returncode, 0)
                err = p.stderr.decode("utf-8", "strict")  # messages stay valid UTF-8
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                self.assertEqual(self.store_bytes(), before)

    def test_unusable_store(self):
        stores = {
            "truncated JSON": b'{"snippets":[',
            "binary junk": bytes(range(256)),
            "root is an array": b"[]",
        }
        self._mkstore()
        for name, content in stores.items():
            for argv in (["list"], ["add", "new", "x"], ["export"], ["rule", "a", "--block"]):
                with self.subTest(store=name, argv=argv[0]):
                    with open(self.store, "wb") as f:
                        f.write(content)
                    line = self.fails(1, *argv)
                    self.assertIn("unusable", line)
                    self.assertEqual(self.store_bytes(), content)
                    self.assertFalse(os.path.exists(self.store + ".bad"))

    def _mkstore(self):
        os.makedirs(os.path.dirname(self.store), exist_ok=True)
        return self.store

    def test_store_that_is_a_directory_or_unreadable(self):
        os.makedirs(self.store)
        self.assertIn("not a regular file", self.fails(1, "list"))
        self.assertIn("not a regular file", self.fails(1, "add", "a", "b"))
        os.rmdir(self.store)
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root from reading")
        self.ok("add", "a", "b")
        os.chmod(self.store, 0)
        self.assertIn("Permission denied", self.fails(1, "add", "c", "d"))

    def test_skipped_entries_are_a_warning(self):
        self._mkstore()
        with open(self.store, "w") as f:
            json.dump({"snippets": [{"trigger": "ok"}, {"x": 1}], "rules": []}, f)
        rc, out, err = self.run_q("list", "--json")
        self.assertEqual(rc, 0)
        self.assertEqual([s["trigger"] for s in json.loads(out)["snippets"]], ["ok"])
        self.assertTrue(err.startswith("quavel: warning: "), err)


    def test_what_a_load_could_not_take_is_kept_before_a_change(self):
        self._mkstore()
        doc = {"snippets": [{"trigger": "ok"}, {"trigger": "t" * 300}, {"text": "orphan"}],
               "rules": [{"process": "keepassxc", "allow": 0}]}
        with open(self.store, "w") as f:
            json.dump(doc, f)
        before = self.store_bytes()
        rc, _, err = self.run_q("rm", "ok")
        self.assertEqual(rc, 0, err)
        self.assertIn("quavel: warning: not loaded from the store: snippet 2 'ttt", err)
        self.assertIn("snippet 3: snippet missing 'trigger'", err)
        self.assertIn("kept as " + self.store + ".bad", err)
        with open(self.store + ".bad", "rb") as f:
            self.assertEqual(f.read(), before)
        # The examples do not take the place of the deleted snippet; the rule stays.
        self.assertEqual(self.triggers(), [])
        self.assertEqual(self.json_out("rules", "--json")["rules"][0]["process"], "KEEPASSXC")

    def test_a_mistyped_allow_blocks_and_is_kept(self):
        self._mkstore()
        for value in ("no", "off", None, [], {}):
            with self.subTest(value=value):
                doc = {"snippets": [{"trigger": ">>a", "text": "x"}],
                       "rules": [{"process": "KEEPASSXC", "allow": value, "prefix": ""}]}
                with open(self.store, "w") as f:
                    json.dump(doc, f)
                before = self.store_bytes()
                rc, out, err = self.run_q("match", "see >>a", "--app", "keepassxc", "--json")
                self.assertEqual((rc, json.loads(out)["match"]), (1, None), err)
                self.assertIn("rule 1: 'allow' is not true, false, 0 or 1", err)
                self.ok("add", ":k", "v")
                with open(self.store + ".bad", "rb") as f:
                    self.assertEqual(f.read(), before)
                os.unlink(self.store + ".bad")
                self.assertEqual(self.json_out("rules", "--json")["rules"][0]["allow"], False)

    def test_deleting_the_examples_sticks(self):
        self.ok("rm", *SEED_TRIGGERS)
        self.assertEqual(self.triggers(), [])
        self.assertEqual(self.run_q("match", "see you >>addr")[0], 1)


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                      "corpus", "snippets")


def columns(text):
    """Terminal columns of a text, by the Unicode database."""
    import unicodedata
    width = 0
    for ch in text:
        if unicodedata.category(ch) in ("Mn", "Me", "Cf") and ch != "\u00ad":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


class CorpusTest(CliCase):
    """Real snippet collections written by other people: non-ASCII, wide characters, inner
    spaces, duplicate triggers, more entries than the table holds."""

    def setUp(self):
        super().setUp()
        if not os.path.isdir(CORPUS):
            self.skipTest(f"snippet corpus not found at {CORPUS} (only in the team's workspace)")

    def load(self, name):
        with open(os.path.join(CORPUS, name), encoding="utf-8") as f:
            return json.load(f)

    def test_collections_import_list_and_export(self):
        for name in ("kaomoji.json", "actually-all-emojis.json", "foreign-greetings.json",
                     "markdown-shortcuts.json", "python-utils.json", "common-phrases.json"):
            with self.subTest(name):
                entries = self.load(name)
                env = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, name))
                last = {}
                for e in entries:
                    last[e["trigger"]] = e  # a later duplicate replaces the earlier one
                new = [t for t in last if t not in SEED_TRIGGERS]
                counts = self.json_out("import", "--json", os.path.join(CORPUS, name), env=env)
                duplicated = sum(1 for t in last
                                 if sum(e["trigger"] == t for e in entries) > 1)
                self.assertEqual(len(counts.pop("warnings")), duplicated)
                # A trigger given twice in the file counts once: only what the store had is
                # replaced.
                self.assertEqual(counts, {"added": len(new), "replaced": len(last) - len(new),
                                          "rules_added": 0, "rules_replaced": 0,
                                          "imported": True})
                exported = self.json_out("export", env=env)["snippets"]
                self.assertEqual({s["trigger"]: s for s in exported[3:]},
                                 {t: last[t] for t in new})
                for line in self.run_tty("list", columns=72, env=env).splitlines():
                    self.assertLessEqual(columns(line), 72, line)

    def test_trigger_with_inner_spaces_matches(self):
        self.ok("import", os.path.join(CORPUS, "kaomoji.json"))
        self.assertEqual(self.json_out("match", "--json", "feeling ;kao joy 00")["match"]
                         ["trigger"], ";kao joy 00")

    def test_a_collection_larger_than_the_table_is_refused_whole(self):
        self.assertGreater(len(self.load("lean-symbols.json")), 4096)
        self.assertIn("do not fit",
                      self.fails(1, "import", os.path.join(CORPUS, "lean-symbols.json")))
        self.assertFalse(os.path.exists(self.store))


class ConcurrencyTest(CliCase):
    def test_parallel_adds_all_survive(self):
        procs = [subprocess.Popen([QUAVEL, "add", f"p{i}", f"text {i}"], env=self.env,
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(20)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        got = set(self.triggers())
        self.assertTrue({f"p{i}" for i in range(20)} <= got, got)

    def test_parallel_adds_through_two_names_of_one_store_all_survive(self):
        self.ok("add", "first", "text")
        link = os.path.join(self.tmp, "link.json")
        os.symlink(self.store, link)
        procs = [subprocess.Popen([QUAVEL, "--store", link if i % 2 else self.store, "add",
                                   f"n{i}", f"text {i}"], env=self.env,
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(40)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        got = set(self.triggers())
        self.assertTrue({f"n{i}" for i in range(40)} <= got, sorted(got))
        self.assertFalse(os.path.exists(link + ".lock"))

    def test_parallel_edits_of_one_snippet_keep_every_field(self):
        self.ok("add", "one", "text")
        fields = [("--folder", "F"), ("--apps", "kate"), ("--text", "new text")]
        procs = [subprocess.Popen([QUAVEL, "edit", "one", k, v], env=self.env,
                                  stdin=subprocess.DEVNULL) for k, v in fields]
        for p in procs:
            self.assertEqual(p.wait(timeout=120), 0)
        self.assertEqual(self.json_out("show", "--json", "one"),
                         {"trigger": "one", "text": "new text", "folder": "F", "apps": "kate"})


class StoreSafetyTest(CliCase):
    """Modes, links and limits around the store: nothing of the user's exposed or lost."""

    def wait_for(self, condition, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        self.fail("condition not reached")

    def test_new_store_directory_and_lock_are_private(self):
        self.ok("add", "t", "account 12-3456")
        mode = lambda p: os.stat(p).st_mode & 0o777
        self.assertEqual(mode(os.path.dirname(self.store)), 0o700)
        self.assertEqual(mode(self.store), 0o600)
        self.assertEqual(mode(self.store + ".lock"), 0o600)

    def test_export_onto_the_live_store_is_refused(self):
        self.ok("rule", "keepassxc", "--block")
        before = self.store_bytes()
        link = os.path.join(self.tmp, "link.json")
        os.symlink(self.store, link)
        for target in (self.store, link, self.ok("path").strip()):
            with self.subTest(target=target):
                self.assertIn("refusing to export onto the store in use",
                              self.fails(1, "export", target))
                self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.json_out("rules", "--json")["rules"][0]["process"], "KEEPASSXC")

    def test_a_symlinked_store_stays_a_link(self):
        dotfiles = os.path.join(self.tmp, "dotfiles")
        os.makedirs(dotfiles)
        os.makedirs(os.path.dirname(self.store))
        target = os.path.join(dotfiles, "snippets.json")
        os.symlink(target, self.store)  # dangling until the first save creates the target
        self.ok("add", "one", "1")
        self.ok("add", "two", "2")
        self.assertTrue(os.path.islink(self.store))
        with open(target) as f:
            self.assertEqual([s["trigger"] for s in json.load(f)["snippets"]][-2:], ["one", "two"])
        # The lock is the real file's, whatever name reaches it: it lies beside that file.
        self.assertEqual(sorted(os.listdir(dotfiles)), ["snippets.json", "snippets.json.lock"])

    def test_read_only_store_is_not_replaced(self):
        self.ok("add", "t", "x")
        os.chmod(self.store, 0o400)
        before = self.store_bytes()
        self.assertIn("it is read-only (mode 0400)", self.fails(1, "add", "u", "y"))
        self.assertEqual(self.store_bytes(), before)

    def test_a_file_size_limit_gives_the_reason(self):
        self.ok("add", "t", "x")
        before = self.store_bytes()
        p = subprocess.run(["bash", "-c", 'ulimit -f 2; exec "$0" add big "$1"', QUAVEL,
                            "x" * 8000], capture_output=True, env=self.env, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("File too large", p.stderr)
        self.assertEqual(self.store_bytes(), before)
        leftovers = [n for n in os.listdir(os.path.dirname(self.store)) if ".tmp" in n]
        self.assertEqual(leftovers, [])

    def test_snippet_bytes_cannot_drive_the_terminal(self):
        # Retitle the terminal, write its clipboard through OSC 52, clear it: as an import could.
        hostile = "a\x1b]0;owned\x07b\x1b]52;c;ZXZpbA==\x07\tc\x1b[2J\nline 2"
        self.ok("import", "-", stdin=json.dumps([{"trigger": "h", "text": hostile},
                                                 {"trigger": "\x1b[31mt", "text": "x"}]))
        shown = "a\\x1B]0;owned\\x07b\\x1B]52;c;ZXZpbA==\\x07\tc\\x1B[2J\nline 2"
        for argv in (["show", "h"], ["expand", "--backend", "inert", "h"], ["match", "see h"],
                     ["render", hostile]):
            with self.subTest(argv=argv[0]):
                out = self.run_tty(*argv)
                self.assertNotIn("\x1b", out)
                self.assertIn(shown, out)
                # Piped, the bytes stay as they are: scripts read them.
                if argv[0] in ("show", "expand"):
                    self.assertIn(hostile, self.ok(*argv))
        # Messages that echo a trigger escape it always.
        self.assertIn("no such trigger: \\x1B[31mnope", self.fails(1, "rm", "\x1b[31mnope"))
        self.assertNotIn("\x1b", self.run_tty("list"))

    def test_invisible_characters_are_shown_on_a_terminal(self):
        # A bidi override makes a text read backwards, a zero-width space makes two triggers
        # look alike; a joiner inside an emoji sequence is part of the text and stays.
        family = "\U0001F468\u200d\U0001F469\u200d\U0001F467"
        self.ok("import", "-", stdin=json.dumps([
            {"trigger": ":s\u200big", "text": "pay \u202eevil\u202c to " + family},
            {"trigger": ":sig", "text": "x"}]))
        listed = self.run_tty("list", columns=120)
        self.assertIn(":s\\u200Big", listed)
        self.assertNotIn("\u202e", listed)
        shown = self.run_tty("show", ":s\u200big")
        self.assertIn("pay \\u202Eevil\\u202C to " + family, shown)
        self.assertIn("\u202e", self.ok("show", ":s\u200big"), "piped, the bytes stay")
        self.assertIn("\u202e", self.ok("list", "--plain"))
        self.assertIn("no such trigger: :x\\u2066", self.fails(1, "rm", ":x\u2066"))

        # A store under a directory whose name holds an escape sequence or an override.
        for name in ("evil\x1b]0;owned\x07", "rtl\u202egpj.exe"):
            with self.subTest(name=name):
                store = os.path.join(self.tmp, name, "s.json")
                env = dict(self.env, QUAVEL_STORE=store)
                for argv, status in ((["path"], 0), (["status"], 1)):
                    out = self.run_tty(*argv, env=env, status=status)
                    self.assertIn("s.json", out)
                    self.assertNotIn("\x1b", out)
                    self.assertNotIn("\u202e", out)
                self.assertEqual(self.ok("path", env=env), store + "\n", "piped, as it is")

    def test_small_stacks(self):
        # The command's main thread gets what ulimit -s allows; the worker its own stack size.
        small = ["bash", "-c", 'ulimit -s 256; exec "$0" "$@"', QUAVEL]
        p = subprocess.run(small + ["expand", "--backend", "inert", ">>addr"], env=self.env,
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, ADDR_TEXT + "\n"), p.stderr)
        w = subprocess.Popen(small + ["start", "--backend", "inert", "--poll-ms", "20"],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.children.append(w)
        self.wait_for(lambda: self.run_q("status")[0] == 0 or w.poll() is not None)
        time.sleep(0.3)  # a few polls of the worker thread
        self.assertIsNone(w.poll(), w.stderr.read() if w.poll() is not None else "")
        self.ok("stop")
        self.assertEqual(w.wait(timeout=10), 0)

    def test_closed_standard_descriptors_are_not_reused(self):
        # With descriptor 2 closed, the pid file opened as 2 would receive the messages.
        p = subprocess.Popen(["sh", "-c", 'exec "$0" start --backend inert 2>&-', QUAVEL],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.children.append(p)
        self.wait_for(lambda: self.run_q("status")[0] == 0 or p.poll() is not None)
        self.assertIsNone(p.poll())
        self.assertEqual(self.ok("stop"), f"stopped (pid {p.pid})\n")
        self.assertEqual(p.wait(timeout=10), 0)


class DaemonTest(CliCase):
    def start(self, *args):
        p = subprocess.Popen([QUAVEL, "start", "--backend", "inert", *args], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.children.append(p)
        self.wait_worker_up(p)
        return p

    def wait_for(self, condition, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        self.fail("condition not reached")

    def test_start_status_refusal_and_stop(self):
        rc, out, _ = self.run_q("status")
        self.assertEqual((rc, out.startswith("not running")), (1, True))
        rc, out, _ = self.run_q("status", "--json")
        idle = json.loads(out)
        self.assertEqual((rc, idle), (1, {"running": False, "store": self.store, "pid": None,
                                          "state": None}))
        p = self.start("--dry-run", "--poll-ms", "50")
        status = json.loads(self.run_q("status", "--json")[1])
        self.assertEqual(status.keys(), idle.keys())
        self.assertEqual((status["running"], status["pid"]), (True, p.pid))
        self.assertEqual(status["state"]["backend"], "inert")
        self.assertTrue(status["state"]["dry_run"])
        self.assertIn(f"running (pid {p.pid})", self.ok("status"))

        self.assertIn(f"already running for this store (pid {p.pid})", self.fails(3, "start"))
        # Another store is another worker.
        other = self.run_q("--store", os.path.join(self.tmp, "b.json"), "status")
        self.assertEqual(other[0], 1)

        self.assertEqual(self.ok("stop"), f"stopped (pid {p.pid})\n")
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertEqual(self.run_q("status")[0], 1)
        self.assertIn("not running", self.fails(1, "stop"))
        self.assertEqual(os.listdir(os.path.join(self.runtime, "quavel")), [])

    def test_a_umask_of_0777_leaves_the_runtime_files_usable(self):
        mode = lambda p: os.stat(p).st_mode & 0o777
        run_dir = os.path.join(self.runtime, "quavel")
        # Started under umask 0777: what it creates is still its user's to read and write.
        p = subprocess.Popen([QUAVEL, "start", "--backend", "inert"], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o777))
        self.children.append(p)
        self.wait_worker_up(p)
        self.assertEqual(mode(run_dir), 0o700)
        self.assertEqual({name: mode(os.path.join(run_dir, name)) for name in os.listdir(run_dir)},
                         {name: 0o600 for name in os.listdir(run_dir)})
        self.ok("stop")
        self.assertEqual(p.wait(timeout=10), 0)
        # A directory that such a umask made mode 0000 is repaired by the next start.
        os.chmod(run_dir, 0)
        p = self.start()
        self.assertEqual(mode(run_dir), 0o700)
        self.ok("stop")
        self.assertEqual(p.wait(timeout=10), 0)

    def test_where_keys_cannot_be_seen_the_clipboard_takes_their_place(self):
        cases = [
            ([], "clipboard", "cannot see keys; watching the clipboard instead"),
            (["--hotkey", "ctrl+alt+e"], "hotkey",
             "cannot see keys; the hotkey expands the copied text instead"),
        ]
        for args, mode, warning in cases:
            with self.subTest(args=args):
                p = self.start(*args)
                state = self.json_out("status", "--json")["state"]
                self.assertEqual((state["mode"], state["input"]), (mode, "clipboard"))
                self.assertIn("input:    clipboard", self.ok("status"))
                self.ok("stop")
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn(warning, err.decode())

    def test_signals_end_it_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                p = self.start()
                p.send_signal(sig)
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn(b"stopped", err)
                self.assertEqual(self.run_q("status")[0], 1)

    def test_a_killed_worker_does_not_block_the_next(self):
        p = self.start()
        p.kill()
        p.wait()
        self.assertEqual(self.run_q("status")[0], 1)
        self.start()

    def test_changes_saved_by_other_commands_reach_it(self):
        self.start("--dry-run")
        self.assertEqual(self.json_out("stats", "--json")["snippets"], 3)
        self.ok("add", "fresh", "new snippet")
        self.wait_for(lambda: self.json_out("stats", "--json")["snippets"] == 4, seconds=5)
        stats = self.json_out("stats", "--json")
        self.assertTrue(stats["running"])
        self.ok("rm", "fresh", ">>addr")
        self.wait_for(lambda: self.json_out("stats", "--json")["snippets"] == 2, seconds=5)

    def test_explicit_x11_without_display_fails(self):
        rc, _, err = self.run_q("start", "--backend", "x11")
        self.assertEqual(rc, 1, err)
        self.assertEqual(self.run_q("status")[0], 1)

    def test_no_usable_desktop_is_a_failure_with_the_way_out(self):
        # A display number and a compositor socket that nothing serves.
        dead_display = next(f":{n}" for n in range(4321, 4400)
                            if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        no_compositor = os.path.join(self.tmp, "no-compositor")
        cases = [
            ("no desktop at all", {}, "neither WAYLAND_DISPLAY nor DISPLAY is set"),
            ("a dead X display", {"DISPLAY": dead_display},
             f"cannot open display {dead_display}"),
            ("a dead compositor", {"WAYLAND_DISPLAY": no_compositor},
             "cannot connect to the compositor"),
        ]
        for name, env_change, reason in cases:
            with self.subTest(name):
                line = self.fails(1, "start", env=dict(self.env, **env_change), timeout=30)
                self.assertIn("no usable desktop: ", line)
                self.assertIn(reason, line)
                self.assertIn("use --backend inert", line)
                self.assertEqual(self.run_q("status")[0], 1)
                self.assertEqual(os.listdir(os.path.join(self.runtime, "quavel")), [])
        # Trying one snippet needs no desktop: expand still falls back to typing nothing.
        self.assertEqual(self.ok("expand", ">>email"), "someone@example.com\n")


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


class DaemonX11Test(CliCase):
    """The worker on a private X server: a clipboard change ending in a trigger is expanded (as a
    dry run) and reported on standard error."""

    def setUp(self):
        super().setUp()
        xvfb = shutil.which("Xvfb")
        if not xvfb or not CLIPBOARD_OWNER:
            self.skipTest("needs Xvfb and the clipboard owner helper")
        self.owner = None
        self.start_xvfb()

    def start_xvfb(self):
        """A private X server on a free display, named in the commands' DISPLAY."""
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen([shutil.which("Xvfb"), "-displayfd", str(write_fd),
                                      "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                     pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        if not display:
            self.xvfb.kill()
            self.xvfb.wait()
            self.skipTest("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display

    def tearDown(self):
        if self.owner:
            self.owner.kill()
            self.owner.wait()
        super().tearDown()
        if hasattr(self, "xvfb"):
            self.xvfb.kill()
            self.xvfb.wait()

    def set_clipboard(self, text):
        if self.owner:
            self.owner.kill()
            self.owner.wait()
        self.owner = subprocess.Popen([CLIPBOARD_OWNER, text], env=self.env,
                                      stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.owner.stdout.readline(), "ready\n")

    def keymap(self):
        """The server's whole keymap (XKB: symbols, types and groups) as xkbcomp writes it."""
        return subprocess.run(["xkbcomp", "-xkb", self.env["DISPLAY"], "-"], env=self.env,
                              capture_output=True, text=True, check=True).stdout

    def test_expand_leaves_the_keymap_as_it_was(self):
        # Characters outside the layout are typed through borrowed keycodes. The command ends
        # right after, and what it left mapped would stay in the server's keymap for good.
        if not shutil.which("xkbcomp") or not shutil.which("xterm"):
            self.skipTest("needs xkbcomp and xterm")
        self.ok("add", "zq", "Ωμέγα ψ → ✓ ☃ ∑ λ")
        # Typed into a window that has the focus, as a key binding would run it.
        term = subprocess.Popen(["xterm", "-e", "sleep 60"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(term)
        # The window may exist before it can take the focus (not yet viewable): ask again.
        for attempt in range(20):
            focus = subprocess.run(["xdotool", "search", "--sync", "--class", "xterm",
                                    "windowfocus", "--sync"], env=self.env, capture_output=True,
                                   timeout=20)
            if focus.returncode == 0:
                break
            time.sleep(0.25)
        self.assertEqual(focus.returncode, 0, focus.stderr)
        before = self.keymap()
        out = self.json_out("expand", "--backend", "x11", "--json", "zq")
        self.assertTrue(out["typed"], out)
        self.assertEqual(self.keymap(), before)

    def test_typing_is_the_default_and_expands_what_is_typed(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        p = subprocess.Popen([QUAVEL, "start", "--dry-run"], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        self.assertEqual(self.json_out("status", "--json")["state"]["mode"], "typing")
        self.assertIn("mode:     typing", self.ok("status"))
        subprocess.run(["xdotool", "type", "--delay", "30", "see >>email"], env=self.env,
                       check=True)
        self.wait_stats(lambda s: s["expanded"] == 1 and s["last_trigger"] == ">>email")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("in typing mode", err)
        self.assertIn("expanded '>>email'", err)

    def test_hotkey_expands_the_trigger_typed_before_it(self):
        if not shutil.which("xdotool"):
            self.skipTest("needs xdotool")
        p = subprocess.Popen([QUAVEL, "start", "--hotkey", "ctrl+alt+e", "--dry-run"],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        state = self.json_out("status", "--json")["state"]
        self.assertEqual((state["mode"], state["input"]), ("hotkey", "keys"))
        self.assertIn("input:    keys", self.ok("status"))
        subprocess.run(["xdotool", "type", "--delay", "30", "see >>email"], env=self.env,
                       check=True)
        time.sleep(0.5)
        self.assertEqual(self.json_out("stats", "--json")["expanded"], 0, "fired by itself")
        subprocess.run(["xdotool", "key", "ctrl+alt+e"], env=self.env, check=True)
        self.wait_stats(lambda s: s["expanded"] == 1 and s["last_trigger"] == ">>email")
        # A compositor's key binding runs `quavel trigger` instead: the same pass.
        subprocess.run(["xdotool", "type", "--delay", "30", " >>email"], env=self.env,
                       check=True)
        self.ok("trigger")
        self.wait_stats(lambda s: s["expanded"] == 2)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("in hotkey mode (ctrl+alt+e, on the keys typed)", err)

    def test_losing_the_display_ends_the_worker_cleanly(self):
        cases = [
            (["--mode", "typing"], "key input ended: the display is gone"),
            (["--mode", "clipboard"], "watching ended: the display is gone"),
            (["--hotkey", "ctrl+alt+e"], "key input ended: the display is gone"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                if self.xvfb.poll() is not None:
                    self.start_xvfb()
                p = subprocess.Popen([QUAVEL, "start", *args], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
                self.children.append(p)
                deadline = time.monotonic() + 15
                while self.run_q("status")[0] != 0:
                    self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                self.xvfb.kill()
                self.xvfb.wait()
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("quavel: the worker ended by itself: " + why, err)
                self.assertEqual(self.run_q("status")[0], 1)
                self.assertEqual(os.listdir(os.path.join(self.runtime, "quavel")), [])

    def test_typing_asked_for_where_keys_cannot_be_seen_fails(self):
        rc, _, err = self.run_q("start", "--backend", "inert", "--mode", "typing")
        self.assertEqual(rc, 1, err)
        self.assertIn("cannot see keys", err)
        self.assertEqual(self.run_q("status")[0], 1)

    def test_expansions_are_reported_and_counted(self):
        p = subprocess.Popen([QUAVEL, "start", "--mode", "clipboard", "--dry-run", "--poll-ms",
                              "50"], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stderr), daemon=True)
        reader.start()
        self.wait_worker_up(p)
        self.assertEqual(self.json_out("status", "--json")["state"]["backend"], "x11")

        self.set_clipboard("see >>email")
        self.wait_stats(lambda s: s["expanded"] == 1 and s["last_trigger"] == ">>email")
        # A snippet saved by another command is used as soon as the worker has read it.
        self.ok("add", "zq", "added while running")
        self.wait_stats(lambda s: s["snippets"] == 4)
        self.set_clipboard("and zq")
        self.wait_stats(lambda s: s["expanded"] == 2 and s["last_trigger"] == "zq")

        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        reader.join(timeout=5)
        expansions = [line for line in lines if "expanded" in line]
        self.assertEqual(len(expansions), 2, lines)
        self.assertIn("'>>email'", expansions[0])
        self.assertIn("'zq'", expansions[1])

    def test_stop_warns_when_no_clipboard_manager_keeps_the_clipboard(self):
        # A text this long is pasted: the user's clipboard is given back, served by the worker,
        # and nothing will serve it once the worker has gone.
        self.ok("add", ">>long", "p" * 400)
        p = subprocess.Popen([QUAVEL, "start", "--mode", "clipboard", "--poll-ms", "50"],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        self.set_clipboard("see >>long")
        self.wait_stats(lambda s: s["expanded"] == 1)
        # Said by the worker and, for the user who stopped it, by `stop` (a worker started by a
        # service has no terminal of its own).
        warning = ("quavel: warning: the clipboard quavel gave back after a paste ends with the "
                   "worker: no clipboard manager runs to keep it\n")
        rc, out, stop_err = self.run_q("stop")
        self.assertEqual(rc, 0, stop_err)
        self.assertIn(warning, stop_err)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(warning, err)

    def wait_stats(self, condition):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if condition(self.json_out("stats", "--json")):
                return
            time.sleep(0.1)
        self.fail(f"statistics never matched: {self.json_out('stats', '--json')}")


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


class CompletionTest(CliCase):
    """Completion as a user meets it: a real interactive bash (with bash-completion) and zsh in a
    private tmux server, keys pressed one after another; fish through its own `complete -C`."""

    BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
    # Typed text, then what the line holds after Tab: bash's, and zsh's when it differs.
    CASES = [
        ("quavel show \\>\\>a", "quavel show \\>\\>addr", None),
        ("quavel show :s", "quavel show :sig", None),
        ("quavel show \\;k", "quavel show \\;kao\\ joy\\ 0", None),
        ("quavel show ';kao joy 01", "quavel show ';kao joy 01'", None),
        ("quavel show \"it", "quavel show \"it's\"", None),
        ("quavel rm it", "quavel rm it\\'s", None),
        ("quavel edit x=", "quavel edit x=y\\ z", None),
        ("quavel expand --dry-run \\>\\>s", "quavel expand --dry-run \\>\\>signoff", None),
        ("quavel rule fi", "quavel rule FIREFOX", None),
        ("quavel list --folder W", "quavel list --folder Work", None),
        ("quavel --store=", "quavel --store=", None),
        ("quavel mv-folder Ho", "quavel mv-folder Home", None),
        ("quavel start --backend i", "quavel start --backend inert", None),
        ("quavel start --mode h", "quavel start --mode hotkey", None),
        ("quavel sto", "quavel stop", None),
        ("quavel comp", "quavel completion", None),
        ("quavel completion z", "quavel completion zsh", None),
        ("quavel expand --d", "quavel expand --dry-run", None),
        ("quavel rule x --rem", "quavel rule x --remove", None),
        ("quavel list --json --pl", "quavel list --json --plain", None),
        ("quavel show -- -", "quavel show -- -", None),
        ("quavel --store other.json sho", "quavel --store other.json show", None),
    ]

    def setUp(self):
        super().setUp()
        if os.path.basename(QUAVEL) != "quavel":
            self.skipTest("the binary is not named quavel")
        self.env["PATH"] = os.path.dirname(QUAVEL) + os.pathsep + self.env["PATH"]
        self.env.update(TERM="xterm", LANG="C.UTF-8")
        self.ok("add", ":sig", "Best")
        self.ok("add", ";kao joy 00", "k0")
        self.ok("add", ";kao joy 01", "k1")
        self.ok("add", "x=y z", "equals")
        self.ok("add", "it's", "apostrophe")
        self.ok("rule", "firefox", "--block")
        self.marks = 0

    def script(self, shell):
        path = os.path.join(self.tmp, {"bash": "quavel.bash", "zsh": "_quavel",
                                       "fish": "quavel.fish"}[shell])
        with open(path, "w") as f:
            f.write(self.ok("completion", shell))
        return path

    def start_shell(self, shell, bash_completion=True):
        for tool in ("tmux", shell):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (scripts/setup installs it)")
        script = self.script(shell)
        if shell == "bash":
            if bash_completion and not os.path.exists(self.BASH_COMPLETION):
                self.skipTest("bash-completion is not installed (scripts/setup installs it)")
            helpers = f"source {self.BASH_COMPLETION}\n" if bash_completion else ""
            rc = self.write("bashrc", f"{helpers}source {script}\nPS1='$ '\n")
            argv = ["bash", "--noprofile", "--rcfile", rc, "-i"]
        else:
            self.write(".zshrc", f"fpath=({os.path.dirname(script)} $fpath)\n"
                                 "autoload -Uz compinit && compinit -u -D\nPROMPT='$ '\n")
            self.env["ZDOTDIR"] = self.tmp
            argv = ["zsh", "-i"]
        self.socket = os.path.join(self.tmp, "tmux.sock")
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-x", "200", "-y", "50", "-c", self.tmp, *argv], env=self.env,
                       check=True)
        self.wait_for_text("$ ")

    def tearDown(self):
        # Before the base removes the directory: without its socket the server cannot be told.
        if getattr(self, "socket", None):
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        super().tearDown()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True,
                              text=True, check=True).stdout

    def wait_for_text(self, text, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            screen = self.tmux("capture-pane", "-p", "-J")
            if text in screen:
                return screen
            time.sleep(0.05)
        self.fail(f"{text!r} never appeared on the screen:\n{screen}")

    def keys(self, *keys):
        """Presses the keys: literal text, or tmux key names given as ("Tab",)."""
        for k in keys:
            if isinstance(k, tuple):
                self.tmux("send-keys", *k)
            else:
                self.tmux("send-keys", "-l", k)

    def line_after_tab(self, typed):
        """The command line after typing and pressing Tab. A mark typed after the Tab shows when
        the shell has finished completing, since it reads the keys in order."""
        self.marks += 1
        mark = f"@{self.marks}@"
        self.keys(typed, ("Tab",), mark)
        screen = self.wait_for_text(mark)
        line = next(ln for ln in reversed(screen.splitlines()) if mark in ln)
        self.keys(("C-u",))
        return line[line.index("$ ") + 2:line.index(mark)].rstrip(" ")

    def check_tab_cases(self, shell):
        for typed, expected, zsh_expected in self.CASES:
            with self.subTest(shell=shell, typed=typed):
                want = zsh_expected if shell == "zsh" and zsh_expected else expected
                self.assertEqual(self.line_after_tab(typed), want)

    def check_tab_then_enter(self):
        # The completed line runs as the user meant it: no redirection, no file named addr.
        cases = [("quavel show \\>\\>a", "123 Example Street"), ("quavel show :s", "Best"),
                 ("quavel expand --backend inert \\;kao\\ joy\\ 01", "k1"),
                 ("quavel rm it", None)]
        for typed, shown in cases:
            with self.subTest(typed=typed):
                self.marks += 1
                self.keys(typed, ("Tab",), ("Enter",), f"echo done-{self.marks}", ("Enter",))
                screen = self.wait_for_text(f"\ndone-{self.marks}")
                if shown:
                    self.assertIn(shown, screen)
        self.assertEqual(sorted(os.listdir(self.tmp)).count("addr"), 0)
        self.assertNotIn("it's", self.triggers())

    def test_bash(self):
        self.start_shell("bash")
        self.check_tab_cases("bash")
        self.check_tab_then_enter()
        # The script reads the word being completed without running anything in it. (zsh's own
        # completion system evaluates such words for every command, so only bash is checked.)
        self.line_after_tab("quavel show $(touch planted)x")
        self.line_after_tab("quavel show `touch planted`")
        self.line_after_tab("quavel --store \"$(touch planted)\" show x")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "planted")))

    def test_bash_without_bash_completion(self):
        # The script splits the line itself when bash-completion's helpers are not loaded.
        self.start_shell("bash", bash_completion=False)
        self.check_tab_cases("bash")

    def test_zsh(self):
        self.start_shell("zsh")
        self.check_tab_cases("zsh")
        self.check_tab_then_enter()

    def test_fish(self):
        if not shutil.which("fish"):
            self.skipTest("fish is not installed (scripts/setup installs it)")
        script = self.script("fish")
        cases = [
            ("quavel show '>>a", [">>addr"]),
            ("quavel show \\;kao", [";kao joy 00", ";kao joy 01"]),
            ("quavel rule fi", ["FIREFOX"]),
            ("quavel list --folder W", ["Work"]),
            ("quavel start --backend ", ["auto", "gnome", "inert", "kde", "wayland", "x11"]),
            ("quavel st", ["start", "stats", "status", "stop"]),
            ("quavel rule x --re", ["--remove"]),
            ("quavel --store other.json sho", ["show"]),
            ("quavel show list --j", ["--json"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                r = subprocess.run(["fish", "--no-config", "-c",
                                    f"source {script}; complete -C {shlex.quote(line)}"],
                                   capture_output=True, text=True, env=self.env, cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = sorted(x.split("\t")[0] for x in r.stdout.splitlines())
                # fish 4 also lists what merely contains the word; its pager shows those only
                # when nothing starts with it (ignoring case), so neither does this check.
                word = line.rsplit(" ", 1)[-1].lstrip("'\\").lower()
                starting = [x for x in got if x.lower().startswith(word)]
                self.assertEqual(starting or got, expected)

    def test_every_shell_offers_the_same_commands_and_options(self):
        help_text = self.ok("--help")
        scripts = {shell: self.ok("completion", shell) for shell in ("bash", "zsh", "fish")}
        for cmd in BasicsTest.COMMANDS:
            options = re.findall(r"--[a-z][a-z-]*", self.ok(cmd, "--help"))
            for shell, text in scripts.items():
                with self.subTest(shell=shell, cmd=cmd):
                    self.assertIn(cmd, help_text)
                    self.assertIn(cmd, text)
                    for opt in options:
                        self.assertIn(opt if shell != "fish" else "-l " + opt[2:], text)
        self.assertNotIn("__complete", help_text)


class PackagingTest(CliCase):
    def test_install_tree_and_consumers(self):
        if not BUILD_DIR:
            self.skipTest("no --build-dir given")
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                       capture_output=True)
        libdir = next(d for d in ("lib", "lib64", "lib/x86_64-linux-gnu")
                      if os.path.exists(os.path.join(prefix, d, "pkgconfig", "quavel.pc")))
        completions = {"bash": "share/bash-completion/completions/quavel",
                       "zsh": "share/zsh/site-functions/_quavel",
                       "fish": "share/fish/vendor_completions.d/quavel.fish"}
        for shell, rel in completions.items():
            with open(os.path.join(prefix, rel)) as f:
                self.assertEqual(f.read(), self.ok("completion", shell), rel)
        for rel in ("bin/quavel", "include/quavel.h", "share/man/man1/quavel.1",
                    f"{libdir}/libquavel.so",
                    f"{libdir}/cmake/quavel/quavelConfig.cmake",
                    f"{libdir}/cmake/quavel/quavelTargets.cmake"):
            self.assertTrue(os.path.exists(os.path.join(prefix, rel)), rel)
        self.assertEqual(subprocess.run([os.path.join(prefix, "bin/quavel"), "--version"],
                                        capture_output=True, env=self.env).returncode, 0)

        pc = subprocess.run(["pkg-config", "--cflags", "--libs", "quavel"], capture_output=True,
                            text=True, env=dict(self.env, PKG_CONFIG_PATH=os.path.join(
                                prefix, libdir, "pkgconfig")))
        self.assertEqual(pc.returncode, 0, pc.stderr)
        self.assertIn(f"-I{prefix}/include", pc.stdout)
        self.assertIn("-lquavel", pc.stdout)

        src = os.path.join(self.tmp, "consumer")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(consumer C)\n"
                    "find_package(quavel 0.1 REQUIRED)\nadd_executable(consumer main.c)\n"
                    "target_link_libraries(consumer PRIVATE quavel::quavel)\n")
        with open(os.path.join(src, "main.c"), "w") as f:
            f.write('#include <quavel.h>\n#include <stdio.h>\n'
                    'int main(void) { if (!qv_configure("{\\"store\\":\\"\\"}")) return 1;\n'
                    '  puts(qv_render("ok")); return 0; }\n')
        flags = "-fsanitize=address,undefined" if SANITIZE == "address" else ""
        flags = "-fsanitize=thread" if SANITIZE == "thread" else flags
        build = os.path.join(self.tmp, "consumer-build")
        for cmd in (["cmake", "-S", src, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_C_FLAGS={flags}"], ["cmake", "--build", build]):
            r = subprocess.run(cmd, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([os.path.join(build, "consumer")], capture_output=True, text=True,
                           env=self.env)
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)


def main():
    global QUAVEL, BUILD_DIR, SANITIZE, CLIPBOARD_OWNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--quavel", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--clipboard-owner", default="")
    args, rest = parser.parse_known_args()
    QUAVEL, BUILD_DIR, SANITIZE = os.path.abspath(args.quavel), args.build_dir, args.sanitize
    CLIPBOARD_OWNER = args.clipboard_owner
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    # A group whose every case skipped is a skipped test to ctest (SKIP_RETURN_CODE 77).
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
