#!/usr/bin/env bash
# morva-cli.exe at a console, under Wine, which gives a program a console of
# its own when it runs on a terminal: script(1) lends it one, and what it
# types there reaches the program as a user's keys.
#
#   console.sh morva-cli.exe
#
# - a long encryption shows its progress line on standard error;
# - Ctrl-C stops it at its next read: the engine's report with error 3e3, the
#   line that says so and that the destination is incomplete, exit status
#   130, and a destination that holds the start of the right encryption;
# - --no-progress and -q keep the line away.
# Prints a line per check and a closing count.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-prefix.sh
. "$here/wine-prefix.sh"
# shellcheck source=tests/support/openssl.sh
. "$here/../support/openssl.sh"
# shellcheck source=tests/windows/checks.sh
. "$here/checks.sh"
cli=$(realpath "$1")


trap wine_prefix_stop EXIT
wine_prefix_start || exit 1
work=$wine_scratch/work
mkdir -p "$work"
cd "$work" || exit 1

password=konsola
printf '%s\n' "$password" >pw
# Large enough that the run lasts well beyond the line's first second.
head -c $((1024 * 1024 * 1024)) /dev/zero >plain
win() { wine_path "$work/$1"; }

# The console's output as text: Wine draws it with cursor moves and erasures,
# which go, and line ends without their carriage returns.
screen() { # TYPESCRIPT
  sed -e 's/\x1b\[?25[lh]//g' -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" |
    tr '\r' '\n'
}

# Runs morva-cli.exe ARGS... at a console and leaves its screen in TYPESCRIPT;
# with KEYS, types them there once the screen shows WAIT (or after 20 s).
# Its exit status is the run's.
at_console() { # TYPESCRIPT WAIT KEYS ARGS...
  local typescript=$1 wait=$2 keys=$3 command
  shift 3
  rm -f "$typescript" "$typescript.done"
  printf -v command '%q ' wine "$cli" "$@"
  {
    if [ -n "$keys" ]; then
      for _ in $(seq 200); do
        grep -q -- "$wait" < <(screen "$typescript" 2>/dev/null) && break
        sleep 0.1
      done
      printf '%b' "$keys"
    fi
    # The terminal's keyboard stays open until the program has ended.
    for _ in $(seq 1500); do
      [ -e "$typescript.done" ] && break
      sleep 0.2
    done
  } | {
    timeout -k 10 300 script -qefc "$command" "$typescript" >/dev/null 2>&1
    echo $? >"$typescript.done"
  }
  return "$(cat "$typescript.done")"
}

# Ctrl-C during a long run.
at_console run.txt '% of' '\003' encrypt --password-file "$(win pw)" "$(win plain)" "$(win cipher)"
status=$?
shown=$(screen run.txt)
check "the progress line shows at the console" yes \
  "$(grep -qE '^[0-9]+% of 1\.07 GB, ' <<<"$shown" && echo yes || echo "$shown")"
check "Ctrl-C: the engine's report, error 3e3" yes \
  "$(grep -q '^Error reading plaintext!$' <<<"$shown" && grep -q '^Error number 3e3\.$' <<<"$shown" &&
    echo yes || echo "$shown")"
# The console wraps the long line: its pieces joined again.
check "Ctrl-C: morva-cli's line" yes \
  "$(tr -d '\n' <<<"$shown" |
    grep -qF "morva-cli: cannot read the source '$(win plain)': stopped by Ctrl-C; '$(win cipher)' is incomplete" &&
    echo yes || echo "$shown")"
check "Ctrl-C: exit status 130" 130 "$status"
size=$(stat -c %s cipher)
check "the destination is incomplete" yes "$([ "$size" -lt $((1024 * 1024 * 1024)) ] && echo yes || echo "$size")"
head -c "$size" plain >plain-part
openssl_rc4 "$(password_key "$password")" plain-part expected-part
check "what it holds is the start of the encryption" same \
  "$(cmp -s expected-part cipher && echo same || echo differs)"

# No line with --no-progress or -q, and a run that ends on its own.
for option in --no-progress -q; do
  rm -f cipher
  at_console quiet.txt '' '' encrypt "$option" --password-file "$(win pw)" "$(win plain)" "$(win cipher)"
  status=$?
  check "$option: the run ends well" 0 "$status"
  check "$option: no progress line" "" "$(screen quiet.txt | grep -E '% of ' || true)"
done

echo "console: $passed passed, $failed failed"
[ $failed -eq 0 ]
