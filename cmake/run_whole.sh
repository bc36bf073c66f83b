#!/usr/bin/env bash
# run_whole.sh <test program>: the CTest test that runs a test program whole, all its tests in
# one process, so that a fault needing two tests in one process (state one test leaves for the
# next, an object that outlives its runtime) fails the run. The whole output is kept in
# Testing/whole/<program>.log under the working directory (the build tree); a failure shows
# which program failed and the end of its output.
set -uo pipefail
program=$1
name=$(basename "$program")
# Tests that re-run themselves in a child process of their own skip here (see
# tests/support/docker_cli_env.hpp): run whole they would only repeat their single run.
export TARN_TEST_WHOLE_RUN=1
mkdir -p Testing/whole
log=Testing/whole/$name.log
"$program" >"$log" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAILED run whole: $program (exit $rc); the end of its output:"
  tail -n 80 "$log"
  echo "(all of it in $PWD/$log)"
  exit "$rc"
fi
tail -n 3 "$log"
