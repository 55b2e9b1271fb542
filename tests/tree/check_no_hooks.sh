#!/usr/bin/env bash
# Fails when a shipped program carries a symbol of the fault hooks, which only
# the libraries' test variants may have. CONTROL, a test program, must carry
# them, and every program the layer's CreateFileW: otherwise the check could
# not tell a hook from its absence, or a program from one without symbols.
#
#   tests/tree/check_no_hooks.sh CONTROL PROGRAM...
set -euo pipefail
hooks='morva::testing::|morva::layer::hooks::|morva::layer::OpenFileCount|morva::layer::OpenProviderCounts'

control=$1
shift
symbols=$(nm -C "$control")
if ! grep -Eq "$hooks" <<<"$symbols"; then
  echo "$control has no hook symbol, so this check would see none anywhere" >&2
  exit 1
fi
status=0
for program in "$@"; do
  symbols=$(nm -C "$program")
  if ! grep -q ' T CreateFileW' <<<"$symbols"; then
    echo "$program: no symbol of the platform layer to be seen" >&2
    status=1
    continue
  fi
  found=$(grep -E "$hooks" <<<"$symbols" || true)
  if [ -n "$found" ]; then
    echo "$program carries fault hooks:" >&2
    echo "$found" >&2
    status=1
  else
    echo "$program: no hook symbol"
  fi
done
exit $status
