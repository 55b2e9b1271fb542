#!/usr/bin/env bash
# Puts the tree in its style: braces around every statement body (the fix-its
# of clang-tidy's readability-braces-around-statements, .clang-tidy), then
# clang-format (.clang-format) on every C++ file git tracks. With --check it
# changes nothing and fails where the tree is not in its style; the normal
# preset's tree.style test runs it so.
#
#   scripts/format.sh [--check] [BUILD]
#
# BUILD is a build folder with compile_commands.json (default: build, made by
# cmake --preset normal); it tells clang-tidy how each file is compiled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
build=$(cd "${1:-build}" && pwd)
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure with cmake --preset normal first" >&2
  exit 2
fi

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
if [ ${#sources[@]} -eq 0 ]; then
  echo "no C++ file found: is $root the repository?" >&2
  exit 2
fi
# What the build compiles, of the tree's own files; the headers come with them.
mapfile -t units < <(sed -nE 's/^[[:space:]]*"file": "([^"]+)".*/\1/p' "$build/compile_commands.json" |
  sort -u | grep -E "^$root/(app|bench|cipher|cli|platform|res|tests|ui)/")
# The fuzz targets are compiled only by the fuzz preset; they need no more
# than the tree's own headers.
fuzz=(tests/fuzz/decipher_fuzz.cpp tests/fuzz/import_fuzz.cpp)
headers="^$root/(app|bench|cipher|cli|platform|res|tests|ui)/"
jobs=$(nproc)
fixes=$(mktemp -d)
trap 'rm -rf "$fixes"' EXIT

tidy=(clang-tidy --quiet "--header-filter=$headers")
if $check; then
  status=0
  printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 4 "${tidy[@]}" -p "$build" >"$fixes/tidy.log" 2>&1 ||
    status=1
  "${tidy[@]}" "${fuzz[@]}" -- -std=c++20 -DMORVA_FAULT_HOOKS "-I$root" >>"$fixes/tidy.log" 2>&1 || status=1
  if [ $status -ne 0 ]; then
    grep -E 'error:|warning:' "$fixes/tidy.log" | sort -u >&2 || cat "$fixes/tidy.log" >&2
    echo "statement bodies without braces: scripts/format.sh adds them" >&2
  fi
  if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "not as .clang-format lays it out: scripts/format.sh formats it" >&2
    status=1
  fi
  if [ $status -eq 0 ]; then
    echo "style: ${#sources[@]} files braced and formatted"
  fi
  exit $status
fi

# Each file's fixes go to a file of their own and are applied once at the end,
# so that a header that many files include is changed once.
n=0
for unit in "${units[@]}"; do
  n=$((n + 1))
  printf '%s\n%s\n' "$unit" "$fixes/$n.yaml"
done | xargs -P "$jobs" -n 2 sh -c '"$0" --quiet "--header-filter=$1" -p "$2" --export-fixes="$4" "$3" >/dev/null 2>&1 || true' \
  clang-tidy "$headers" "$build"
"${tidy[@]}" --export-fixes="$fixes/fuzz.yaml" "${fuzz[@]}" -- -std=c++20 -DMORVA_FAULT_HOOKS "-I$root" \
  >/dev/null 2>&1 || true
clang-apply-replacements "$fixes"
clang-format -i "${sources[@]}"
