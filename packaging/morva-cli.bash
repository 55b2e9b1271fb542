# bash completion for morva-cli: its commands, its options and file names.
# Installed where bash-completion looks for it, so it loads the first time
# morva-cli is completed.
# SPDX-License-Identifier: MIT

_morva_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W 'encrypt decrypt --help --version -V' -- "$cur")
        return 0
    fi
    case ${COMP_WORDS[1]} in
        encrypt | decrypt) ;;
        *) return 0 ;;
    esac

    # After --, and after --password-file, only file names.
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [ "${COMP_WORDS[i]}" = "--" ]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
        fi
    done
    # --password-file FILE, or --password-file=FILE (bash splits at the =).
    if [ "$prev" = "--password-file" ] ||
        { [ "$prev" = "=" ] && [ "${COMP_WORDS[COMP_CWORD - 2]}" = "--password-file" ]; }; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        [ -z "$cur" ] && COMPREPLY+=(-)
        return 0
    fi
    # --output-dir DIR: folders.
    if [ "$prev" = "--output-dir" ] ||
        { [ "$prev" = "=" ] && [ "${COMP_WORDS[COMP_CWORD - 2]}" = "--output-dir" ]; }; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--password-file --no-progress --quiet -q
            --output-dir --recursive -r --force -f --verbose -v --' -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}
complete -F _morva_cli morva-cli
