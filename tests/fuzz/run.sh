#!/usr/bin/env bash
# Runs the fuzz targets of a MORVA_FUZZ build (the fuzz preset) for a bounded time each, from
# seeds that morva-cli makes here with a key pair made by openssl: key-blob
# files for the decryption target, their bare key blobs for the import target.
# A crash, a sanitizer report, a leak or an input slower than the time limit
# fails the run; its input is kept in BUILD/fuzz-artifacts.
#
#   tests/fuzz/run.sh BUILD [SECONDS_PER_TARGET [RESULTS_FILE]]
#
# RESULTS_FILE, when given, gets a line "passed fuzz.TARGET" or "failed
# fuzz.TARGET" for each target (scripts/test.sh counts them as tests).
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-30}
results=${3:-/dev/null}
cli=$build/cli/morva-cli
artifacts=$build/fuzz-artifacts
logs=$build/fuzz-logs
mkdir -p "$artifacts" "$logs"

# On tmpfs when there is one: every decryption ends with fdatasync.
work=$(mktemp -d /dev/shm/morva-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export HOME=$work/home XDG_DATA_HOME=$work/data
mkdir -p -m 700 "$HOME" "$XDG_DATA_HOME" "$XDG_DATA_HOME/morva"
pair=$XDG_DATA_HOME/morva/exchange-key.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$pair" 2>/dev/null
chmod 600 "$pair"
export MORVA_FUZZ_PAIR=$pair
: "${ASAN_OPTIONS:=detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS UBSAN_OPTIONS

seeds=$work/seeds
mkdir -p "$seeds/decipher" "$seeds/import" "$work/corpus/decipher" "$work/corpus/import"
for size in 0 1 999 1000 1001 2500; do
  head -c "$size" /dev/urandom >"$work/plain"
  "$cli" encrypt -q "$work/plain" "$seeds/decipher/keyblob-$size" >/dev/null
  length=$(od -An -tu4 -N4 "$seeds/decipher/keyblob-$size" | tr -d ' ')
  dd if="$seeds/decipher/keyblob-$size" of="$seeds/import/blob-$size" iflag=skip_bytes,count_bytes \
    skip=4 count="$length" status=none
done
printf 'password\n' | "$cli" encrypt -q --password-file - "$work/plain" "$seeds/decipher/password-2500" >/dev/null

status=0
for target in decipher import; do
  case $target in
    decipher) max_len=8192 ;;
    import) max_len=1024 ;;
  esac
  echo "fuzz_$target: $seconds s"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$work/corpus/$target" "$seeds/$target" >"$logs/$target.log" 2>&1; then
    echo "fuzz_$target FAILED; see $logs/$target.log and $artifacts" >&2
    tail -n 60 "$logs/$target.log" >&2
    status=1
    echo "failed fuzz.$target see $logs/$target.log" >>"$results"
  else
    echo "passed fuzz.$target" >>"$results"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$logs/$target.log" \
    | sed "s/^/  fuzz_$target: /" || true
done
exit $status
