# SPDX-License-Identifier: MIT
# pcd: pick a directory with pathpick and change into it. fish loads this
# file by itself from share/fish/vendor_functions.d under /usr, /usr/local
# and ~/.local; for another prefix, add that directory to $fish_function_path.
#
# The picker shows on the terminal and its last line says what was picked.
# Only a last line that begins with "Selected directory: /" is taken, with
# that prefix stripped once; anything else changes nothing and returns 1.
# pathpick shows a character it will not put on a terminal as "?", so a "?"
# may stand for another character: such a result is entered only when
# exactly one directory matches it. Nothing of a name is ever evaluated.
# Ctrl-Z does nothing while the picker runs.
function pcd --description 'Pick a directory with pathpick and change into it'
    # sh runs the pipeline, since fish cannot hand an ignored signal to
    # what it starts: the picker and tee ignore Ctrl-Z, and tee ignores
    # Ctrl-C, so that the picker's last words (the cursor shown again) still
    # reach the terminal after an interrupt.
    set -l out (command sh -c 'trap "" TSTP && pathpick | (trap "" INT && exec tee /dev/tty)')
    or return 1
    set -l last $out[-1]
    string match -q -- 'Selected directory: /*' "$last"
    or return 1
    set -l picked (string replace -- 'Selected directory: ' '' "$last")
    if not string match -q -r -- '\?' $picked
        cd -- $picked
        return
    end
    set -l found (__pcd_under '' (string sub -s 2 -- $picked) | string split0)
    if test (count $found) -ne 1
        printf 'pcd: not exactly one directory matches: %s\n' $picked >&2
        return 1
    end
    cd -- $found[1]
end

# __pcd_under DIR REST: writes, each followed by a NUL, the directories
# DIR/REST could name, each "?" of REST standing for any one character.
function __pcd_under --argument-names dir rest
    if test -z "$rest"
        printf '%s\0' $dir
        return
    end
    set -l parts (string split -m 1 -- / $rest)
    set -l head $parts[1]
    set -l tail $parts[2]
    if not string match -q -r -- '\?' $head
        if test -d "$dir/$head"
            __pcd_under "$dir/$head" "$tail"
        end
        return
    end
    # A glob in which only "?" is special.
    set -l pattern (string replace -a -- '\\' '\\\\' $head | string replace -a -- '*' '\\*')
    set -l skip (math (string length -- "$dir/") + 1)
    for entry in $dir/* $dir/.*
        if test -d $entry; and not test -L $entry
            set -l name (string sub -s $skip -- $entry | string collect)
            if string match -q -- $pattern $name
                __pcd_under $entry "$tail"
            end
        end
    end
end
