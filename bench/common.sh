# What the benchmarks share, sourced by them: a size parser, a check of the
# tools they need, and the way they fail.
#
#   bench_bytes SIZE      a byte count from SIZE with an optional K, M or G
#                         suffix (binary units); exits 2 for anything else
#   bench_need TOOL...    exits 2 when a tool is missing
#   die MESSAGE           fails the benchmark (exit 1)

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
