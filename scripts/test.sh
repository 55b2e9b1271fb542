#!/usr/bin/env bash
# Installs what is missing, builds Morva twice (a normal build, and one under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test suite in
# both. Any failing test, sanitizer report or leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVA_SANITIZE=ON -DMORVA_WERROR=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Fuzzing: the decryption and key-import targets, built by clang with libFuzzer
# under the same sanitizers, about 30 s each. A crash, a leak or a hang fails.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVA_FUZZ=ON -DMORVA_SANITIZE=ON \
  -DMORVA_BUILD_GUI=OFF -DMORVA_WERROR=ON
cmake --build build-fuzz -j "$jobs" --target morva-cli fuzz_decipher fuzz_import
bash tests/fuzz/run.sh build-fuzz 30
