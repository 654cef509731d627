#!/usr/bin/env python3
"""End-to-end tests of the quavel command: they run the built binary as a user would, each test in
a fresh temporary HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, never the real ones.

The tests are in test_*.py beside this runner, one file per group of commands.

Usage: test_cli.py --quavel PATH [--build-dir DIR] [unittest arguments, e.g. -k Daemon]
"""
import argparse
import importlib
import os
import sys
import unittest

import cli_case

# The files of tests, by what they cover; each holds <group>Test classes (tests/cli/groups.cmake).
GROUPS = [
    "test_basics",
    "test_snippets",
    "test_transfer",
    "test_expand",
    "test_hostile_input",
    "test_store_safety",
    "test_worker",
    "test_config",
    "test_setup",
    "test_completion",
    "test_packaging",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quavel", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--clipboard-owner", default="")
    args, rest = parser.parse_known_args()
    # Set before the tests are imported: each takes them from cli_case as it is imported.
    cli_case.QUAVEL = os.path.abspath(args.quavel)
    cli_case.BUILD_DIR, cli_case.SANITIZE = args.build_dir, args.sanitize
    cli_case.CLIPBOARD_OWNER = args.clipboard_owner
    for name in GROUPS:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase):
                globals()[attr] = value
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    # A group whose every case skipped is a skipped test to ctest (SKIP_RETURN_CODE 77).
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
