#!/usr/bin/env bash
# check_layering.sh against small trees of its own, each a git repository
# whose one file includes the test hooks' header: refused from every shipped
# library, taken from the tests and from the hooks themselves. The real tree
# passing shows only that the check sees nothing wrong; these show that it
# would.
#
#   tests/tree/layering_test.sh
set -uo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_layering.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
# expect OUTCOME FILE: a tree in which FILE includes platform/testing/testing.h.
expect() {
  local outcome=$1 file=$2 tree
  tree=$(mktemp -d "$scratch/tree.XXXXXX")
  mkdir -p "$tree/platform/testing" "$tree/$(dirname "$file")"
  echo '#pragma once' >"$tree/platform/testing/testing.h"
  echo '#include "platform/testing/testing.h"' >"$tree/$file"
  git -C "$tree" init -q && git -C "$tree" add -A
  local out status
  out=$(bash "$check" "$tree" 2>&1)
  status=$?
  case $outcome in
    refused) if [ "$status" -eq 0 ] || ! grep -q "shipped code may not include" <<<"$out"; then
        echo "FAIL: $file including the hooks passed: $out" >&2
        failures=$((failures + 1))
      else
        echo "ok: refused from $file"
      fi ;;
    taken) if [ "$status" -ne 0 ]; then
        echo "FAIL: $file including the hooks was refused: $out" >&2
        failures=$((failures + 1))
      else
        echo "ok: taken from $file"
      fi ;;
  esac
}

expect refused platform/posix/internal.h
expect refused platform/posix/files.cpp
expect refused cipher/cipher.cpp
expect refused cli/main.cpp
expect refused ui/qt/morvadlg.cpp
expect refused app/morva.cpp
expect taken tests/cipher/cipher_test.cpp
expect taken platform/testing/testing.cpp
exit $((failures > 0))
