# SPDX-License-Identifier: MIT
# pcd: pick a directory with pathpick and change into it. fish finds this
# file by itself in share/fish/vendor_functions.d under /usr and under
# ~/.local (its data directory, $XDG_DATA_HOME), and under each directory
# $XDG_DATA_DIRS names; under another prefix, add that prefix's
# share/fish/vendor_functions.d to $fish_function_path.
#
# The picker runs on the terminal, its keys from /dev/tty, so its last line
# names the pick exactly: "Selected directory: " and the path, each byte the
# terminal must not be given, and each backslash, written as a printf %b
# escape. Only such a line is taken; fish's own printf turns it back into
# bytes, and its own cd changes into exactly those. Anything else changes
# nothing and returns 1; after an interrupt that a handler catches, the
# status of the interrupted sh, and without pathpick on PATH pcd says so
# and returns 127, as fish does for a command it cannot find. Nothing of a
# name is ever evaluated. Ctrl-Z does nothing while the picker runs.
#
# sh runs the pipeline, since fish cannot hand an ignored signal to what it
# starts: the picker and tee ignore Ctrl-Z, and tee ignores Ctrl-C, so that
# the picker's last words (the cursor shown again) still reach the terminal
# after an interrupt. pcd.sh runs the same pipeline; keep the two the same.
# string collect -N keeps a name's trailing newlines.
#
# builtin cd skips a user's own cd function, and fish's too, which keeps the
# directory history: so the directory left is recorded here as fish's cd
# records it (dirprev, at most $MAX_DIR_HIST entries, 25 unless set;
# dirnext cleared; __fish_cd_direction prev; each in the scope the user
# gave it), for cd -, prevd, nextd, dirh, cdh and Alt-Left.
function pcd --description 'Pick a directory with pathpick and change into it'
    set -l out (command sh -c 'command -v pathpick >/dev/null || { echo "pcd: cannot find pathpick on PATH" >&2 && exit 127; } && trap "" TSTP && pathpick </dev/tty | (trap "" INT && exec tee /dev/tty)')
    or return
    string match -q -- 'Selected directory: /*' "$out[-1]"
    or return 1
    set -l dir (builtin printf '%b' (string sub -s 21 -- $out[-1]) | string collect -N)
    set -l previous $PWD
    builtin cd $dir
    or return
    test "$PWD" = "$previous"
    and return 0
    set -l most 25
    set -q MAX_DIR_HIST[1]
    and set most $MAX_DIR_HIST[1]
    set -q dirprev[$most]
    and set -e dirprev[1]
    set -U -q dirprev
    and set -U -a dirprev $previous
    or set -g -a dirprev $previous
    set -U -q dirnext
    and set -U -e dirnext
    or set -e dirnext
    set -U -q __fish_cd_direction
    and set -U __fish_cd_direction prev
    or set -g __fish_cd_direction prev
    return 0
end
