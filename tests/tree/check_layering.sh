#!/usr/bin/env bash
# Fails when an include goes against the layering arrows or reaches into
# another library's private headers. Every quoted include names a file from
# the repository root ("platform/platform.h"), except the moc files that Qt
# generates for a test.
#
#   app -> ui -> cipher -> platform     (ui and app also use res)
#   cli -> cipher, platform             (public headers only)
#   tests, bench -> any public header; tests also platform/testing/
#   platform/testing/ -> the layer (the hooks plug into it), never the reverse:
#                        nothing but tests/ and the hooks include it
#
#   tests/tree/check_layering.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# The headers a library offers to the others; every other header is private
# to the folder it lives in. A new public header is added here.
public=(
  platform/platform.h
  platform/text.h
  platform/run_watch.h
  platform/key_store_refusal.h
  platform/key_store_location.h
  cipher/cipher.h
  res/resource.h
  res/dialog_template.h
  ui/framework.h
  ui/morvadlg.h
  # The CLI core's, which morva-cli's main and the tests use.
  cli/options.h
  cli/explain.h
  cli/console.h
  cli/progress.h
  cli/interrupt.h
)
# Test-only: the fault hooks, for the suites (and the layer that runs them).
testing=(platform/testing/testing.h)

# What each top folder may include from the other libraries.
allowed() {
  case $1 in
    platform) echo "platform" ;;
    cipher) echo "cipher platform" ;;
    res) echo "res" ;;
    ui) echo "ui cipher platform res" ;;
    app) echo "app ui cipher platform res" ;;
    cli) echo "cli cipher platform" ;;
    bench) echo "bench platform" ;;
    tests) echo "tests app ui cipher platform res cli" ;;
    *) echo "" ;;
  esac
}

is_in() {
  local needle=$1
  shift
  local x
  for x in "$@"; do
    [ "$x" = "$needle" ] && return 0
  done
  return 1
}

status=0
fail() {
  echo "$1: $2" >&2
  status=1
}

checked=0
while IFS= read -r file; do
  # The library a file belongs to: its top folder.
  from=${file%%/*}
  while IFS= read -r line; do
    checked=$((checked + 1))
    target=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$line")
    at=${line%%:*}
    where="$file:$at"
    case $target in
      *.moc)
        [ "$from" = tests ] || fail "$where" "\"$target\": only the Qt tests include moc files"
        continue
        ;;
    esac
    case $target in
      platform/testing/*)
        case $file in
          tests/* | platform/testing/*) ;;
          *)
            fail "$where" "shipped code may not include $target: the hooks plug into the layer's points (platform/posix/hooks.h), not the reverse"
            continue
            ;;
        esac
        ;;
    esac
    to=${target%%/*}
    if [ "$to" = "$target" ] || [ ! -e "$target" ]; then
      fail "$where" "\"$target\" is not a path from the repository root"
      continue
    fi
    if ! is_in "$to" $(allowed "$from"); then
      fail "$where" "$from/ may not include $target (the arrows go app -> ui -> cipher -> platform, cli -> cipher)"
      continue
    fi
    # Inside its own folder a file may include anything of that folder
    # (platform/posix/ is the layer's own; platform/testing/ is checked above).
    if [ "$to" = "$from" ]; then
      continue
    fi
    if is_in "$target" "${public[@]}"; then
      continue
    fi
    if [ "$from" = tests ] && is_in "$target" "${testing[@]}"; then
      continue
    fi
    fail "$where" "$target is private to ${target%/*}/"
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
done < <(git ls-files -- '*.h' '*.cpp' '*.rc' '*.rc.in')

if [ "$checked" -eq 0 ]; then
  echo "no include was checked: is $root the repository?" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "layering: $checked includes follow the arrows"
fi
exit $status
