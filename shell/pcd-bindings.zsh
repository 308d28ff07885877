# SPDX-License-Identifier: MIT
# Ctrl-O runs pcd and keeps the command line, in zsh 5.3 and later, in the
# emacs and the vi insert keymap. Enable it after pcd, in ~/.zshrc:
#     . /usr/share/pathpick/pcd.sh
#     . /usr/share/pathpick/pcd-bindings.zsh
#
# The key puts the typed line aside and accepts a command line of its own
# that runs pcd: so Ctrl-C in the picker ends only that command, the prompt
# is drawn again for the new directory (precmd hooks too) below the
# picker's last line, the last status stays the one before the key, and
# then the line put aside comes back, the cursor where it was. A line
# pushed meanwhile (print -z, push-line) comes at the prompt after. That
# command line never enters the history. At a continuation prompt (the
# second line of a for loop, say) the key only rings the bell. The line
# editor is loaded (by zle and bindkey) before its hook can be added.

__pcd_put_aside() {
    emulate -L zsh
    if [[ -n $PREBUFFER ]]; then
        zle beep
        return 0
    fi
    typeset -g __pcd_line=$BUFFER __pcd_cursor=$CURSOR
    BUFFER=' __pcd_from_key'
    zle .accept-line
}

__pcd_take_back() {
    emulate -L zsh
    (( ${+__pcd_line} )) || return 0
    [[ -z $BUFFER ]] || print -rz -- "$BUFFER"
    BUFFER=$__pcd_line
    CURSOR=$__pcd_cursor
    unset __pcd_line __pcd_cursor
}

__pcd_from_key() {
    local last=$?
    pcd
    return $last
}

__pcd_not_in_history() {
    [[ $1 != ' __pcd_from_key'$'\n' ]]
}

zle -N __pcd_put_aside
bindkey -M emacs '^O' __pcd_put_aside
bindkey -M viins '^O' __pcd_put_aside
autoload -Uz add-zle-hook-widget
add-zle-hook-widget line-init __pcd_take_back
zshaddhistory_functions+=(__pcd_not_in_history)
