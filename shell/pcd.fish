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
# nothing and returns 1. Nothing of a name is ever evaluated. Ctrl-Z does
# nothing while the picker runs.
#
# sh runs the pipeline, since fish cannot hand an ignored signal to what it
# starts: the picker and tee ignore Ctrl-Z, and tee ignores Ctrl-C, so that
# the picker's last words (the cursor shown again) still reach the terminal
# after an interrupt. string collect -N keeps a name's trailing newlines.
function pcd --description 'Pick a directory with pathpick and change into it'
    set -l out (command sh -c 'trap "" TSTP && pathpick </dev/tty | (trap "" INT && exec tee /dev/tty)')
    or return 1
    string match -q -- 'Selected directory: /*' "$out[-1]"
    or return 1
    set -l dir (builtin printf '%b' (string sub -s 21 -- $out[-1]) | string collect -N)
    builtin cd $dir
end
