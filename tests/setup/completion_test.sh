#!/usr/bin/env bash
# The bash completion of morva-cli: installed where bash-completion's own
# loader finds it, and completing the commands, the options and file names.
#
#   completion_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
build=$2

# bash-completion loads a command's completion on first use from
# share/bash-completion/completions/COMMAND under each of XDG_DATA_DIRS.
cmake --install "$build" --prefix "$work/prefix" --component cli >/dev/null
loaded=$(XDG_DATA_DIRS=$work/prefix/share bash --norc --noprofile -c '
  . /usr/share/bash-completion/bash_completion
  __load_completion morva-cli
  complete -p morva-cli')
[ "$loaded" = "complete -F _morva_cli morva-cli" ] || fail "bash-completion loads: '$loaded'"

mkdir -p "$work/files/box"
: >"$work/files/alpha.txt"
: >"$work/files/-dash"
: >"$work/files/with space"
# Completes the words given (the last one is the one being typed) in the
# folder of files and prints the candidates, one a line, sorted.
complete_words() {
  (cd "$work/files" && bash --norc --noprofile -c '
    . "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _morva_cli
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' "$source_dir/packaging/morva-cli.bash" "$@")
}
expect() { # expected (lines) -- words...
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*': expected [$want], got [$got]"
}
nl=$'\n'
expect "--help${nl}--version${nl}-V${nl}decrypt${nl}encrypt" morva-cli ""
expect "encrypt" morva-cli en
expect "--${nl}--force${nl}--no-progress${nl}--output-dir${nl}--password-file${nl}--quiet${nl}--recursive${nl}--verbose" morva-cli encrypt --
expect "-q" morva-cli encrypt -q
expect "box" morva-cli decrypt --output-dir ""
expect "--password-file" morva-cli decrypt --pa
expect "-${nl}-dash${nl}alpha.txt${nl}box${nl}with space" morva-cli encrypt --password-file ""
expect "alpha.txt" morva-cli encrypt --password-file = al
expect "alpha.txt" morva-cli decrypt al
expect "with space" morva-cli encrypt alpha.txt wi
expect "-dash" morva-cli encrypt -- -d
expect "" morva-cli scramble ""
expect "" morva-cli --help ""
echo "completion: loaded by bash-completion, commands, options and files complete"
