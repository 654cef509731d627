# The command's end-to-end test groups (test_cli.py's <group>Test classes), one ctest test each so
# that they run in parallel and fail separately: for the built command (tests/cli) and for an
# installed one (tests/install/installed).
set(QV_CLI_GROUPS Basics SnippetCommands Transfer Expand HostileInput StoreSafety Corpus Concurrency
    Daemon Config DaemonX11 GnomeSetup Completion Packaging)
