#!/usr/bin/env bash
# The test command's closing line from ctest logs: skipped tests (which ctest counts as passed)
# are counted as skipped, runs are summed, and a run that stopped before its summary counts nothing.
set -euo pipefail
count=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/asan.log" <<'LOG'
 9/10 Test  #9: StoreCorpusTest.ParsingCorpusThroughStoreAndAdd ....***Skipped   0.01 sec
10/10 Test #10: cli.Basics .........................................***Failed    2.00 sec

90% tests passed, 1 tests failed out of 10

Label Time Summary:
cli            =   2.00 sec*proc (1 test)

Total Test time (real) =   3.00 sec

The following tests did not run:
	  4 - ExportImportTest.CorpusCollectionsImportAndRoundTrip (Skipped)
	  9 - StoreCorpusTest.ParsingCorpusThroughStoreAndAdd (Skipped)

The following tests FAILED:
	 10 - cli.Basics (Failed)
Errors while running CTest
LOG
cat >"$dir/tsan.log" <<'LOG'
100% tests passed, 0 tests failed out of 2

Total Test time (real) =   1.00 sec

The following tests did not run:
	  1 - ConcurrencyTest.NeedsCorpus (Skipped)
LOG
cat >"$dir/retried.log" <<'LOG'
90% tests passed, 1 tests failed out of 10

The following tests FAILED:
	 10 - Apps/Typing.Case/foot (Failed)
Errors while running CTest
lsan-retry: passed on a second run: Apps/Typing.Case/foot (the leak checker's tracer had crashed at exit)
LOG
cat >"$dir/stopped.log" <<'LOG'
ninja: build stopped: subcommand failed.
LOG

fails=0
check() {
  local want=$1
  shift
  local got
  got=$(bash "$count" "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $*: got '$got', want '$want'"
    fails=1
  fi
}
check "tests: 7 passed, 1 failed, 2 skipped" "$dir/asan.log"
check "tests: 8 passed, 1 failed, 3 skipped" "$dir/asan.log" "$dir/tsan.log"
check "tests: 1 passed, 0 failed, 1 skipped" "$dir/stopped.log" "$dir/tsan.log"
check "tests: 10 passed, 0 failed, 0 skipped" "$dir/retried.log"
exit "$fails"
