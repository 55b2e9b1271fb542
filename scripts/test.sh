#!/usr/bin/env bash
# Installs what is missing, then builds Morva and runs its suites in each
# configuration of CMakePresets.json: normal; under AddressSanitizer and
# UndefinedBehaviorSanitizer (asan); the suites that run the file handles'
# worker threads under ThreadSanitizer (tsan); and the fuzz targets for a
# bounded time (fuzz). Any failing test, sanitizer report or leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

jobs=$(nproc)
for preset in normal asan tsan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Fuzzing: the decryption and key-import targets, about 30 s each. A crash, a
# sanitizer report, a leak or a hang fails.
echo "== fuzz"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash tests/fuzz/run.sh build-fuzz 30
