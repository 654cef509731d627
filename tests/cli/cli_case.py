"""What every end-to-end test of the quavel command shares: the built binary's path and the build's
settings (set by test_cli.py before the tests are imported), and CliCase, a temporary user with
helpers to run quavel."""
import fcntl
import json
import os
import pty
import shutil
import subprocess
import struct
import tempfile
import termios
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

    def wait_for(self, condition, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        self.fail("condition not reached")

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


def columns(text):
    """Terminal columns of a text, by the Unicode database."""
    import unicodedata
    width = 0
    for ch in text:
        if unicodedata.category(ch) in ("Mn", "Me", "Cf") and ch != "\u00ad":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width
