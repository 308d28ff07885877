# SPDX-License-Identifier: MIT
# Ctrl-O runs pcd and keeps the command line, in bash 5 and later, in the
# emacs and the vi insert keymap. Enable it after pcd, in ~/.bashrc:
#     . /usr/share/pathpick/pcd.sh
#     . /usr/share/pathpick/pcd-bindings.bash
#
# The key puts the typed line aside and accepts a command line of its own
# that runs pcd: so Ctrl-C in the picker ends only that command, the prompt
# is drawn again for the new directory (PROMPT_COMMAND too) below the
# picker's last line, and then the line put aside comes back, the cursor
# where it was. That command line is taken out of the history again.

__pcd_line= __pcd_point=

__pcd_put_aside() {
    __pcd_line=$READLINE_LINE __pcd_point=$READLINE_POINT
    READLINE_LINE=' __pcd_from_key' READLINE_POINT=15
}

__pcd_take_back() {
    READLINE_LINE=$__pcd_line READLINE_POINT=$__pcd_point
    __pcd_line= __pcd_point=
}

__pcd_from_key() {
    case $(HISTTIMEFORMAT= builtin history 1) in
        *[0-9]'   __pcd_from_key') builtin history -d -1 ;;
    esac
    pcd
}

for __pcd_keymap in emacs vi-insert; do
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_a": __pcd_put_aside'
    builtin bind -m "$__pcd_keymap" '"\C-x\C-_b": accept-line'
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_c": __pcd_take_back'
    builtin bind -m "$__pcd_keymap" '"\C-o": "\C-x\C-_a\C-x\C-_b\C-x\C-_c"'
done
unset __pcd_keymap
