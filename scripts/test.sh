#!/usr/bin/env bash
# Installs what is missing (the test set of scripts/deps.sh), then builds Morva
# and runs its suites in each configuration of CMakePresets.json: normal; under
# AddressSanitizer and UndefinedBehaviorSanitizer (asan); the suites that run
# the file handles' worker threads under ThreadSanitizer (tsan); the fuzz
# targets for a bounded time (fuzz); and the Windows build, cross-built with
# MinGW-w64, with its suites under Wine, each program in a throwaway prefix
# (windows). Any failing test, sanitizer report or leak fails the run.
#
# Every stage runs even when an earlier one failed. The last lines are the
# verdict over all stages (scripts/test_summary.pl): the skipped tests with
# their reasons, the failed ones, then "N passed, N failed" (", N skipped"
# after it when any). A test counts once in each stage that runs it; each fuzz
# target counts as one test of the fuzz stage, failed by a crash, a sanitizer
# report, a leak or a hang; a stage whose build fails counts as one failure.
# The exit status is 1 when anything failed. Each stage's results stay in
# build-results/.
#
# A new stage: `ctest_stage NAME PRESET` for a preset's ctest suites; any
# other kind adds NAME to `stages` and writes its verdicts as lines
# "passed|failed|skipped TEST [REASON]" to build-results/NAME.txt.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test || exit 1

jobs=$(nproc)
results=$PWD/build-results
rm -rf "$results"
mkdir -p "$results"
stages=()

# A stage of ctest suites: configure, build, run; ctest's JUnit file is its
# result, and a failed configure or build is one failed test of the stage.
ctest_stage() {
  local stage=$1 preset=$2
  stages+=("$stage")
  echo "== $stage"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "failed build the $preset preset did not build" >>"$results/$stage.txt"
    return
  fi
  ctest --preset "$preset" -j "$jobs" --output-junit "$results/$stage.xml"
  # ctest also fails when it could not run at all; the summary counts that as
  # a failure when the JUnit file shows none.
  echo $? >"$results/$stage.status"
}

ctest_stage normal normal
ctest_stage asan asan
ctest_stage tsan tsan

# Fuzzing: the decryption and key-import targets, about 30 s each; each
# target's verdict is one line of fuzz.txt.
stages+=(fuzz)
echo "== fuzz"
if cmake --preset fuzz && cmake --build --preset fuzz -j "$jobs"; then
  bash tests/fuzz/run.sh build-fuzz 30 "$results/fuzz.txt"
else
  echo "failed build the fuzz preset did not build" >>"$results/fuzz.txt"
fi

# After the normal stage, whose Linux morva-cli the interop suite compares
# morva-cli.exe with.
ctest_stage windows windows

echo "== summary"
perl scripts/test_summary.pl "$results" "${stages[@]}"
