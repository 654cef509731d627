"""Help, version and usage errors of every command, and what every command shares."""
import json
import os
import subprocess

from cli_case import *  # the binary, the settings and CliCase


class BasicsTest(CliCase):
    COMMANDS = ["list", "folders", "show", "add", "edit", "mv-folder", "rm", "import", "export",
                "render", "expand", "match", "rule", "rules", "stats", "start", "status", "stop",
                "path", "completion", "search", "pick", "config"]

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
