#!/usr/bin/env bash
# The closing verdict of scripts/test.sh, read from what ctest itself writes:
# a small project whose tests pass, fail, skip through GoogleTest and through a
# skip code, run by the real ctest with --output-junit, plus the lines of a
# stage that is not ctest.
#
#   summary_test.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
summary=$source_dir/scripts/test_summary.pl

expect_output() { # expected actual
  [ "$1" = "$2" ] || fail "expected:"$'\n'"$1"$'\n'"got:"$'\n'"$2"
}

mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(summary_fixture CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(cases cases.cpp)
target_link_libraries(cases GTest::gtest_main)
gtest_discover_tests(cases)
add_test(NAME script.skips COMMAND sh -c "echo starting; echo 'no display & no Xvfb here'; exit 77")
set_tests_properties(script.skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME script.passes COMMAND true)
add_test(NAME script.off COMMAND true)
set_tests_properties(script.off PROPERTIES DISABLED ON)
CMAKE
cat >"$work/project/cases.cpp" <<'CPP'
#include <gtest/gtest.h>
TEST(Cases, Passes) {}
TEST(Cases, Fails) { FAIL() << "on purpose"; }
TEST(Cases, SkipsWithReason) { GTEST_SKIP() << "needs root: <reads> a file of mode \"0000\""; }
TEST(Cases, SkipsWithoutReason) { GTEST_SKIP(); }
CPP
cmake -S "$work/project" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build" >/dev/null
mkdir -p "$work/results"
status=0
(cd "$work/build" && ctest --output-junit "$work/results/first.xml" >/dev/null 2>&1) || status=$?
echo "$status" >"$work/results/first.status"
[ "$status" -ne 0 ] || fail "ctest passed a fixture with a failing test"
printf 'passed fuzz.one\nfailed fuzz.two see fuzz-logs/two.log\nskipped fuzz.three no clang here\n' \
  >"$work/results/second.txt"

# Both stages: every verdict, the reasons as the tests gave them, the closing
# line last, and a failing status.
status=0
out=$(perl "$summary" "$work/results" first second) || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with failures"
expect_output "Skipped:
  first Cases.SkipsWithReason: needs root: <reads> a file of mode \"0000\"
  first Cases.SkipsWithoutReason: no reason given
  first script.skips: no display & no Xvfb here
  first script.off: disabled
  second fuzz.three: no clang here
Failed:
  first Cases.Fails
  second fuzz.two: see fuzz-logs/two.log
3 passed, 2 failed, 5 skipped" "$out"

# A clean run: no list, no skipped count, status 0.
printf 'passed fuzz.one\npassed fuzz.two\n' >"$work/results/clean.txt"
out=$(perl "$summary" "$work/results" clean) || fail "a clean run failed"
expect_output "2 passed, 0 failed" "$out"

# A stage that left nothing, and a ctest that failed without naming a test
# (it could not start), fail the run and say which stage.
echo 8 >"$work/results/broken.status"
status=0
out=$(perl "$summary" "$work/results" clean absent broken) || status=$?
[ "$status" -eq 1 ] || fail "exit status $status for a stage without results"
expect_output "Failed:
  absent: the stage left no results
  broken ctest: exit status 8, and no test named as failed
2 passed, 2 failed" "$out"
echo "summary: verdicts, reasons and closing line as expected"
