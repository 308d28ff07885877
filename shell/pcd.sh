# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# pcd: pick a directory with pathpick and change into it. For bash, zsh,
# dash, mksh and other POSIX shells; enable it with
#     . /usr/share/pathpick/pcd.sh
# (or the share/pathpick of wherever pathpick is installed).
#
# The picker runs on the terminal, its keys from /dev/tty, so its last line
# names the pick exactly: "Selected directory: " and the path, each byte the
# terminal must not be given, and each backslash, written as a printf %b
# escape. Only such a line is taken; the shell's own printf turns it back
# into bytes, and the shell's own cd -P changes into exactly those, under
# the user's options. Anything else changes nothing and returns 1; after
# an interrupt the shell gives its own status for one, and without pathpick
# on PATH pcd says so and returns 127, as a shell does for a command it
# cannot find. Nothing of a name is ever evaluated. Ctrl-Z does nothing while the picker runs.
#
# sh runs the pipeline, since zsh hands no ignored Ctrl-Z to what it
# starts: the picker and tee ignore Ctrl-Z, and tee ignores Ctrl-C, so that
# the picker's last words (the cursor shown again) still reach the terminal
# after an interrupt. pcd.fish runs the same pipeline; keep the two the
# same. printf adds a slash that the cd takes off again, so that a name
# ending in a newline survives the command substitution.
#
# The shell's own commands: "builtin" in bash and zsh, whose printf and cd
# are builtins. mksh has a builtin cd but no builtin printf, so it joins
# only the cd case; dash and other shells have no "builtin", where
# "command" skips aliases and functions all the same. No comment stands
# inside the function, which zsh without INTERACTIVE_COMMENTS would run.

# SC3043: every shell this file is for has local. SC2164: cd is the last
# command, so a cd that fails is what pcd returns.
# shellcheck disable=SC3043,SC2164
pcd() {
    local _pcd_out _pcd_dir
    _pcd_out=$(\command sh -c 'command -v pathpick >/dev/null || { echo "pcd: cannot find pathpick on PATH" >&2 && exit 127; } && trap "" TSTP && pathpick </dev/tty | (trap "" INT && exec tee /dev/tty)') || \return
    _pcd_out=${_pcd_out##*"
"}
    case $_pcd_out in
        "Selected directory: /"*) _pcd_out=${_pcd_out#"Selected directory: "} ;;
        *) \return 1 ;;
    esac
    case ${ZSH_VERSION-}${BASH_VERSION-} in
        "") _pcd_dir=$(\command printf '%b/' "$_pcd_out") ;;
        *) _pcd_dir=$(\builtin printf '%b/' "$_pcd_out") ;;
    esac
    case ${ZSH_VERSION-}${BASH_VERSION-}${KSH_VERSION-} in
        "") \command cd -P -- "${_pcd_dir%/}" ;;
        *) \builtin cd -P -- "${_pcd_dir%/}" ;;
    esac
}
