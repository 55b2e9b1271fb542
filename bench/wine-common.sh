# What the benchmarks under Wine share, sourced by them: besides what every
# benchmark shares (bench/common.sh: bench_bytes, bench_need, die), a scratch
# folder with a throwaway Wine prefix (tests/windows/wine-prefix.sh) that go
# when the script ends.
#
#   bench_start BASE [--display]     makes the scratch folder $work under BASE
#                                    and boots the prefix (with an X server of
#                                    its own for --display)
#
# A script may set bench_stop to a command that runs first when it ends.

bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/common.sh
. "$bench_here/common.sh"
# shellcheck source=tests/windows/wine-prefix.sh
. "$bench_here/../tests/windows/wine-prefix.sh"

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
