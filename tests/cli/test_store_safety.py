"""The store under other processes, crashes and other users: nothing lost, nothing read or changed
that is not ours."""
import json
import os
import subprocess
import time

from cli_case import *  # the binary, the settings and CliCase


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
