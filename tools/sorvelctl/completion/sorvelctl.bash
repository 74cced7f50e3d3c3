# bash completion of sorvelctl. The program says what may follow the words
# typed so far ("sorvelctl __complete WORD..."): commands and options from its
# own table, selectors and values from the service on the bus those words
# choose.

_sorvelctl() {
    # bash splits "dsp/in:mic" and "gain=3" at the characters of
    # COMP_WORDBREAKS; join again the pieces that no blank separates.
    local -a words=()
    local rest=$COMP_LINE piece trimmed i
    for ((i = 0; i <= COMP_CWORD; i++)); do
        piece=${COMP_WORDS[i]}
        trimmed=${rest#"${rest%%[![:space:]]*}"}
        if ((i > 0)) && [[ ${#trimmed} -eq ${#rest} ]]; then
            words[${#words[@]} - 1]+=$piece
        else
            words+=("$piece")
        fi
        rest=${trimmed:${#piece}}
    done
    local word=${words[${#words[@]} - 1]}

    local -a reply
    mapfile -t reply < <("${words[0]}" __complete "${words[@]:1}" 2>/dev/null)
    case ${reply[0]} in
    files)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$word")
        return
        ;;
    nospace)
        compopt -o nospace 2>/dev/null
        ;;
    esac

    # bash replaces only what follows the last word-break character.
    local kept=$word
    while [[ -n $kept && $COMP_WORDBREAKS != *"${kept: -1}"* ]]; do
        kept=${kept:0:${#kept}-1}
    done
    COMPREPLY=()
    for piece in "${reply[@]:1}"; do
        COMPREPLY+=("${piece#"$kept"}")
    done
}

complete -F _sorvelctl sorvelctl
