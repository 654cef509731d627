"""Shell completion (cli/commands_completion.cpp) in bash, zsh and fish."""
import json
import os
import re
import shlex
import shutil
import subprocess
import time

from cli_case import *  # the binary, the settings and CliCase
from test_basics import BasicsTest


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
        # The configuration's own commands and keys; a value is free text.
        ("quavel config s", "quavel config set", None),
        ("quavel config get po", "quavel config get poll-ms", None),
        ("quavel config set paste", "quavel config set paste-keys", None),
        ("quavel config set undo tr", "quavel config set undo tr", None),
        ("quavel config unset --store s.json bac", "quavel config unset --store s.json backend",
         None),
        ("quavel setup k", "quavel setup kde", None),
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
            ("quavel config ", ["get", "set", "unset"]),
            ("quavel config get pi", ["picker", "picker-hotkey"]),
            ("quavel config set mode ", []),
            ("quavel config get --", ["--help", "--store"]),
            ("quavel setup ", ["gnome", "kde"]),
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
