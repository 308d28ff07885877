# SPDX-License-Identifier: MIT
# pcd_key_bindings: Ctrl-O runs pcd and keeps the command line, in the
# default and the vi insert mode. fish finds this file where it finds
# pcd.fish. Call it from fish_user_key_bindings, which fish runs again
# whenever the bindings are made anew (fish_vi_key_bindings, say).
#
# The key puts the typed line aside and runs a command line of its own,
# " __pcd_from_key", as if typed: so the picker starts below the command
# line, however many lines that takes, and the prompt is drawn again for
# the new directory below the picker's last line. A command line that
# begins with a space never enters the history. The line put aside is set
# as the next command line, the cursor where it was, and the last status
# stays the one before the key. While the picker runs, a handler for SIGINT
# keeps Ctrl-C from cancelling the rest.
function pcd_key_bindings --description 'Bind Ctrl-O to pcd'
    bind \co __pcd_put_aside
    bind -M insert \co __pcd_put_aside
end

function __pcd_put_aside
    set -g __pcd_line (commandline | string collect)
    set -g __pcd_cursor (commandline -C)
    commandline -r ' __pcd_from_key'
    commandline -f execute
end

function __pcd_from_key
    set -l last $status
    function __pcd_interrupted --on-signal SIGINT
    end
    pcd
    functions -e __pcd_interrupted
    commandline -r -- $__pcd_line
    commandline -C $__pcd_cursor
    set -e __pcd_line __pcd_cursor
    return $last
end
