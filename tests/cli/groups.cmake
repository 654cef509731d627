# The command's end-to-end test groups (the <group>Test classes of tests/cli/test_*.py, run by
# test_cli.py), one ctest test each so that they run in parallel and fail separately: for the built
# command (tests/cli) and for an installed one (tests/install/installed).
set(QV_CLI_GROUPS Basics SnippetCommands Transfer Expand HostileInput StoreSafety Corpus Concurrency
    Daemon Config DaemonX11 GnomeSetup KdeSetup Completion Packaging)
