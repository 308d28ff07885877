# SPDX-License-Identifier: MIT
# pcd_key_bindings: Ctrl-O runs pcd and keeps the command line, in the
# default and the vi insert mode. fish finds this file where it finds
# pcd.fish. Call it from fish_user_key_bindings, which fish runs again
# whenever the bindings are made anew (fish_vi_key_bindings, say):
#     function fish_user_key_bindings
#         pcd_key_bindings
#     end
#
# While the picker runs, a handler for SIGINT keeps Ctrl-C from cancelling
# the rest of the binding; the picker starts below the command line, and
# the prompt is drawn again for the new directory below its last line. A
# binding never enters the history.
function pcd_key_bindings --description 'Bind Ctrl-O to pcd'
    bind \co __pcd_from_key
    bind -M insert \co __pcd_from_key
end

function __pcd_from_key
    function __pcd_interrupted --on-signal SIGINT
    end
    echo
    pcd
    functions -e __pcd_interrupted
    commandline -f repaint
end
