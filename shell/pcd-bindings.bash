# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Ctrl-O runs pcd and keeps the command line, in bash 5.1 and later, in the
# emacs and the vi insert keymap. Enable it after pcd, in ~/.bashrc, after
# any line that sets PROMPT_COMMAND (one that adds to it is fine):
#     . /usr/share/pathpick/pcd.sh
#     . /usr/share/pathpick/pcd-bindings.bash
#
# The key runs a macro of three steps. The first puts the typed line aside
# and puts a command line of its own in its place, the second accepts that
# line, which runs pcd: so Ctrl-C in the picker ends only that command, the
# prompt is drawn again for the new directory (PROMPT_COMMAND too) below the
# picker's last line, and the last status stays the one before the key. The
# third brings the line put aside back, the cursor where it was. That
# command line is taken out of the history again.
#
# At a continuation prompt (the second line of a for loop, say) the key only
# rings the bell: the first step then makes the second do nothing for this
# press. A continuation is told by the history number having grown since the
# last primary prompt, which __pcd_note_prompt notes from PROMPT_COMMAND;
# where the first line does not enter the history (history off, HISTIGNORE,
# HISTCONTROL), or PROMPT_COMMAND was set again after this file, it cannot be
# told, and the key accepts the line as at a primary prompt.

__pcd_line='' __pcd_point='' __pcd_aside='' __pcd_prompt_number=''
__pcd_command=' __pcd_from_key'

__pcd_note_prompt() {
    __pcd_prompt_number=$HISTCMD
}

__pcd_at_continuation() {
    [[ ${PROMPT_COMMAND[*]} == *__pcd_note_prompt* && -n $__pcd_prompt_number &&
        $HISTCMD != "$__pcd_prompt_number" ]]
}

__pcd_put_aside() {
    if __pcd_at_continuation; then
        builtin bind '"\C-x\C-_b": ""'
        printf '\a'
        return
    fi
    __pcd_line=$READLINE_LINE __pcd_point=$READLINE_POINT __pcd_aside=1
    READLINE_LINE=$__pcd_command READLINE_POINT=${#__pcd_command}
}

__pcd_take_back() {
    builtin bind '"\C-x\C-_b": accept-line'
    if [[ -n $__pcd_aside ]]; then
        READLINE_LINE=$__pcd_line READLINE_POINT=$__pcd_point
    fi
    __pcd_line='' __pcd_point='' __pcd_aside=''
}

# The binding's command line is deleted from the history only when it is
# the newest entry there: under HISTCONTROL=ignorespace it never entered.
# history 1 writes the number, two spaces and the line, which itself begins
# with a space: hence three spaces.
__pcd_from_key() {
    local last=$?
    case $(HISTTIMEFORMAT='' builtin history 1) in
        *[0-9]"  $__pcd_command") builtin history -d -1 ;;
    esac
    pcd
    return "$last"
}

PROMPT_COMMAND+=(__pcd_note_prompt)
for __pcd_keymap in emacs vi-insert; do
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_a": __pcd_put_aside'
    builtin bind -m "$__pcd_keymap" '"\C-x\C-_b": accept-line'
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_c": __pcd_take_back'
    builtin bind -m "$__pcd_keymap" '"\C-o": "\C-x\C-_a\C-x\C-_b\C-x\C-_c"'
done
unset __pcd_keymap
