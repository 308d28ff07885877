# SPDX-License-Identifier: MIT
# pcd: pick a directory with pathpick and change into it. For bash, zsh,
# dash, mksh and other POSIX shells; enable it with
#     . /usr/share/pathpick/pcd.sh
# (or the share/pathpick of wherever pathpick is installed).
#
# The picker shows on the terminal and its last line says what was picked.
# Only a last line that begins with "Selected directory: /" is taken, with
# that prefix stripped once; anything else changes nothing and returns 1.
# pathpick shows a character it will not put on a terminal as "?", so a "?"
# may stand for another character (one to four bytes): such a result is
# entered only when exactly one directory matches it. Nothing of a name is
# ever evaluated. Ctrl-Z does nothing while the picker runs.

pcd() {
    # zsh: POSIX word splitting and globbing here, and no error for a
    # pattern that matches nothing.
    if [ -n "${ZSH_VERSION-}" ]; then
        emulate -L sh
    fi
    local out last picked dir
    # sh runs the pipeline, since zsh hands no ignored Ctrl-Z to what it
    # starts: the picker and tee ignore Ctrl-Z, and tee ignores Ctrl-C, so
    # that the picker's last words (the cursor shown again) still reach the
    # terminal after an interrupt.
    out=$(command sh -c 'trap "" TSTP && pathpick | (trap "" INT && exec tee /dev/tty)') || return
    last=${out##*"
"}
    case $last in
        "Selected directory: /"*) picked=${last#"Selected directory: "} ;;
        *) return 1 ;;
    esac
    case $picked in
        *'?'*) ;;
        *)
            cd -P -- "$picked"
            return
            ;;
    esac
    # The search compares bytes, in a subshell, which hands back the one
    # directory found with a slash after it (so that a name ending in a
    # newline survives the command substitution).
    dir=$(
        LC_ALL=C
        export LC_ALL
        # mksh takes its UTF-8 mode from the locale once, at its start.
        case ${KSH_VERSION-} in *MIRBSD*) set +U ;; esac
        _pcd_count=0
        _pcd_under "" "${picked#/}"
        [ "$_pcd_count" -eq 1 ] && printf '%s/' "$_pcd_found"
    ) || {
        printf 'pcd: not exactly one directory matches: %s\n' "$picked" >&2
        return 1
    }
    cd -P -- "$dir"
}

# _pcd_under DIR REST: counts in _pcd_count the directories DIR/REST could
# name, each "?" of REST standing for one to four bytes, and keeps the last
# in _pcd_found; stops past 1. Bytes, not characters, so that a byte-minded
# shell (dash) and a character-minded one find the same directories.
_pcd_under() {
    local head rest entry name
    if [ -z "$2" ]; then
        _pcd_count=$((_pcd_count + 1))
        _pcd_found=$1
        return
    fi
    head=${2%%/*}
    rest=${2#"$head"}
    rest=${rest#/}
    case $head in
        *'?'*) ;;
        *)
            if [ -d "$1/$head" ]; then
                _pcd_under "$1/$head" "$rest"
            fi
            return
            ;;
    esac
    for entry in "$1"/* "$1"/.*; do
        name=${entry##*/}
        case $name in
            . | ..) continue ;;
        esac
        if [ -d "$entry" ] && [ ! -L "$entry" ] && _pcd_bytes_like "$name" "$head"; then
            _pcd_under "$entry" "$rest"
            [ "$_pcd_count" -le 1 ] || return
        fi
    done
}

# _pcd_bytes_like NAME PATTERN: true when NAME is PATTERN with each "?"
# standing for one to four bytes.
_pcd_bytes_like() {
    while [ -n "$2" ]; do
        # A name has at least one byte for each byte of the pattern left.
        [ "${#1}" -ge "${#2}" ] || return 1
        case $2 in
            '?'*)
                set -- "$1" "${2#?}" 1
                while [ -n "$1" ] && [ "$3" -le 4 ]; do
                    set -- "${1#?}" "$2" "$3"
                    if _pcd_bytes_like "$1" "$2"; then
                        return 0
                    fi
                    set -- "$1" "$2" $(($3 + 1))
                done
                return 1
                ;;
        esac
        [ "x${1%"${1#?}"}" = "x${2%"${2#?}"}" ] || return 1
        set -- "${1#?}" "${2#?}"
    done
    [ -z "$1" ]
}
