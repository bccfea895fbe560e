# bash completion for rtsim. The commands and each command's options are read
# from rtsim's own --help (an option whose help line names a value type, INT,
# TEXT ..., takes a value), so the completion follows the program it belongs
# to; pictures and the service binary complete as file names.
_rtsim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]} cmd="" i w help
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
        -*) ;;
        *) cmd=$w && break ;;
        esac
    done
    if [ -n "$cmd" ] && [[ $prev == -* ]]; then
        # An option whose help line names a value (INT, TEXT ...) takes one.
        help=$("$prog" "$cmd" --help 2>/dev/null) || return
        if grep -Eq "^ +([^ ]*,)?$prev(,[^ ]*)? +[A-Z][A-Z]+([^a-z]|$)" <<<"$help"; then
            case $prev in
            --bin) COMPREPLY=($(compgen -f -- "$cur")) ;;
            --border) COMPREPLY=($(compgen -W "auto paper flat edge mirror mean median white black" -- "$cur")) ;;
            esac
            return
        fi
    fi
    if [ -z "$cmd" ]; then
        help=$("$prog" --help 2>/dev/null) || return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p' <<<"$help")" -- "$cur"))
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        help=$("$prog" "$cmd" --help 2>/dev/null) || return
        # Every line that starts with an option, in any option group.
        COMPREPLY=($(compgen -W "$(sed -n 's/^ *\(-[^ ]*\).*/\1/;T;s/,/ /g;p' <<<"$help" | tr ' ' '\n' | sort -u)" -- "$cur"))
    elif [ "$cmd" = scan ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -o bashdefault -F _rtsim rtsim
