# Sourced by the set-up tests: strict mode, a work folder that goes at exit,
# and fail, which ends the test with its reason.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
