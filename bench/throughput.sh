#!/usr/bin/env bash
# Throughput of morva-cli against its peers, on one input file in the page cache.
#
#   bench/throughput.sh [--quick] [--runs N] [--cli PATH] [--dir DIR]
#                       [--provider-bench PATH] [SIZE]
#
# SIZE is a byte count with an optional K, M or G suffix (binary units),
# 1G by default. --quick makes it a few MiB with few runs: the run of the test
# command, so that the script cannot rot; it still checks every output.
#
# Timed, several runs each, the median kept, every run writing a fresh file:
#   morva-cli encrypt and decrypt, in password mode and in key-blob mode (the
#     key pair is made before any timing); each run ends with the data on the
#     storage device (fdatasync);
#   openssl enc -rc4 with the same key, then sync --data of its output (the
#     same durability as morva-cli's output);
#   cat into a file, then sync --data: the cost of moving the bytes;
#   openssl speed -evp rc4 on 1000-byte blocks (the block the engine asks
#     for): the cipher alone.
# Peak memory (/usr/bin/time -v) of morva-cli for a 1 MiB and a SIZE input.
# Where the build made bench/provider_bench (Google Benchmark), also the
# layer's CryptEncrypt on 1000-byte blocks beside OpenSSL's RC4 called directly.
#
# The files live in a temporary folder under DIR (default /var/tmp, which is on
# a disk, not in memory), removed at the end. Exit status 0 when every command
# worked and every output is right, whatever the timings; 1 otherwise; 2 for a
# usage error. Only public tools are used besides morva-cli.
set -euo pipefail

usage() {
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit "${1:-2}"
}

here=$(cd "$(dirname "$0")" && pwd)
cli=${MORVA_CLI:-$here/../build/cli/morva-cli}
provider_bench=""
base=${TMPDIR_BENCH:-/var/tmp}
runs=""
size_arg=""
quick=0
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1 ;;
        --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
        --cli) [ $# -ge 2 ] || usage; cli=$2; shift ;;
        --dir) [ $# -ge 2 ] || usage; base=$2; shift ;;
        --provider-bench) [ $# -ge 2 ] || usage; provider_bench=$2; shift ;;
        -h|--help) usage 0 ;;
        -*) usage ;;
        *) [ -z "$size_arg" ] || usage; size_arg=$1 ;;
    esac
    shift
done

to_bytes() {
    local v=$1 n unit
    n=${v%[KkMmGg]}
    unit=${v#"$n"}
    [[ $n =~ ^[0-9]+$ ]] || { echo "bad size: $v" >&2; exit 2; }
    case $unit in
        "") echo "$n" ;;
        [Kk]) echo $((n * 1024)) ;;
        [Mm]) echo $((n * 1024 * 1024)) ;;
        [Gg]) echo $((n * 1024 * 1024 * 1024)) ;;
    esac
}

if [ $quick -eq 1 ]; then
    size=$(to_bytes "${size_arg:-4M}")
    runs=${runs:-3}
    speed_seconds=1
    bench_min_time=0.2
else
    size=$(to_bytes "${size_arg:-1G}")
    runs=${runs:-5}
    speed_seconds=3
    bench_min_time=1
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$cli" ] || { echo "morva-cli not found at $cli (give --cli PATH)" >&2; exit 2; }
if [ -z "$provider_bench" ] && [ -x "$(dirname "$cli")/../bench/provider_bench" ]; then
    provider_bench=$(dirname "$cli")/../bench/provider_bench
fi
for tool in openssl cat sync iconv cmp awk /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

work=$(mktemp -d "$base/morva-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
fstype=$(stat -f -c %T "$work")
if [ "$fstype" = tmpfs ] || [ "$fstype" = ramfs ]; then
    echo "warning: $base is in memory ($fstype), so the syncs cost nothing; give --dir on a disk" >&2
fi

die() {
    echo "FAILED: $*" >&2
    exit 1
}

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

in=$work/input
head -c "$size" /dev/urandom >"$in"
head -c $((1024 * 1024)) "$in" >"$work/input-1m"

# The key pair, made before anything is timed.
printf 'x' >"$work/tiny"
"$cli" encrypt "$work/tiny" "$work/tiny.kb" >/dev/null || die "first key-blob run"
[ -s "$XDG_DATA_HOME/morva/exchange-key.pem" ] || die "no key pair was made"

# Runs "$@" with its output going nowhere and adds its wall time in seconds to
# the list of label.
declare -A times
timed() {
    local label=$1 t0 t1
    shift
    t0=$(date +%s%N)
    "$@" >/dev/null || die "$label: $*"
    t1=$(date +%s%N)
    times[$label]="${times[$label]:-} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')"
}

openssl_enc() {
    openssl enc -rc4 -K "$key" -nosalt -provider legacy -provider default -in "$1" -out "$2" &&
        sync --data "$2"
}
copy() { cat "$1" >"$2" && sync --data "$2"; }

labels=(enc_pw dec_pw enc_kb dec_kb openssl copy)
for ((r = 1; r <= runs; r++)); do
    cat "$in" >/dev/null  # keep the input in the page cache
    # Each tool in turn within a run, so a drift of the machine hits all alike.
    rm -f "$work/out.pw"
    timed enc_pw "$cli" encrypt --password-file "$work/password" "$in" "$work/out.pw"
    rm -f "$work/back.pw"
    timed dec_pw "$cli" decrypt --password-file "$work/password" "$work/out.pw" "$work/back.pw"
    rm -f "$work/out.kb"
    timed enc_kb "$cli" encrypt "$in" "$work/out.kb"
    rm -f "$work/back.kb"
    timed dec_kb "$cli" decrypt "$work/out.kb" "$work/back.kb"
    rm -f "$work/out.ossl"
    timed openssl openssl_enc "$in" "$work/out.ossl"
    rm -f "$work/out.cat"
    timed copy copy "$in" "$work/out.cat"

    # Every output is checked, so that a fast wrong run counts for nothing.
    cmp -s "$work/out.pw" "$work/out.ossl" || die "password-mode output differs from openssl enc -rc4"
    cmp -s "$work/back.pw" "$in" || die "password-mode round trip"
    cmp -s "$work/back.kb" "$in" || die "key-blob-mode round trip"
    cmp -s "$work/out.cat" "$in" || die "copy"
    # Key-blob layout: a 4-byte little-endian length L, L bytes of blob, the
    # cipher stream; L = 12 + the modulus length.
    blob_len=$(od -An -tu4 -N4 --endian=little "$work/out.kb" | tr -d ' ')
    kb_size=$(stat -c %s "$work/out.kb")
    [ "$kb_size" -eq $((size + 4 + blob_len)) ] && [ "$blob_len" -gt 12 ] ||
        die "key-blob file of $kb_size bytes with L = $blob_len"
    rm -f "$work/back.pw" "$work/back.kb" "$work/out.cat" "$work/out.kb"
done

median() {
    tr ' ' '\n' | awk 'NF' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -A med
for l in "${labels[@]}"; do
    med[$l]=$(echo "${times[$l]}" | median)
done

# The cipher alone: bytes per second at 1000-byte blocks, the median of runs.
speeds=""
for ((r = 1; r <= runs; r++)); do
    s=$(openssl speed -evp rc4 -provider legacy -provider default -bytes 1000 \
            -seconds "$speed_seconds" -mr 2>/dev/null | awk -F: '/^\+F:/ { print $4 }')
    [ -n "$s" ] || die "openssl speed"
    speeds="$speeds $s"
done
raw_bps=$(echo "$speeds" | median)
med[raw]=$(awk -v n="$size" -v s="$raw_bps" 'BEGIN { printf "%.6f\n", n / s }')

# The layer's cipher call against OpenSSL's, when the build has the benchmark.
layer_bps=""
evp_bps=""
if [ -n "$provider_bench" ]; then
    csv=$("$provider_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
              --benchmark_min_time="$bench_min_time" --benchmark_format=csv 2>/dev/null) ||
        die "provider_bench"
    layer_bps=$(echo "$csv" | awk -F, '/^"CryptEncryptBlocks_median"/ { print $6 }')
    evp_bps=$(echo "$csv" | awk -F, '/^"EvpRc4Blocks_median"/ { print $6 }')
    [ -n "$layer_bps" ] && [ -n "$evp_bps" ] || die "provider_bench gave no figures"
fi

# Peak memory of morva-cli for 1 MiB and for the whole input.
peak_kib() {
    rm -f "$work/peak.out"
    /usr/bin/time -v -o "$work/time.txt" "$cli" encrypt --password-file "$work/password" \
        "$1" "$work/peak.out" >/dev/null || die "morva-cli under /usr/bin/time"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}
rss_small=$(peak_kib "$work/input-1m")
rss_large=$(peak_kib "$in")

mbps() { awk -v n="$size" -v t="$1" 'BEGIN { printf "%8.1f", (t > 0) ? n / t / 1e6 : 0 }'; }
line() { printf '  %-48s %9.3f s %s MB/s\n' "$1" "$2" "$(mbps "$2")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t) ? "met" : "MISSED" }'; }

echo "Morva throughput: $size bytes ($(awk -v n="$size" 'BEGIN { printf "%.1f MiB", n / 1048576 }')), median of $runs runs"
echo "  files in $work ($fstype), input in the page cache; MB = 10^6 bytes"
echo "  $(openssl version | head -n1); $(nproc) CPUs"
echo
line "morva-cli encrypt, password" "${med[enc_pw]}"
line "morva-cli decrypt, password" "${med[dec_pw]}"
line "morva-cli encrypt, key blob" "${med[enc_kb]}"
line "morva-cli decrypt, key blob" "${med[dec_kb]}"
line "openssl enc -rc4 + sync --data" "${med[openssl]}"
line "cat + sync --data (copy)" "${med[copy]}"
line "openssl speed -evp rc4, 1000-byte blocks" "${med[raw]}"
if [ -n "$layer_bps" ]; then
    line "CryptEncrypt, 1000-byte blocks (provider_bench)" "$(awk -v n="$size" -v s="$layer_bps" 'BEGIN { print n / s }')"
    line "EVP RC4, 1000-byte blocks (provider_bench)" "$(awk -v n="$size" -v s="$evp_bps" 'BEGIN { print n / s }')"
fi
echo
combined=$(awk -v a="${med[raw]}" -v b="${med[copy]}" 'BEGIN { printf "%.6f", a + b }')
r1=$(ratio "${med[enc_pw]}" "${med[openssl]}")
r2=$(ratio "${med[enc_pw]}" "$combined")
r3=$(ratio "${med[dec_pw]}" "${med[enc_pw]}")
r4=$(ratio "${med[enc_kb]}" "${med[enc_pw]}")
r5=$(ratio "${med[dec_kb]}" "${med[dec_pw]}")
printf '  %-48s %6s  (target <= 0.70: %s)\n' "encrypt / (openssl enc + sync)" "$r1" "$(verdict "$r1" 0.70)"
printf '  %-48s %6s  (target <= 1.25: %s)\n' "encrypt / (raw cipher + copy)" "$r2" "$(verdict "$r2" 1.25)"
printf '  %-48s %6s  (target <= 1.10: %s)\n' "decrypt / encrypt, password" "$r3" "$(verdict "$r3" 1.10)"
printf '  %-48s %6s  (target <= 1.05: %s)\n' "key blob / password, encrypt" "$r4" "$(verdict "$r4" 1.05)"
printf '  %-48s %6s  (target <= 1.05: %s)\n' "key blob / password, decrypt" "$r5" "$(verdict "$r5" 1.05)"
echo
growth=$((rss_large - rss_small))
printf '  %-48s %6s KiB\n' "peak RSS, encrypt 1 MiB" "$rss_small"
printf '  %-48s %6s KiB\n' "peak RSS, encrypt $size bytes" "$rss_large"
printf '  %-48s %6s KiB  (target <= 1024: %s)\n' "growth" "$growth" "$(verdict "$growth" 1024)"
echo
if [ $quick -eq 1 ]; then
    echo "  (quick run: at this size the timings are dominated by start-up; the targets are for 1 GiB)"
fi
echo "  all outputs checked: password mode equal to openssl enc, both round trips exact"
