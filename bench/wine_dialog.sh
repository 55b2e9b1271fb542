#!/usr/bin/env bash
# How the Windows dialog answers the desktop during a long run, under Wine in
# an X server of its own: the desktop's WM_NULL probes while Morva.exe
# encrypts a large file.
#
#   bench/wine_dialog.sh [--runs N] [--dir DIR] [--morva PATH] [--inspect PATH]
#                        [--shot FILE] [SIZE]
#
# SIZE is a byte count with an optional K, M or G suffix (binary units), 1G by
# default. --morva is the Morva.exe (default build-windows/app/Morva.exe; give
# an older build's to compare), --inspect the suite's inspect.exe (default
# build-windows/tests/windows/windows_inspect.exe). --shot FILE leaves a
# picture of the screen a second into the last run there.
#
# Each run (--runs, default 3) types the paths and a password into the boxes,
# clicks "Szyfruj", and then probes the dialog with WM_NULL every 50 ms, as
# the desktop does to tell a window that does not answer (a 250 ms timeout),
# until the run's log shows in the log box. It prints the probes sent, those
# left unanswered and the longest time from a probe to the dialog's next
# answer, and the run's time from the click to the log; the output is checked
# against the input's encryption by morva-cli.exe.
#
# The X server runs no window manager, so Wine is told to manage its windows
# itself (its X11 driver's Managed setting).
#
# The files live in a temporary folder under DIR (default /var/tmp), removed
# at the end. Exit status 0 when every run worked and every output is right,
# whatever the figures; 1 otherwise; 2 for a usage error.
set -euo pipefail

usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wine-common.sh
. "$here/wine-common.sh"
morva=$here/../build-windows/app/Morva.exe
inspect=$here/../build-windows/tests/windows/windows_inspect.exe
cli=$here/../build-windows/cli/morva-cli.exe
base=/var/tmp
runs=3
shot=""
size_arg=""
while [ $# -gt 0 ]; do
    case $1 in
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --dir) [ $# -ge 2 ] || usage; base=$2; shift ;;
        --morva) [ $# -ge 2 ] || usage; morva=$2; shift ;;
        --inspect) [ $# -ge 2 ] || usage; inspect=$2; shift ;;
        --shot) [ $# -ge 2 ] || usage; shot=$2; shift ;;
        -h|--help) usage 0 ;;
        -*) usage ;;
        *) [ -z "$size_arg" ] || usage; size_arg=$1 ;;
    esac
    shift
done
size=$(bench_bytes "${size_arg:-1G}")
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
for f in "$morva" "$inspect" "$cli"; do
    [ -f "$f" ] || { echo "not found: $f" >&2; exit 2; }
done
morva=$(realpath "$morva")
inspect=$(realpath "$inspect")
cli=$(realpath "$cli")
bench_need wine Xvfb cmp
[ -z "$shot" ] || bench_need import

morva_pid=""
stop_morva() { [ -z "$morva_pid" ] || kill "$morva_pid" 2>/dev/null; }
bench_stop=stop_morva
bench_start "$base" --display
# The X server has no window manager: Wine is told so, or it waits 2 s for
# one to withdraw every managed window it unmaps (the progress window at the
# end of each run), a stall that no desktop has.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
inspect() { wine_run "$inspect" "$@" | tr -d '\r'; }

password=dialog-bench
printf '%s\n' "$password" >"$work/password"
head -c "$size" /dev/urandom >"$work/input"
wine_run "$cli" encrypt --password-file "$(wine_path "$work/password")" -q \
    "$(wine_path "$work/input")" "$(wine_path "$work/expected")" >/dev/null ||
    die "morva-cli.exe did not encrypt the input"

wine "$morva" >"$work/morva.log" 2>&1 &
morva_pid=$!
inspect wait Morva >/dev/null || die "the dialog did not show: $(cat "$work/morva.log")"

echo "Morva.exe encrypting $size bytes, probed with WM_NULL every 50 ms (250 ms timeout)"
for ((r = 1; r <= runs; r++)); do
    rm -f "$work/output"
    inspect set Morva 1000 "$(wine_path "$work/input")"
    inspect set Morva 1001 "$(wine_path "$work/output")"
    inspect set Morva 1002 "$password"
    inspect set Morva 1006 ""
    cat "$work/input" >/dev/null  # the input in the page cache, as for morva-cli
    t0=$(date +%s%N)
    inspect post-click Morva 1005
    shooter=""
    if [ -n "$shot" ] && [ "$r" -eq "$runs" ]; then
        (sleep 1 && import -window root "$shot") &
        shooter=$!
    fi
    figures=$(inspect probe Morva 1006 3600) || die "the run did not end: $figures"
    t1=$(date +%s%N)
    [ -z "$shooter" ] || wait "$shooter"
    cmp -s "$work/output" "$work/expected" || die "the dialog's output differs from morva-cli.exe's"
    printf '  run %d: %s, %.2f s from the click to the log\n' "$r" "$figures" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')"
done
