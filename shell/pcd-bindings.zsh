# SPDX-License-Identifier: MIT
# Ctrl-O runs pcd and keeps the command line, in zsh 5.3 and later, in the
# emacs and the vi insert keymap. Enable it after pcd, in ~/.zshrc:
#     . /usr/share/pathpick/pcd.sh
#     . /usr/share/pathpick/pcd-bindings.zsh
#
# The key puts the typed line aside and accepts a command line of its own
# that runs pcd: so Ctrl-C in the picker ends only that command, the prompt
# is drawn again for the new directory (precmd hooks too) below the
# picker's last line, and the last status stays the one before the key.
# That command line never enters the history. At a continuation prompt (the
# second line of a for loop, say) the key only rings the bell: zsh tells
# one by the lines already read, PREBUFFER.
#
# The line put aside comes back by the buffer stack, as push-line's does: a
# precmd hook pushes it, so the prompt after the picker takes it, and a
# line pushed meanwhile (print -z, push-line) comes at the prompt after. A
# zle-line-init hook then puts the cursor where it was; where a start-up
# file defines zle-line-init itself after this file, that hook is gone, and
# under KSH_ARRAYS zsh (5.9) runs no hook that add-zle-hook-widget added:
# then the cursor is at the end of the line. The line editor is loaded (by zle
# and bindkey) before its hook can be added.

__pcd_put_aside() {
    if [[ -n $PREBUFFER ]]; then
        zle beep
    else
        typeset -g __pcd_line=$BUFFER __pcd_cursor=$CURSOR
        BUFFER=' __pcd_from_key'
        zle .accept-line
    fi
}

# While pcd runs, a trap on SIGINT (local to this function) keeps Ctrl-C
# from cancelling it, so that it ends only the picker.
__pcd_from_key() {
    local last=$?
    setopt local_options local_traps
    trap : INT
    pcd
    return $last
}

__pcd_push_back() {
    if (( ${+__pcd_line} )); then
        print -rz -- "$__pcd_line"
        typeset -g __pcd_pushed=$__pcd_line
        unset __pcd_line
    fi
}

__pcd_take_back() {
    if (( ${+__pcd_pushed} )); then
        [[ $BUFFER != "$__pcd_pushed" ]] || CURSOR=$__pcd_cursor
        unset __pcd_pushed __pcd_cursor
    fi
}

__pcd_not_in_history() {
    [[ $1 != ' __pcd_from_key'$'\n' ]]
}

zle -N __pcd_put_aside
bindkey -M emacs '^O' __pcd_put_aside
bindkey -M viins '^O' __pcd_put_aside
autoload -Uz add-zle-hook-widget
add-zle-hook-widget line-init __pcd_take_back
precmd_functions+=(__pcd_push_back)
zshaddhistory_functions+=(__pcd_not_in_history)
