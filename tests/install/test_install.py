"""The installed tree, used as the README says: a program built with pkg-config against a prefix
that no tool searches by itself, run with an rpath or with LD_LIBRARY_PATH."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = SOURCE_DIR = SANITIZE = ""


def sanitizer_flags():
    return {"address": ["-fsanitize=address,undefined"],
            "thread": ["-fsanitize=thread"]}.get(SANITIZE, [])


class InstallCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quavel-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The user's home: the README installs to ~/.local.
        self.home = os.path.join(self.tmp, "home")
        self.prefix = os.path.join(self.home, ".local")
        os.makedirs(self.home)
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH")}
        self.env["HOME"] = self.home

    def run_ok(self, cmd, env=None, cwd=None):
        r = subprocess.run(cmd, capture_output=True, text=True, env=env or self.env, cwd=cwd)
        self.assertEqual(r.returncode, 0, f"{cmd}\n{r.stdout}{r.stderr}")
        return r.stdout


class LibraryTest(InstallCase):
    def pkg_config(self, *args):
        env = dict(self.env, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib", "pkgconfig"))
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
        self.assertEqual(libdir, os.path.join(self.prefix, "lib"))
        with_rpath = os.path.join(self.tmp, "demo")
        without = os.path.join(self.tmp, "demo-plain")
        self.run_ok(["cc", src, *sanitizer_flags(), *flags, f"-Wl,-rpath,{libdir}", "-o",
                     with_rpath])
        self.run_ok(["cc", src, *sanitizer_flags(), *flags, "-o", without])
        for exe, env in ((with_rpath, self.env),
                         (without, dict(self.env, LD_LIBRARY_PATH=libdir))):
            out = self.run_ok([exe], env=env, cwd=self.tmp)
            self.assertTrue(out.startswith("4 snippets\nToday is "), out)
        # Without either, the loader does not find the library: the README's advice is needed.
        r = subprocess.run([without], capture_output=True, text=True, env=self.env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("libquavel.so", r.stderr)

    def test_versions_agree(self):
        src = os.path.join(self.tmp, "version.c")
        with open(src, "w") as f:
            f.write('#include <quavel.h>\n#include <stdio.h>\nint main(void) {\n'
                    '  printf("%d.%d.%d %s\\n", QUAVEL_VERSION_MAJOR, QUAVEL_VERSION_MINOR,\n'
                    '         QUAVEL_VERSION_PATCH, qv_version());\n  return 0;\n}\n')
        exe = os.path.join(self.tmp, "version")
        libdir = self.pkg_config("--variable=libdir")[0]
        self.run_ok(["cc", src, *sanitizer_flags(), *self.pkg_config("--cflags", "--libs"),
                     f"-Wl,-rpath,{libdir}", "-o", exe])
        header, library = self.run_ok([exe]).split()
        self.assertEqual(header, library)
        self.assertEqual(self.pkg_config("--modversion"), [library])


def main():
    global BUILD_DIR, SOURCE_DIR, SANITIZE
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--sanitize", default="")
    args, rest = parser.parse_known_args()
    BUILD_DIR, SOURCE_DIR, SANITIZE = args.build_dir, args.source_dir, args.sanitize
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
