#!/usr/bin/env bash
# Runs one Windows test program under Wine in a throwaway prefix, and exits
# with its exit status.
#
#   wine-run.sh [--display] [--fixtures SCRIPT] EXE [ARGS...]
#
# With --display the program gets an X server of its own (Xvfb), for windows.
# With --fixtures, `bash SCRIPT DIR` first makes the program's expectations in
# a folder of the run, whose Windows name the program finds in MORVA_FIXTURES.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-prefix.sh
. "$here/wine-prefix.sh"

display=
if [ "${1:-}" = --display ]; then
  display=--display
  shift
fi
fixtures=
if [ "${1:-}" = --fixtures ]; then
  fixtures=$2
  shift 2
fi
exe=$1
shift

trap wine_prefix_stop EXIT
wine_prefix_start $display || exit 1
if [ -n "$fixtures" ]; then
  mkdir -p "$wine_scratch/fixtures"
  if ! bash "$fixtures" "$wine_scratch/fixtures"; then
    echo "wine-run: $fixtures failed" >&2
    exit 1
  fi
  MORVA_FIXTURES=$(wine_path "$wine_scratch/fixtures")
  export MORVA_FIXTURES
fi
wine_run "$exe" "$@"
