"""The library as a package: its pkg-config and CMake files, used by a program built against the
build tree."""
import os
import subprocess

from cli_case import *  # the binary, the settings and CliCase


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
