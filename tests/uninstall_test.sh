#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs BUILD under a prefix with spaces in it, where another program
# already has files in the directories they share, then uninstalls as the
# README says: what the install wrote and the project's own directories are
# gone; the shared directories, the other program's files and a file of the
# user's own in one of the project's directories (and so that directory)
# stay.
#   tests/uninstall_test.sh BUILD
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/a prefix/with  spaces, é, [brackets] and a *"
mkdir -p "$prefix/bin" "$prefix/share/man/man1"
touch "$prefix/bin/other" "$prefix/share/man/man1/other.1.gz"
manifest=$scratch/install_manifest.txt
for component in programs dev; do
    cmake --install "$build" --component $component --prefix "$prefix" >/dev/null
    { cat "$build/install_manifest_$component.txt"; echo; } >>"$manifest"
done
status=0
fail() { echo "FAIL: $*"; status=1; }
[[ -x $prefix/bin/pathpick && -d $prefix/share/pathpick ]] || fail "the install put nothing there"
echo 'my own binding' >"$prefix/share/pathpick/mine.sh"
cmake -DMANIFEST="$manifest" -P "$build/uninstall.cmake" >/dev/null
left=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) | sort | tr '\n' ' ')
[[ $left == "./bin/other ./share/man/man1/other.1.gz ./share/pathpick/mine.sh " ]] ||
    fail "files left: $left"
rm "$prefix/share/pathpick/mine.sh"
cmake -DMANIFEST="$manifest" -P "$build/uninstall.cmake" >/dev/null
for own in share/pathpick share/doc/wrapcheck-pathpick share/doc/libchacha20-dev \
    share/doc/libchacha20-static-dev \
    lib/cmake/chacha20 lib/*/cmake/chacha20; do
    [[ ! -e $prefix/$own ]] || fail "$own is left"
done
for shared in bin share/man/man1 include share/fish/vendor_functions.d; do
    [[ -d $prefix/$shared ]] || fail "the shared $shared was removed"
done
if ((status == 0)); then
    echo "uninstalled from a prefix with spaces, the project's own directories too: OK"
fi
exit $status
