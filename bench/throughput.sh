#!/usr/bin/env bash
# Throughput of morva-cli against the floor of the same run (the raw cipher or
# a durable copy of the same bytes, whichever takes longer) and against its
# peers, on one input file in the page cache, unpinned and pinned to 2 CPUs.
#
#   bench/throughput.sh [--quick] [--runs N] [--files N] [--cpus LIST]
#                       [--cli PATH] [--dir DIR] [--provider-bench PATH] [SIZE]
#
# SIZE is a byte count with an optional K, M or G suffix (binary units),
# 1G by default. --quick makes it a few MiB with few runs and files: the run
# of the test command, so that the script cannot rot; it still checks every
# output. --files gives the number of 4 KiB files of the small-file runs (1000
# by default). --cpus gives the CPUs of the pinned runs (taskset -c LIST,
# default 0,1).
#
# Each run times, every command writing a fresh file, each both unpinned and
# with every process pinned to the CPUs of --cpus:
#   morva-cli encrypt and decrypt, in password mode and in key-blob mode (the
#     key pair is made before any timing); each run ends with the data on the
#     storage device (fdatasync);
#   cat into a file, then sync --data: the durable copy;
#   openssl speed -evp rc4 on 1000-byte blocks (the block the engine asks
#     for): the raw cipher, one thread, as the time SIZE bytes take;
#   age -e to a recipient, then sync --data of its output: a modern tool that
#     encrypts a file durably;
#   openssl enc -rc4 with the same key, then sync --data of its output.
# And, writing over the outputs of the run before instead of fresh files:
#   morva-cli encrypt and decrypt in password mode, which write an existing
#     destination in place and cut it to length only at the end;
#   dd conv=notrunc,fdatasync over the copy of the run before: the durable
#     copy that writes in place too (cat > FILE would cut the file first).
# These show the engine with less of the kernel's noise. A fresh output takes
# new pages, and on a virtual machine that reports freed pages to its host
# (page_reporting) the kernel first takes them back, at a system time that
# varies from run to run: 0.4 to 1.3 s for 1 GiB on the development machine,
# the spread of the fresh rows. Written in place, an output reuses its pages
# in the page cache and the system time stays at 0.2 to 0.4 s. The fresh rows
# remain the figures a user sees; these have a floor of their own, the longer
# of the raw cipher and the copy in place.
# A run's floor is the longer of the raw cipher and the durable copy of that
# same run, in the same mode, so that a drift of the machine moves the floor
# with the runs set against it; each figure is the median over the runs, and
# each ratio the median of the runs' own ratios.
# Each timed command's CPU time (user + system, with its children) is taken
# too. Besides: morva-cli encrypt of --files files of 4 KiB one after another
# against the same loop of openssl enc + sync --data, unpinned; peak memory
# (/usr/bin/time -v) of morva-cli encrypt and decrypt for 1 MiB, 64 MiB (when
# SIZE is larger) and SIZE; and, where the build made bench/provider_bench
# (Google Benchmark), the layer's CryptEncrypt on 1000-byte blocks beside
# OpenSSL's RC4 called directly. The load average is shown before and after
# the timed runs: the machine may be shared.
#
# The files live in a temporary folder under DIR (default /var/tmp, which is on
# a disk, not in memory), removed at the end. Exit status 0 when every command
# worked and every output is right, whatever the timings and targets; 1
# otherwise; 2 for a usage error. Only public tools are used besides morva-cli.
set -Eeuo pipefail
# A command that fails where nothing else reports it says so before the exit.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR

usage() {
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/common.sh
. "$here/common.sh"
cli=${MORVA_CLI:-$here/../build/cli/morva-cli}
provider_bench=""
base=${TMPDIR_BENCH:-/var/tmp}
runs=""
files=""
size_arg=""
cpus=0,1
quick=0
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1 ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --files) [ $# -ge 2 ] || usage; files=$2; shift ;;
        --cpus) [ $# -ge 2 ] || usage; cpus=$2; shift ;;
        --cli) [ $# -ge 2 ] || usage; cli=$2; shift ;;
        --dir) [ $# -ge 2 ] || usage; base=$2; shift ;;
        --provider-bench) [ $# -ge 2 ] || usage; provider_bench=$2; shift ;;
        -h|--help) usage 0 ;;
        -*) usage ;;
        *) [ -z "$size_arg" ] || usage; size_arg=$1 ;;
    esac
    shift
done

if [ $quick -eq 1 ]; then
    size=$(bench_bytes "${size_arg:-4M}")
    runs=${runs:-3}
    files=${files:-10}
    speed_seconds=1
    bench_min_time=0.2
else
    size=$(bench_bytes "${size_arg:-1G}")
    runs=${runs:-5}
    files=${files:-1000}
    speed_seconds=2
    bench_min_time=1
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[[ $files =~ ^[1-9][0-9]*$ ]] || usage
[ "$size" -gt 0 ] || { echo "bad size: 0" >&2; exit 2; }
[[ $cpus =~ ^[0-9]+([,-][0-9]+)*$ ]] || { echo "bad CPU list: $cpus" >&2; exit 2; }
[ -x "$cli" ] || { echo "morva-cli not found at $cli (give --cli PATH)" >&2; exit 2; }
if [ -z "$provider_bench" ] && [ -x "$(dirname "$cli")/../bench/provider_bench" ]; then
    provider_bench=$(dirname "$cli")/../bench/provider_bench
fi
bench_need openssl age age-keygen cat dd sync iconv cmp awk taskset /usr/bin/time
taskset -c "$cpus" true 2>/dev/null || { echo "cannot pin to CPUs $cpus" >&2; exit 2; }
ncpus_pinned=$(taskset -c "$cpus" nproc)

work=$(mktemp -d "$base/morva-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
fstype=$(stat -f -c %T "$work")
if [ "$fstype" = tmpfs ] || [ "$fstype" = ramfs ]; then
    echo "warning: $base is in memory ($fstype), so the syncs cost nothing; give --dir on a disk" >&2
fi

# A key store of the run's own, so that the user's pair is neither used nor made.
export HOME=$work/home
export XDG_DATA_HOME=$work/home/data
mkdir -p "$XDG_DATA_HOME"

# The password and the RC4 key that the openssl command line derives from it:
# the MD5 of the first n bytes of its UTF-16LE form, n being its length.
password=morva-bench
printf '%s\n' "$password" >"$work/password"
key=$(printf '%s' "$password" | iconv -f UTF-8 -t UTF-16LE | head -c ${#password} |
      openssl dgst -md5 -r | cut -d' ' -f1)

# age's identity and recipient, made before anything is timed.
age-keygen -o "$work/age-identity" 2>/dev/null
recipient=$(age-keygen -y "$work/age-identity")

in=$work/input
head -c "$size" /dev/urandom >"$in"
head -c $((1024 * 1024)) "$in" >"$work/input-1m"
mid_size=$((64 * 1024 * 1024))
if [ "$size" -gt "$mid_size" ]; then
    head -c "$mid_size" "$in" >"$work/input-64m"
fi
mkdir "$work/small"
for ((i = 0; i < files; i++)); do
    head -c 4096 /dev/urandom >"$work/small/$i"
done

# The outputs that the first run writes over, as the run before would leave
# them: the right size, and in the page cache.
cp "$in" "$work/over.pw"
cp "$in" "$work/over.back"
cp "$in" "$work/over.cat"

# The key pair, made before anything is timed.
printf 'x' >"$work/tiny"
"$cli" encrypt "$work/tiny" "$work/tiny.kb" >/dev/null || die "first key-blob run"
[ -s "$XDG_DATA_HOME/morva/exchange-key.pem" ] || die "no key pair was made"

# The modes: every process unpinned, or pinned to the CPUs of --cpus.
modes=(free pinned)
declare -A mode_words=([free]="" [pinned]="taskset -c $cpus")
declare -A mode_title=([free]="unpinned, $(nproc) CPUs" [pinned]="pinned to CPUs $cpus ($ncpus_pinned)")

# Runs "$@" in mode, its output going nowhere, and appends its wall time and
# its CPU time (user + system, children included), in seconds, to the lists of
# label in that mode.
declare -A wall cpu
timed() {
    local mode=$1 label=$2 t0 t1
    shift 2
    t0=$(date +%s%N)
    # shellcheck disable=SC2086  # the mode's words are meant to split
    ${mode_words[$mode]} /usr/bin/time -f '%U %S' -o "$work/cpu.txt" "$@" >/dev/null ||
        die "$label ($mode): $*"
    t1=$(date +%s%N)
    wall[$mode.$label]="${wall[$mode.$label]:-} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')"
    cpu[$mode.$label]="${cpu[$mode.$label]:-} $(awk 'NR == 1 { printf "%.2f", $1 + $2 }' "$work/cpu.txt")"
}
# The last time appended to the list of label in mode.
last() { local list=${wall[$1.$2]}; echo "${list##* }"; }

# The raw cipher in mode: the seconds that SIZE bytes take at the rate of
# openssl speed on 1000-byte blocks; one busy thread, so its time is its CPU
# time.
raw_seconds() {
    local mode=$1 s
    # shellcheck disable=SC2086
    s=$(${mode_words[$mode]} openssl speed -evp rc4 -provider legacy -provider default -bytes 1000 \
            -seconds "$speed_seconds" -mr 2>/dev/null | awk -F: '/^\+F:/ { print $4 }')
    [ -n "$s" ] || die "openssl speed"
    awk -v n="$size" -v s="$s" 'BEGIN { printf "%.6f", n / s }'
}

openssl_enc() {
    openssl enc -rc4 -K "$key" -nosalt -provider legacy -provider default -in "$1" -out "$2" &&
        sync --data "$2"
}
age_enc() { age -e -r "$recipient" -o "$2" "$1" && sync --data "$2"; }
copy() { cat "$1" >"$2" && sync --data "$2"; }
copy_over() { dd if="$1" of="$2" bs=1M conv=notrunc,fdatasync status=none; }
# The small files one after another, as a user's loop would take them.
small_morva() {
    local f
    for f in "$1"/*; do
        "$cli" encrypt --password-file "$2" "$f" "$3/${f##*/}" >/dev/null || return 1
    done
}
small_openssl() {
    local f
    for f in "$1"/*; do
        openssl_enc "$f" "$2/${f##*/}" || return 1
    done
}
export -f openssl_enc age_enc copy copy_over small_morva small_openssl
export key recipient cli

labels=(enc_pw dec_pw enc_kb dec_kb raw copy age openssl enc_pw_over dec_pw_over copy_over)
runs_of_engine=(enc_pw dec_pw enc_kb dec_kb)
runs_over=(enc_pw_over dec_pw_over)
declare -A ratio_floor ratio_over ratio_age
# Adds to the ratios of array RATIOS, for each LABEL, the last run of LABEL in
# MODE against that run's floor: the longer of the raw cipher and COPY.
#   add_ratios RATIOS MODE COPY LABEL...
add_ratios() {
    local -n ratios=$1
    local mode=$2 copy=$3 l floor
    shift 3
    floor=$(awk -v a="$(last "$mode" raw)" -v b="$(last "$mode" "$copy")" \
                'BEGIN { printf "%.6f", (a > b) ? a : b }')
    for l in "$@"; do
        ratios[$mode.$l]="${ratios[$mode.$l]:-} $(awk -v a="$(last "$mode" "$l")" \
            -v b="$floor" 'BEGIN { printf "%.4f", a / b }')"
    done
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 1; r <= runs; r++)); do
    # Each tool in turn within a run, and each mode, so a drift of the machine
    # hits all alike.
    for mode in "${modes[@]}"; do
        # Every output is checked as soon as it is made, so that a fast wrong
        # run counts for nothing. Each command's output stays until the same
        # command runs again and is removed just before: a run then takes its
        # pages from what the system freed just now, as every other run does.
        # (On the development machine a run whose pages come from elsewhere
        # spends seconds more in the kernel initialising them.)
        cat "$in" >/dev/null  # keep the input in the page cache
        rm -f "$work/out.ossl"
        timed "$mode" openssl bash -c 'openssl_enc "$1" "$2"' openssl_enc "$in" "$work/out.ossl"
        rm -f "$work/out.pw"
        timed "$mode" enc_pw "$cli" encrypt --password-file "$work/password" "$in" "$work/out.pw"
        cmp -s "$work/out.pw" "$work/out.ossl" || die "password-mode output differs from openssl enc -rc4"
        rm -f "$work/back.pw"
        timed "$mode" dec_pw "$cli" decrypt --password-file "$work/password" "$work/out.pw" "$work/back.pw"
        cmp -s "$work/back.pw" "$in" || die "password-mode round trip"
        # Over the outputs of the run before: -q, as morva-cli warns of a
        # destination whose content it overwrites.
        timed "$mode" enc_pw_over "$cli" encrypt -q --password-file "$work/password" "$in" \
            "$work/over.pw"
        cmp -s "$work/over.pw" "$work/out.ossl" || die "password-mode output written in place"
        timed "$mode" dec_pw_over "$cli" decrypt -q --password-file "$work/password" \
            "$work/out.pw" "$work/over.back"
        cmp -s "$work/over.back" "$in" || die "password-mode round trip written in place"
        rm -f "$work/out.kb"
        timed "$mode" enc_kb "$cli" encrypt "$in" "$work/out.kb"
        # Key-blob layout: a 4-byte little-endian length L, L bytes of blob,
        # the cipher stream; L = 12 + the modulus length.
        blob_len=$(od -An -tu4 -N4 --endian=little "$work/out.kb" | tr -d ' ')
        kb_size=$(stat -c %s "$work/out.kb")
        [ "$kb_size" -eq $((size + 4 + blob_len)) ] && [ "$blob_len" -gt 12 ] ||
            die "key-blob file of $kb_size bytes with L = $blob_len"
        rm -f "$work/back.kb"
        timed "$mode" dec_kb "$cli" decrypt "$work/out.kb" "$work/back.kb"
        cmp -s "$work/back.kb" "$in" || die "key-blob-mode round trip"
        rm -f "$work/out.cat"
        timed "$mode" copy bash -c 'copy "$1" "$2"' copy "$in" "$work/out.cat"
        cmp -s "$work/out.cat" "$in" || die "copy"
        timed "$mode" copy_over bash -c 'copy_over "$1" "$2"' copy_over "$in" "$work/over.cat"
        cmp -s "$work/over.cat" "$in" || die "copy in place"
        rm -f "$work/out.age"
        timed "$mode" age bash -c 'age_enc "$1" "$2"' age_enc "$in" "$work/out.age"
        age -d -i "$work/age-identity" "$work/out.age" | cmp -s - "$in" || die "age round trip"
        t=$(raw_seconds "$mode")
        wall[$mode.raw]="${wall[$mode.raw]:-} $t"
        cpu[$mode.raw]="${cpu[$mode.raw]:-} $t"

        # This run's floors, and every run of the engine against its own:
        # the fresh runs against the copy, those over old outputs against the
        # copy in place.
        add_ratios ratio_floor "$mode" copy "${runs_of_engine[@]}"
        add_ratios ratio_over "$mode" copy_over "${runs_over[@]}"
        ratio_age[$mode]="${ratio_age[$mode]:-} $(awk -v a="$(last "$mode" enc_pw)" \
            -v b="$(last "$mode" age)" 'BEGIN { printf "%.4f", a / b }')"
    done

    # The small files, unpinned: morva-cli's loop and openssl's, each into a
    # fresh folder.
    rm -rf "$work/small.morva" "$work/small.ossl"
    mkdir "$work/small.morva" "$work/small.ossl"
    timed free small_morva bash -c 'small_morva "$1" "$2" "$3"' small_morva "$work/small" \
        "$work/password" "$work/small.morva"
    timed free small_openssl bash -c 'small_openssl "$1" "$2"' small_openssl "$work/small" \
        "$work/small.ossl"
    for f in "$work/small"/*; do
        cmp -s "$work/small.morva/${f##*/}" "$work/small.ossl/${f##*/}" ||
            die "small file ${f##*/} differs from openssl enc -rc4"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$work"/out.* "$work"/back.* "$work"/over.*

median() {
    tr ' ' '\n' | awk 'NF' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -A med medcpu
for mode in "${modes[@]}"; do
    for l in "${labels[@]}"; do
        med[$mode.$l]=$(echo "${wall[$mode.$l]}" | median)
        medcpu[$mode.$l]=$(echo "${cpu[$mode.$l]}" | median)
    done
done
for l in small_morva small_openssl; do
    med[free.$l]=$(echo "${wall[free.$l]}" | median)
done

# The layer's cipher call against OpenSSL's, when the build has the benchmark.
layer_bps=""
evp_bps=""
if [ -n "$provider_bench" ]; then
    csv=$("$provider_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
              --benchmark_min_time="$bench_min_time" --benchmark_format=csv 2>/dev/null) ||
        die "provider_bench"
    layer_bps=$(echo "$csv" | awk -F, '/^"CryptEncryptBlocks(\/real_time)?_median"/ { print $6 }')
    evp_bps=$(echo "$csv" | awk -F, '/^"EvpRc4Blocks(\/real_time)?_median"/ { print $6 }')
    [ -n "$layer_bps" ] && [ -n "$evp_bps" ] || die "provider_bench gave no figures"
fi

# Peak memory in KiB of morva-cli encrypting, or decrypting, a file.
peak_kib() {
    local verb=$1 file=$2
    rm -f "$work/peak.out"
    /usr/bin/time -v -o "$work/time.txt" "$cli" "$verb" --password-file "$work/password" \
        "$file" "$work/peak.out" >/dev/null || die "morva-cli $verb under /usr/bin/time"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}
peak_sizes=(1m)
declare -A peak_file=([1m]="$work/input-1m" [64m]="$work/input-64m" [all]="$in")
declare -A peak_title=([1m]="1 MiB" [64m]="64 MiB" [all]="$size bytes")
[ "$size" -gt "$mid_size" ] && peak_sizes+=(64m)
peak_sizes+=(all)
declare -A peak
for s in "${peak_sizes[@]}"; do
    peak[encrypt.$s]=$(peak_kib encrypt "${peak_file[$s]}")
    cp "$work/peak.out" "$work/peak.enc"
    peak[decrypt.$s]=$(peak_kib decrypt "$work/peak.enc")
    cmp -s "$work/peak.out" "${peak_file[$s]}" || die "round trip of the peak-memory run"
done

mbps() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%8.1f", (t > 0) ? n / t / 1e6 : 0 }'; }
line() { printf '  %-44s %8.3f s %s MB/s  %6.2f s CPU\n' "$1" "$2" "$(mbps "$2")" "$3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'; }
target() { printf '  %-48s %6s  (target <= %s: %s)\n' "$1" "$2" "$3" "$(verdict "$2" "$3")"; }

echo "Morva throughput: $size bytes ($(awk -v n="$size" 'BEGIN { printf "%.1f MiB", n / 1048576 }')), median of $runs runs"
echo "  files in $work ($fstype), input in the page cache; MB = 10^6 bytes"
echo "  $(openssl version | head -n1); age $(age --version); $(nproc) CPUs"
echo "  load average before the timed runs $load_before, after them $load_after"
declare -A title=([enc_pw]="morva-cli encrypt, password" [dec_pw]="morva-cli decrypt, password"
                  [enc_kb]="morva-cli encrypt, key blob" [dec_kb]="morva-cli decrypt, key blob"
                  [raw]="openssl speed -evp rc4, 1000 B (raw)"
                  [copy]="cat + sync --data (copy)" [age]="age -e + sync --data"
                  [openssl]="openssl enc -rc4 + sync --data"
                  [enc_pw_over]="morva-cli encrypt, password, over old output"
                  [dec_pw_over]="morva-cli decrypt, password, over old output"
                  [copy_over]="dd conv=notrunc,fdatasync, over old output")
declare -A floor_target=([free]=1.05 [pinned]=1.15)
for mode in "${modes[@]}"; do
    echo
    echo "  ${mode_title[$mode]}:"
    for l in "${labels[@]}"; do
        line "${title[$l]}" "${med[$mode.$l]}" "${medcpu[$mode.$l]}"
    done
    for l in "${runs_of_engine[@]}"; do
        target "${title[$l]#morva-cli } / floor" \
            "$(echo "${ratio_floor[$mode.$l]}" | median | awk '{ printf "%.3f", $1 }')" \
            "${floor_target[$mode]}"
    done
    target "encrypt, password / (age -e + sync)" \
        "$(echo "${ratio_age[$mode]}" | median | awk '{ printf "%.3f", $1 }')" 1.00
    printf '  %-48s %6s\n' "encrypt, password / (openssl enc + sync)" \
        "$(ratio "${med[$mode.enc_pw]}" "${med[$mode.openssl]}")"
    for l in "${runs_over[@]}"; do
        printf '  %-48s %6s\n' "${title[$l]#morva-cli } / floor" \
            "$(echo "${ratio_over[$mode.$l]}" | median | awk '{ printf "%.3f", $1 }')"
    done
done
echo "  (floor: the longer of the raw cipher and the copy, of the same run and mode;"
echo "  over old output, the copy in place)"
echo
per_file() { awk -v t="$1" -v n="$files" 'BEGIN { printf "%.2f", t / n * 1000 }'; }
printf '  %-48s %6s ms per file\n' "morva-cli encrypt, $files files of 4 KiB" "$(per_file "${med[free.small_morva]}")"
printf '  %-48s %6s ms per file\n' "openssl enc + sync --data, the same files" "$(per_file "${med[free.small_openssl]}")"
target "small files, morva-cli / openssl loop" \
    "$(ratio "${med[free.small_morva]}" "${med[free.small_openssl]}")" 1.00
if [ -n "$layer_bps" ]; then
    echo
    t=$(awk -v n="$size" -v s="$layer_bps" 'BEGIN { print n / s }')
    line "CryptEncrypt, 1000-byte blocks (provider_bench)" "$t" "$t"
    t=$(awk -v n="$size" -v s="$evp_bps" 'BEGIN { print n / s }')
    line "EVP RC4, 1000-byte blocks (provider_bench)" "$t" "$t"
fi
echo
# At most 48 MiB for any input, and from 64 MiB up the same for every input
# (within 1 MiB): the buffers a handle holds do not grow with the file.
limit_kib=$((48 * 1024))
for verb in encrypt decrypt; do
    for s in "${peak_sizes[@]}"; do
        printf '  %-48s %6s KiB  (target <= %s: %s)\n' "peak RSS, $verb ${peak_title[$s]}" \
            "${peak[$verb.$s]}" "$limit_kib" "$(verdict "${peak[$verb.$s]}" "$limit_kib")"
    done
    if [ "$size" -gt "$mid_size" ]; then
        growth=$((peak[$verb.all] - peak[$verb.64m]))
        growth=${growth#-}
        printf '  %-48s %6s KiB  (target <= 1024: %s)\n' "difference, $verb 64 MiB and $size bytes" \
            "$growth" "$(verdict "$growth" 1024)"
    fi
done
echo
if [ $quick -eq 1 ]; then
    echo "  (quick run: at this size the timings are dominated by start-up; the targets are for 1 GiB)"
fi
echo "  all outputs checked: password mode equal to openssl enc, every round trip exact"
