"""The worker (cli/commands_worker.cpp): start, status, stop, trigger; on a private X server for
the X11 cases."""
import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import threading
import time

from cli_case import *  # the binary, the settings and CliCase


class DaemonTest(CliCase):
    def start(self, *args):
        p = subprocess.Popen([QUAVEL, "start", "--backend", "inert", *args], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.children.append(p)
        self.wait_worker_up(p)
        return p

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

    def test_pick_types_the_chosen_snippet_into_an_application(self):
        if not shutil.which("xdotool") or not shutil.which("xterm"):
            self.skipTest("needs xdotool and xterm")
        self.ok("add", ";sig", "Best,\nAda ({year})", "--folder", "Mail")
        self.ok("add", ";sign", "not this one")
        listed = os.path.join(self.tmp, "listed")
        # A picker as the user would write it: a command line, the lines on its input.
        self.ok("config", "set", "picker", f"tee {shlex.quote(listed)} | grep -F ';sig  '")
        out = self.open_recording_xterm()
        self.ok("pick", "--backend", "x11")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        year = time.strftime("%Y")
        deadline = time.monotonic() + 20
        while True:
            text = ""
            if os.path.exists(out):
                with open(out) as f:
                    text = f.read()
            if text == f"Best,\nAda ({year})\n" or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(text, f"Best,\nAda ({year})\n")
        with open(listed) as f:
            lines = f.read().splitlines()
        self.assertIn(";sig  [Mail]  Best, \u2026", lines)
        self.assertIn(";sign  not this one", lines)
        self.assertEqual(self.ok("pick", "--print"), f"Best,\nAda ({year})\n")

    def serving_copies(self):
        """The pids of `pick --copy` processes of this case's store still serving the clipboard."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if self.store.encode() in argv and b"--copy" in argv:
                pids.append(int(pid))
        return pids

    def test_pick_copy_serves_the_text_until_something_else_is_copied(self):
        if not shutil.which("xclip"):
            self.skipTest("needs xclip")
        self.ok("add", ";sig", "Grüße,\nAda ({year})")
        self.ok("config", "set", "picker", "grep -F ';sig  '")
        # The command ends at once; a process of its own serves the clipboard.
        run = subprocess.run([QUAVEL, "--store", self.store, "pick", "--copy", "--backend", "x11"],
                             env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(pasted.stdout, f"Grüße,\nAda ({time.strftime('%Y')})")
        self.assertEqual(len(self.serving_copies()), 1)
        self.set_clipboard("copied since")
        self.wait_for(lambda: not self.serving_copies())
        # Nothing to serve without a desktop that can: told, and nothing left behind.
        err = self.fails(1, "pick", "--copy", "--backend", "inert")
        self.assertIn("cannot copy: backend inert cannot set the clipboard", err)
        self.assertEqual(self.serving_copies(), [])

    def open_recording_xterm(self, setup=""):
        """An xterm with the focus, writing what is typed into it to a file (after the shell
        commands setup); the file's path."""
        out = os.path.join(self.tmp, "typed")
        term = subprocess.Popen(["xterm", "-e", f"{setup}stty -echo; cat > {shlex.quote(out)}"],
                                env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.children.append(term)
        for attempt in range(20):
            focus = subprocess.run(["xdotool", "search", "--sync", "--class", "xterm",
                                    "windowfocus", "--sync"], env=self.env, capture_output=True,
                                   timeout=20)
            if focus.returncode == 0:
                break
            time.sleep(0.25)
        self.assertEqual(focus.returncode, 0, focus.stderr)
        return out

    def test_configured_inject_and_paste_keys_reach_the_worker(self):
        if not shutil.which("xdotool") or not shutil.which("xterm"):
            self.skipTest("needs xdotool and xterm")
        self.ok("add", ";sig", "Best, Ada")
        self.ok("config", "set", "inject", "paste")
        # Every byte reaches cat as it comes (BackSpace and Ctrl+V too), and bracketed paste
        # mode tells a paste from typing: xterm wraps what it pastes in markers.
        out = self.open_recording_xterm(setup="printf '\\033[?2004h'; stty -icanon -iexten; ")

        def worker_sees(keys, expected):
            p = subprocess.Popen([QUAVEL, "start"], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.children.append(p)
            self.wait_worker_up(p)
            subprocess.run(["xdotool", "type", "--delay", "30", keys], env=self.env, check=True)
            # The erasing BackSpace is DEL or ^H, as xterm is set up.
            self.wait_for(lambda: os.path.exists(out) and
                          pathlib.Path(out).read_text().replace("\b", "\x7f") == expected)
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=10)

        erased = "\x7f" * 4
        first = "see ;sig" + erased + "\x1b[200~Best, Ada\x1b[201~"
        worker_sees("see ;sig", first)
        # xterm pastes on Shift+Insert only: Ctrl+V fetches nothing, and in paste the trigger is
        # typed back.
        self.ok("config", "set", "paste-keys", "ctrl+v")
        worker_sees(" ;sig", first + " ;sig" + erased + "\x16;sig")

    def test_a_failed_expansion_is_told_on_stderr_and_in_status(self):
        # Typed as you type, a failing snippet leaves the trigger as it was: the worker's
        # standard error (the journal, under the user unit) and status say why.
        if not shutil.which("xdotool") or not shutil.which("xterm"):
            self.skipTest("needs xdotool and xterm")
        self.ok("add", ";sig", "Best, {shell:exit 3}")
        self.ok("config", "set", "shell", "true")
        out = self.open_recording_xterm()
        p = subprocess.Popen([QUAVEL, "start"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        subprocess.run(["xdotool", "type", "--delay", "30", "see ;sig"], env=self.env, check=True)
        message = "render: {shell:exit 3}: the command exited with status 3"

        def stats():
            return json.loads(self.run_q("status", "--json")[1])["state"]["stats"]
        self.wait_for(lambda: stats()["failed"] == 1)
        failures = stats()["failures"]
        self.assertEqual([(f["trigger"], f["error"]) for f in failures], [(";sig", message)])
        self.assertLess(abs(failures[0]["at"] - time.time()), 300)
        text = self.ok("status")
        self.assertIn("\nfailed:   1 (the last: ';sig' at ", text)
        self.assertIn(f": {message})\n", text)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        self.wait_for(lambda: os.path.exists(out) and pathlib.Path(out).read_text() == "see ;sig\n")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertIn(f"quavel: expansion of ';sig' failed: {message}\n", err)

    def test_choice_asks_the_picker_while_the_trigger_is_replaced(self):
        if not shutil.which("xdotool") or not shutil.which("xterm"):
            self.skipTest("needs xdotool and xterm")
        self.ok("add", ";hi", "Dear {choice:Sir|Madam},")
        cancel = os.path.join(self.tmp, "cancel")
        # The picker asks the X server something first, as a list window does: it must not find
        # the server held for the replacement.
        self.ok("config", "set", "picker",
                f"xdotool getdisplaygeometry >/dev/null; test ! -e {shlex.quote(cancel)} && "
                "grep -Fx Madam")
        out = self.open_recording_xterm()
        p = subprocess.Popen([QUAVEL, "start"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        subprocess.run(["xdotool", "type", "--delay", "30", "see ;hi"], env=self.env, check=True)
        self.wait_stats(lambda s: s["expanded"] == 1)
        # Cancelled: nothing typed, the trigger stays as typed.
        pathlib.Path(cancel).touch()
        subprocess.run(["xdotool", "type", "--delay", "30", " ;hi"], env=self.env, check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        expected = "see Dear Madam, ;hi\n"
        self.wait_for(lambda: os.path.exists(out) and pathlib.Path(out).read_text() == expected)
        self.assertEqual(self.json_out("stats", "--json")["expanded"], 1)
        # On demand the cancelled list is an error that says so; a dry run asks nobody.
        self.assertIn("{choice:Sir|Madam}: nothing was chosen",
                      self.fails(1, "expand", "--backend", "inert", ";hi"))
        os.remove(cancel)
        self.assertEqual(self.ok("expand", "--backend", "inert", ";hi"), "Dear Madam,\n")
        self.assertEqual(self.ok("expand", "--dry-run", ";hi"), "Dear {choice:Sir|Madam},\n")
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=10)

    def test_picker_hotkey_opens_the_list_and_types_the_choice(self):
        if not shutil.which("xdotool") or not shutil.which("xterm"):
            self.skipTest("needs xdotool and xterm")
        self.ok("add", ";sig", "Best,\nAda ({year})")
        self.ok("config", "set", "picker", "grep -F ';sig  '")
        self.ok("config", "set", "picker-hotkey", "ctrl+alt+p")
        out = self.open_recording_xterm()
        # A plain start, as the session's unit runs it: the key comes from the file.
        p = subprocess.Popen([QUAVEL, "start"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.children.append(p)
        self.wait_worker_up(p)
        self.assertEqual(self.json_out("status", "--json")["state"]["picker_hotkey"], "ctrl+alt+p")
        self.assertIn("picker:   ctrl+alt+p", self.ok("status"))
        subprocess.run(["xdotool", "key", "ctrl+alt+p"], env=self.env, check=True)
        self.wait_stats(lambda s: s["expanded"] == 1 and s["last_trigger"] == ";sig")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        expected = f"Best,\nAda ({time.strftime('%Y')})\n"
        self.wait_for(lambda: os.path.exists(out) and pathlib.Path(out).read_text() == expected)
        # A stop while the list is shown ends the list: it never waits for the user.
        shown = os.path.join(self.tmp, "shown")
        self.ok("config", "set", "picker", f"touch {shlex.quote(shown)}; sleep 60")
        subprocess.run(["xdotool", "key", "ctrl+alt+p"], env=self.env, check=True)
        self.wait_for(lambda: os.path.exists(shown))
        self.ok("stop")
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("expanded ';sig'", err)
        # The hotkey and the picker's key cannot be one key; a key name the server lacks fails.
        self.assertIn("is the hotkey already",
                      self.fails(2, "start", "--hotkey", "ctrl+alt+p", "--picker-hotkey",
                                 "Alt+Control+P"))
        self.assertIn("picker hotkey ctrl+nokey",
                      self.fails(1, "start", "--picker-hotkey", "ctrl+nokey"))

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
        # The display goes once the worker follows its input: status reports a worker as running
        # before it has connected, and a display lost before then is a start that failed.
        cases = [
            (["--mode", "typing"], "keys", "key input ended: the display is gone"),
            (["--mode", "clipboard"], "clipboard", "watching ended: the display is gone"),
            (["--hotkey", "ctrl+alt+e"], "keys", "key input ended: the display is gone"),
        ]
        for args, source, why in cases:
            with self.subTest(args=args):
                if self.xvfb.poll() is not None:
                    self.start_xvfb()
                p = subprocess.Popen([QUAVEL, "start", *args], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
                self.children.append(p)
                self.wait_worker_up(p)
                self.assertEqual(self.json_out("status", "--json")["state"]["input"], source)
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
