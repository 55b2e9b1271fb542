# What the benchmarks under Wine share, sourced by them: sizes, tools, and a
# scratch folder with a throwaway Wine prefix (tests/windows/wine-prefix.sh)
# that go when the script ends.
#
#   bench_bytes SIZE                 a byte count from SIZE with an optional
#                                    K, M or G suffix (binary units)
#   bench_need TOOL...               exits 2 when a tool is missing
#   bench_start BASE [--display]     makes the scratch folder $work under BASE
#                                    and boots the prefix (with an X server of
#                                    its own for --display)
#   die MESSAGE                      fails the benchmark
#
# A script may set bench_stop to a command that runs first when it ends.

bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/windows/wine-prefix.sh
. "$bench_here/../tests/windows/wine-prefix.sh"

bench_bytes() {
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

bench_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
    done
}

die() {
    echo "FAILED: $*" >&2
    exit 1
}

work=""
bench_stop=""
bench_end() {
    [ -z "$bench_stop" ] || $bench_stop || true
    wine_prefix_stop
    [ -z "$work" ] || rm -rf "$work"
}

bench_start() {
    work=$(mktemp -d "$1/morva-wine-bench.XXXXXX")
    trap bench_end EXIT
    wine_prefix_start ${2:+"$2"} || die "no Wine prefix"
    # The runs are long: a time limit far beyond any of them.
    WINE_RUN_TIMEOUT=3600
}
