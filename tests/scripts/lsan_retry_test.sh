#!/usr/bin/env bash
# Which failed tests the test command runs again: only those whose checks all passed and whose
# failure is the leak checker's own tracer crashing at exit; never a failed check or a report.
set -euo pipefail
retry=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/Testing/Temporary"
section() { # number name body
  printf '%s/9 Testing: %s\n%s/9 Test: %s\nOutput:\n----\n%s\n<end of output>\nTest time =   1.00 sec\n----\nTest Failed.\n' \
    "$1" "$2" "$1" "$2" "$3"
}
tracer='Tracer caught signal 11: addr=0x750 pc=0x7f592cae80f0 sp=0x7f59280e3d10
==1==LeakSanitizer has encountered a fatal error.'
{
  section 3 Apps/Typing.Case/foot "[  PASSED  ] 1 test.
$tracer"
  section 5 Shell.Fails "[  FAILED  ] 1 test, listed below:
$tracer"
  section 7 Store.Leaks "[  PASSED  ] 1 test.
==1==ERROR: LeakSanitizer: detected memory leaks"
  section 8 cli.Basics "Traceback (most recent call last):"
  printf '9/9 Testing: Passing.Case\nOutput:\n[  PASSED  ] 1 test.\nTest time =   1.00 sec\nTest Passed.\n'
} >"$dir/Testing/Temporary/LastTest.log"
got=$(bash "$retry" --list "$dir")
want="retry 3 Apps/Typing.Case/foot
keep 5 Shell.Fails
keep 7 Store.Leaks
keep 8 cli.Basics"
if [ "$got" != "$want" ]; then
  printf 'FAIL: got\n%s\nwant\n%s\n' "$got" "$want"
  exit 1
fi
