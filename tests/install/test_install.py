"""The installed tree, used as the README says: a program built with pkg-config against a prefix
that no tool searches by itself, run with an rpath or with LD_LIBRARY_PATH; the systemd user unit
and the autostart entry that start the worker with the session; where a packager's install puts
each file. With --installed PREFIX the same cases run against a tree installed there (a package's
/usr, say) instead of one the test installs from the build tree."""
import argparse
import configparser
import contextlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = SOURCE_DIR = SANITIZE = INSTALLED = ""
LIBDIRS = ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu", "lib/i386-linux-gnu")
# Directories the dynamic loader searches by itself.
SYSTEM_LIBDIRS = ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/lib/x86_64-linux-gnu",
                  "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/i386-linux-gnu")


def sanitizer_flags():
    return {"address": ["-fsanitize=address,undefined"],
            "thread": ["-fsanitize=thread"]}.get(SANITIZE, [])


def sysconfdir(prefix):
    """Where GNUInstallDirs puts the configuration for a prefix."""
    if prefix.rstrip("/") in ("", "/usr"):
        return "/etc"
    m = re.fullmatch(r"/opt/([^/]+)/?", prefix)
    return f"/etc/opt/{m.group(1)}" if m else os.path.join(prefix, "etc")


def library_dir(prefix):
    """The prefix's library directory: the one holding quavel.pc."""
    for d in LIBDIRS:
        if os.path.isfile(os.path.join(prefix, d, "pkgconfig", "quavel.pc")):
            return os.path.join(prefix, d)
    raise AssertionError(f"no quavel.pc under {prefix}")


class InstallCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quavel-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The user's home: the README installs to ~/.local.
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        if INSTALLED:
            self.prefix = INSTALLED
        else:
            self.prefix = os.path.join(self.home, ".local")
            r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.libdir = library_dir(self.prefix)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH")}
        self.env["HOME"] = self.home

    def run_ok(self, cmd, env=None, cwd=None):
        r = subprocess.run(cmd, capture_output=True, text=True, env=env or self.env, cwd=cwd)
        self.assertEqual(r.returncode, 0, f"{cmd}\n{r.stdout}{r.stderr}")
        return r.stdout


class LibraryTest(InstallCase):
    def pkg_config(self, *args):
        env = dict(self.env, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        return self.run_ok(["pkg-config", *args, "quavel"], env=env).split()

    def test_readme_example_builds_with_pkg_config_and_runs(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            demo = re.search(r"```c\n(.*?)```", f.read(), re.S).group(1)
        store_dir = os.path.join(self.tmp, "store")
        demo = demo.replace("/tmp/demo/", store_dir + "/")
        os.makedirs(store_dir)
        src = os.path.join(self.tmp, "demo.c")
        with open(src, "w") as f:
            f.write(demo)
        flags = self.pkg_config("--cflags", "--libs")
        libdir = self.pkg_config("--variable=libdir")[0]
        self.assertEqual(libdir, self.libdir)
        with_rpath = os.path.join(self.tmp, "demo")
        without = os.path.join(self.tmp, "demo-plain")
        self.run_ok(["cc", src, *sanitizer_flags(), *flags, f"-Wl,-rpath,{libdir}", "-o",
                     with_rpath])
        self.run_ok(["cc", src, *sanitizer_flags(), *flags, "-o", without])
        for exe, env in ((with_rpath, self.env),
                         (without, dict(self.env, LD_LIBRARY_PATH=libdir))):
            out = self.run_ok([exe], env=env, cwd=self.tmp)
            self.assertTrue(out.startswith("4 snippets\nToday is "), out)
        if libdir in SYSTEM_LIBDIRS:
            return
        # Without either, the loader does not find the library: the README's advice is needed.
        r = subprocess.run([without], capture_output=True, text=True, env=self.env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("libquavel.so", r.stderr)

    def test_moved_tree_finds_itself(self):
        # A prefix unpacked somewhere else (a bundle, a CI cache): pkg-config's --define-prefix
        # takes the prefix from where the .pc file is found, which needs paths written against it.
        if INSTALLED:
            self.skipTest("an installed tree is not moved")
        libdir = os.path.relpath(self.libdir, self.prefix)
        if "/" in libdir:
            self.skipTest("--define-prefix takes the prefix two levels above the .pc file")
        moved = os.path.join(self.tmp, "moved")
        shutil.move(self.prefix, moved)
        env = dict(self.env, PKG_CONFIG_PATH=os.path.join(moved, libdir, "pkgconfig"))
        flags = self.run_ok(["pkg-config", "--define-prefix", "--cflags", "--libs", "quavel"],
                            env=env).split()
        self.assertIn("-I" + os.path.join(moved, "include"), flags)
        self.assertIn("-L" + os.path.join(moved, libdir), flags)

    def test_versions_agree(self):
        src = os.path.join(self.tmp, "version.c")
        with open(src, "w") as f:
            f.write('#include <quavel.h>\n#include <stdio.h>\nint main(void) {\n'
                    '  printf("%d.%d.%d %s\\n", QUAVEL_VERSION_MAJOR, QUAVEL_VERSION_MINOR,\n'
                    '         QUAVEL_VERSION_PATCH, qv_version());\n  return 0;\n}\n')
        exe = os.path.join(self.tmp, "version")
        libdir = self.libdir
        self.run_ok(["cc", src, *sanitizer_flags(), *self.pkg_config("--cflags", "--libs"),
                     f"-Wl,-rpath,{libdir}", "-o", exe])
        header, library = self.run_ok([exe]).split()
        self.assertEqual(header, library)
        self.assertEqual(self.pkg_config("--modversion"), [library])


class SessionStartTest(InstallCase):
    def unit_path(self):
        # Both are on the user manager's search path; a distribution uses lib/systemd/user.
        for rel in ("share/systemd/user/quavel.service", "lib/systemd/user/quavel.service"):
            if os.path.isfile(os.path.join(self.prefix, rel)):
                return rel
        self.fail(f"no quavel.service under {self.prefix}")

    def entries(self, rel, section):
        path = os.path.join(self.prefix, rel)
        self.assertTrue(os.path.isfile(path), rel)
        # Repeated keys (systemd allows them) would stop the parser: none are used here.
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        parser.read(path)
        return path, parser[section]

    def test_unit_starts_the_installed_command_and_verifies(self):
        path, service = self.entries(self.unit_path(), "Service")
        quavel = os.path.join(self.prefix, "bin", "quavel")
        self.assertEqual(service["ExecStart"], f"{quavel} start")
        self.assertEqual(service["Restart"], "on-failure")
        self.assertEqual(service["StandardError"], "journal")
        with open(path) as f:
            self.assertIn("WantedBy=graphical-session.target", f.read())
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed: the unit is not verified")
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        r = subprocess.run(["systemd-analyze", "--user", "--man=no", "verify", path],
                           capture_output=True, text=True,
                           env=dict(self.env, XDG_RUNTIME_DIR=runtime))
        # A misspelt key or value is only a warning: any output is a finding.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    @contextlib.contextmanager
    def unit_worker(self):
        """The unit's command as systemd runs it: no terminal, standard input from /dev/null,
        messages on standard error; the inert backend stands in for a display. Yields the running
        process, its command line, environment and what it said until it ran."""
        _, service = self.entries(self.unit_path(), "Service")
        env = dict(self.env, QUAVEL_STORE=os.path.join(self.tmp, "snippets.json"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        argv = [*shlex.split(service["ExecStart"]), "--backend", "inert"]
        with subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env,
                              start_new_session=True) as p:
            try:
                said = ""
                while "running with the inert backend" not in said:
                    line = p.stderr.readline()
                    self.assertTrue(line, "the worker ended before it ran: " + said)
                    said += line
                yield p, argv, env, said
            finally:
                if p.poll() is None:
                    p.kill()

    def test_a_start_beside_a_running_worker_is_not_restarted(self):
        # Restart=on-failure would start the refused command again every few seconds for the
        # whole session: its exit status must be one the unit keeps from restarting.
        _, service = self.entries(self.unit_path(), "Service")
        prevent = service.get("RestartPreventExitStatus", "").split()
        with self.unit_worker() as (p, argv, env, _):
            second = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, env=env, timeout=60)
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=30)
        self.assertIn("already running for this store", second.stderr)
        self.assertIn(str(second.returncode), prevent)
        self.assertNotEqual(second.returncode, 0)

    def test_autostart_entry_starts_the_installed_command(self):
        path, entry = self.entries(
            os.path.join(sysconfdir(self.prefix), "xdg/autostart/quavel.desktop"), "Desktop Entry")
        quavel = os.path.join(self.prefix, "bin", "quavel")
        self.assertEqual((entry["Type"], entry["Exec"], entry["TryExec"], entry["Terminal"]),
                         ("Application", f"{quavel} start", quavel, "false"))
        if not shutil.which("desktop-file-validate"):
            self.skipTest("desktop-file-validate not installed: the entry is not validated")
        r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_unit_command_without_a_terminal_stops_cleanly_on_sigterm(self):
        # `systemctl --user stop` sends SIGTERM.
        with self.unit_worker() as (p, _, _, said):
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, said + err)
        self.assertEqual(out, "")


    def test_installed_library_finds_its_wayland_module(self):
        # The module sits in the library's private directory, where no search path reaches: the
        # library finds it relative to itself. Found, it fails only for want of a compositor.
        if not os.path.isfile(os.path.join(self.libdir, "quavel", "libquavel-wayland.so")):
            self.skipTest("the Wayland module is not installed")
        env = dict(self.env, QUAVEL_STORE=os.path.join(self.tmp, "snippets.json"),
                   WAYLAND_DISPLAY=os.path.join(self.tmp, "no-compositor"))
        r = subprocess.run([os.path.join(self.prefix, "bin", "quavel"), "expand", "--backend",
                            "wayland", ">>addr"], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot connect to the compositor", r.stderr)


class UninstallTest(InstallCase):
    def test_readme_uninstall_leaves_nothing_behind(self):
        # The README's commands, on what cmake --install listed for this prefix.
        if INSTALLED:
            self.skipTest("an install from the build tree is uninstalled")
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            block = next(b for b in re.findall(r"```sh\n(.*?)```", f.read(), re.S)
                         if "install_manifest.txt" in b)
        # The README's build has lib/ for its library directory; a packager's may have another.
        libdir = os.path.relpath(self.libdir, self.prefix)
        for line in block.splitlines():
            if "install_manifest.txt" in line or line.startswith("rmdir "):
                line = line.replace("build/release", BUILD_DIR)
                self.run_ok(["bash", "-ec", line.replace("~/.local/lib/", f"~/.local/{libdir}/")])
        left = [os.path.relpath(os.path.join(d, name), self.prefix)
                for d, dirs, files in os.walk(self.prefix)
                for name in files + [x for x in dirs if "quavel" in x]]
        self.assertEqual(left, [])


class ManualPageTest(InstallCase):
    def test_installed_manual_page_renders_without_warnings(self):
        # groff's warnings (a line it cannot adjust, an unknown request) are lintian's too.
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        page = next((p for p in (os.path.join(self.prefix, "share/man/man1", f)
                                 for f in ("quavel.1", "quavel.1.gz")) if os.path.isfile(p)), None)
        self.assertIsNotNone(page, "no quavel.1 under share/man/man1")
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                           capture_output=True, text=True, env=dict(self.env, MANWIDTH="80"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class LayoutTest(unittest.TestCase):
    """A packager's install: a prefix and DESTDIR, each file where the system looks for it."""

    def test_destdir_install_puts_each_file_where_the_system_looks(self):
        if INSTALLED:
            self.skipTest("the layout of an install from the build tree")
        tmp = tempfile.mkdtemp(prefix="quavel-layout-")
        self.addCleanup(shutil.rmtree, tmp, True)
        module_built = os.path.isfile(os.path.join(BUILD_DIR, "quavel", "libquavel-wayland.so"))
        cases = [  # prefix, where the autostart entry goes below DESTDIR
            ("/usr", "etc/xdg/autostart"),
            ("/", "etc/xdg/autostart"),
            ("/opt/quavel", "etc/opt/quavel/xdg/autostart"),
            ("/usr/local", "usr/local/etc/xdg/autostart"),
        ]
        for n, (prefix, autostart) in enumerate(cases):
            with self.subTest(prefix=prefix):
                root = os.path.join(tmp, str(n))
                r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                                   capture_output=True, text=True, env=dict(os.environ,
                                                                            DESTDIR=root))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                top = os.path.join(root, prefix.lstrip("/"))
                entry = os.path.join(root, autostart, "quavel.desktop")
                self.assertTrue(os.path.isfile(entry), autostart)
                with open(entry) as f:
                    self.assertIn(f"Exec={os.path.join(prefix, 'bin/quavel')} start\n", f.read())
                if not autostart.startswith(prefix.lstrip("/")):
                    self.assertFalse(os.path.exists(os.path.join(top, "etc")), "prefix/etc")
                self.assertTrue(os.path.isfile(os.path.join(top, "share/doc/quavel/LICENSE")))
                libdir = library_dir(top)
                self.assertFalse(os.path.exists(os.path.join(libdir, "libquavel-wayland.so")))
                if module_built:
                    self.assertTrue(os.path.isfile(
                        os.path.join(libdir, "quavel", "libquavel-wayland.so")))


def main():
    global BUILD_DIR, SOURCE_DIR, SANITIZE, INSTALLED
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--installed", default="", help="test the tree installed under PREFIX")
    args, rest = parser.parse_known_args()
    if not args.build_dir and not args.installed:
        parser.error("--build-dir or --installed is needed")
    BUILD_DIR, SOURCE_DIR, SANITIZE = args.build_dir, args.source_dir, args.sanitize
    INSTALLED = os.path.abspath(args.installed) if args.installed else ""
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    # A group whose every case skipped is a skipped test to ctest (SKIP_RETURN_CODE 77).
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
