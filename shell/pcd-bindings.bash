# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Ctrl-O runs pcd and keeps the command line, in bash 5.1 and later, in the
# emacs and the vi insert keymap. Enable it after pcd, in ~/.bashrc:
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
# rings the bell and leaves what was typed as it is: the first step then
# makes the second do nothing for this press. A continuation prompt is told
# by the number of the line being read ($LINENO, which bash counts on as it
# reads and which no history setting moves): a primary prompt reads the line
# after the one that __pcd_prompt_line noted from PROMPT_COMMAND, so a key on
# any later line is on a continuation line. The note is an element of
# PROMPT_COMMAND of its own, never the first: a later PROMPT_COMMAND='...',
# +='...' or +=(...) keeps it. Where PROMPT_COMMAND is made anew as an array
# or unset after this file, a continuation cannot be told, and the key acts
# as at a primary prompt there.
#
# While pcd runs, Ctrl-C ends only the picker: a trap on SIGINT keeps bash
# from cancelling the command, and the user's own trap comes back after.

__pcd_line='' __pcd_point='' __pcd_aside='' __pcd_prompt_line=''
__pcd_command=' __pcd_from_key'

# shellcheck disable=SC2016 # $LINENO is expanded as PROMPT_COMMAND runs
__pcd_note='__pcd_prompt_line=$LINENO'

# $1: the number of the line the key was pressed on.
__pcd_at_continuation() {
    [[ ${PROMPT_COMMAND[*]} == *"$__pcd_note"* ]] && (($1 > __pcd_prompt_line + 1))
}

__pcd_put_aside() {
    if __pcd_at_continuation "$1"; then
        builtin bind '"\C-x\C-_b": ""'
        printf '\a'
    else
        __pcd_line=$READLINE_LINE __pcd_point=$READLINE_POINT __pcd_aside=1
        READLINE_LINE=$__pcd_command READLINE_POINT=${#__pcd_command}
    fi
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
    local last=$? interrupt
    case $(HISTTIMEFORMAT='' builtin history 1) in
        *[0-9]"  $__pcd_command") builtin history -d -1 ;;
    esac
    interrupt=$(builtin trap -p INT)
    builtin trap : INT
    pcd
    builtin trap - INT
    builtin eval "$interrupt"
    return "$last"
}

if [[ ${PROMPT_COMMAND[*]+set} ]]; then
    PROMPT_COMMAND+=("$__pcd_note")
else
    PROMPT_COMMAND[1]=$__pcd_note
fi
# shellcheck disable=SC2016 # $LINENO is expanded as the key runs the step
for __pcd_keymap in emacs vi-insert; do
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_a": __pcd_put_aside $LINENO'
    builtin bind -m "$__pcd_keymap" '"\C-x\C-_b": accept-line'
    builtin bind -m "$__pcd_keymap" -x '"\C-x\C-_c": __pcd_take_back'
    builtin bind -m "$__pcd_keymap" '"\C-o": "\C-x\C-_a\C-x\C-_b\C-x\C-_c"'
done
