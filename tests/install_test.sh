#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and checks what lands there: both
# programs, a manual page for each that renders without a warning, and the
# cipher's header, library, CMake package and pkg-config file.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "FAIL: $*"; status=1; }

for program in wrapcheck pathpick; do
    [[ -x $prefix/bin/$program ]] || fail "bin/$program not installed"
    page=$prefix/share/man/man1/$program.1
    [[ -f $page ]] || { fail "share/man/man1/$program.1 not installed"; continue; }
    cmp -s "$page" "$source/man/$program.1" || fail "$program.1 differs from man/$program.1"
    warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $program.1: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -P cat "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns on $program.1: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l -P cat "$page" | grep -q "^NAME" ||
        fail "man -l shows no NAME section for $program.1"
done
"$prefix/bin/wrapcheck" >/dev/null || fail "installed wrapcheck did not pass"

cmp -s "$prefix/include/chacha20.h" "$source/cipher/chacha20.h" ||
    fail "include/chacha20.h not installed as cipher/chacha20.h"
[[ -f $prefix/include/chacha20_version.h ]] || fail "include/chacha20_version.h not installed"
[[ -n $(find "$prefix" -path "*/lib*/libchacha20.a" -o -path "*/lib*/libchacha20.so") ]] ||
    fail "lib/libchacha20.a or lib/libchacha20.so not installed"
for file in cmake/chacha20/chacha20Config.cmake \
    cmake/chacha20/chacha20ConfigVersion.cmake pkgconfig/chacha20.pc; do
    [[ -n $(find "$prefix" -path "*/lib*/$file") ]] || fail "lib/$file not installed"
done

if ((status == 0)); then
    echo "install and manual pages: OK"
fi
exit $status
