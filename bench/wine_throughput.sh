#!/usr/bin/env bash
# morva-cli.exe under Wine against the Linux morva-cli on the same file, in
# the same run, and the system calls each makes for its data.
#
#   bench/wine_throughput.sh [--runs N] [--dir DIR] [--cli PATH] [--exe PATH]
#                            [--strace-size SIZE] [SIZE]
#
# SIZE is a byte count with an optional K, M or G suffix (binary units), 1G by
# default; --strace-size the size of the traced runs, 64M by default. --cli is
# the Linux morva-cli (default build/cli/morva-cli), --exe the morva-cli.exe
# (default build-windows/cli/morva-cli.exe); give an older build's to compare.
#
# Timed, --runs times each (default 5), the two programs in turn so that a
# drift of the machine hits both alike, the median kept: encryption and
# decryption in password mode, every output checked against the other
# program's and the input. Each run ends with the output on the storage device
# (both programs flush it). Wine runs in a throwaway prefix of the run's own
# (tests/windows/wine-prefix.sh), booted before anything is timed.
#
# Traced once each with strace -f: the read and write system calls that move
# the file data (read, write, pread64, pwrite64 on the run's files), how many
# of them move exactly 1000 bytes, and so what share of the engine's
# 1000-byte blocks became a system call of their own.
#
# The files live in a temporary folder under DIR (default /var/tmp, which is on
# a disk), removed at the end. Exit status 0 when every run worked and every
# output is right, whatever the figures; 1 otherwise; 2 for a usage error.
set -euo pipefail

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/wine-common.sh
. "$here/wine-common.sh"
cli=$here/../build/cli/morva-cli
exe=$here/../build-windows/cli/morva-cli.exe
base=/var/tmp
runs=5
size_arg=""
trace_arg=64M
while [ $# -gt 0 ]; do
    case $1 in
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --dir) [ $# -ge 2 ] || usage; base=$2; shift ;;
        --cli) [ $# -ge 2 ] || usage; cli=$2; shift ;;
        --exe) [ $# -ge 2 ] || usage; exe=$2; shift ;;
        --strace-size) [ $# -ge 2 ] || usage; trace_arg=$2; shift ;;
        -h|--help) usage 0 ;;
        -*) usage ;;
        *) [ -z "$size_arg" ] || usage; size_arg=$1 ;;
    esac
    shift
done

size=$(bench_bytes "${size_arg:-1G}")
trace_size=$(bench_bytes "$trace_arg")
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$cli" ] || { echo "morva-cli not found at $cli (give --cli PATH)" >&2; exit 2; }
[ -f "$exe" ] || { echo "morva-cli.exe not found at $exe (give --exe PATH)" >&2; exit 2; }
cli=$(realpath "$cli")
exe=$(realpath "$exe")
bench_need wine strace cmp awk
bench_start "$base"

printf 'morva-bench\n' >"$work/password"
head -c "$size" /dev/urandom >"$work/input"
head -c "$trace_size" "$work/input" >"$work/traced"
win() { wine_path "$work/$1"; }

# Runs "$@", its output going nowhere, and adds its wall time in seconds to
# the list of label.
declare -A wall
timed() {
    local label=$1 t0 t1
    shift
    t0=$(date +%s%N)
    "$@" >/dev/null || die "$label: $*"
    t1=$(date +%s%N)
    wall[$label]="${wall[$label]:-} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
}
linux() { "$cli" "$1" --password-file "$work/password" -q "$work/$2" "$work/$3"; }
windows() { wine_run "$exe" "$1" --password-file "$(win password)" -q "$(win "$2")" "$(win "$3")"; }

windows encrypt password warm.out >/dev/null || die "morva-cli.exe does not run under Wine"
for ((r = 1; r <= runs; r++)); do
    cat "$work/input" >/dev/null  # keep the input in the page cache
    rm -f "$work/linux.enc" "$work/wine.enc" "$work/linux.dec" "$work/wine.dec"
    timed linux.encrypt linux encrypt input linux.enc
    timed wine.encrypt windows encrypt input wine.enc
    cmp -s "$work/linux.enc" "$work/wine.enc" || die "the two programs' encryptions differ"
    timed linux.decrypt linux decrypt linux.enc linux.dec
    timed wine.decrypt windows decrypt wine.enc wine.dec
    cmp -s "$work/linux.dec" "$work/input" || die "the Linux round trip"
    cmp -s "$work/wine.dec" "$work/input" || die "the Windows round trip"
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "morva-cli on $size bytes, median of $runs runs (all: in brackets)"
for what in encrypt decrypt; do
    l=$(median <<<"${wall[linux.$what]}")
    w=$(median <<<"${wall[wine.$what]}")
    printf '  %-8s Linux %6.2f s [%s ]  Wine %6.2f s [%s ]  Wine/Linux %.2f\n' "$what" "$l" \
        "${wall[linux.$what]}" "$w" "${wall[wine.$what]}" "$(awk -v a="$w" -v b="$l" 'BEGIN { print a / b }')"
done

# The data calls of a trace (its files, one a thread): reads and writes on the
# run's two files (strace -y names the file of each descriptor), and those of
# them that move 1000 bytes, reads and writes apart.
count_calls() { # TRACE INPUT OUTPUT
    cat "$1".* | awk -v in_file="<$2>" -v out_file="<$3>" '
        /^(read|write|pread64|pwrite64)\(/ {
            if (index($0, in_file) == 0 && index($0, out_file) == 0) next
            if (match($0, /, [0-9]+(, [0-9]+)?\) += [0-9]+/) == 0) next
            split(substr($0, RSTART + 2), f, /[,)]/)
            calls++
            if (f[1] + 0 == 1000) {
                if ($0 ~ /^(read|pread64)/) reads++
                else writes++
            }
        }
        END { printf "%d %d %d\n", calls, reads, writes }'
}
blocks=$(((trace_size + 999) / 1000))
echo "system calls moving file data, one encryption of $trace_size bytes ($blocks blocks of 1000 bytes)"
rm -f "$work/traced.linux" "$work/traced.wine"
# -ff: a file per thread, so that no call is cut in two by another thread's.
strace -ff -qq -y -s 0 -e trace=read,write,pread64,pwrite64 -o "$work/linux.trace" \
    "$cli" encrypt --password-file "$work/password" -q "$work/traced" "$work/traced.linux" >/dev/null ||
    die "the traced Linux run"
strace -ff -qq -y -s 0 -e trace=read,write,pread64,pwrite64 -o "$work/wine.trace" \
    wine "$exe" encrypt --password-file "$(win password)" -q "$(win traced)" "$(win traced.wine)" \
    >/dev/null || die "the traced Wine run"
cmp -s "$work/traced.linux" "$work/traced.wine" || die "the traced runs' outputs differ"
for side in linux wine; do
    read -r calls reads writes < <(count_calls "$work/$side.trace" "$work/traced" "$work/traced.$side")
    printf '  %-6s %7d calls; of 1000 bytes: %7d reads, %7d writes (%.2f%% and %.2f%% of the blocks)\n' \
        "$side" "$calls" "$reads" "$writes" "$(awk -v a="$reads" -v b="$blocks" 'BEGIN { print 100 * a / b }')" \
        "$(awk -v a="$writes" -v b="$blocks" 'BEGIN { print 100 * a / b }')"
done
