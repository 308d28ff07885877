#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks an installed tree (from cmake --install, or unpacked from the
# Debian packages): both programs, a gzipped manual page for each that
# renders without a warning (and man pcd), the shell functions and their
# key bindings, the cipher's header, library, CMake package and pkg-config
# file, the licence, and that every place that names the version names
# VERSION. PREFIX, when given, is the prefix the tree was made for (/usr for
# the packages).
#   tests/install_test.sh TREE SOURCE_DIR VERSION [PREFIX]
set -euo pipefail
tree=$1
source=$2
version=$3
prefix=${4-}

status=0
fail() { echo "FAIL: $*"; status=1; }
found() { # found PATTERN: the one file under the tree whose path matches
    find "$tree" -path "$tree/$1" | head -n 1
}

for program in wrapcheck pathpick; do
    [[ -x $tree/bin/$program ]] || fail "bin/$program not installed"
    page=$tree/share/man/man1/$program.1.gz
    [[ -f $page ]] || { fail "share/man/man1/$program.1.gz not installed"; continue; }
    cmp -s <(zcat "$page") <(sed "s/@PROJECT_VERSION@/$version/" "$source/man/$program.1.in") ||
        fail "$program.1.gz is not man/$program.1.in with the version"
    warnings=$(zcat "$page" | groff -ww -z -man -Tutf8 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $program.1: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -P cat "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns on $program.1: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l -P cat "$page" | grep -q "^NAME" ||
        fail "man -l shows no NAME section for $program.1"
    zcat "$page" | head -n 1 | grep -qF "\"$program $version\"" ||
        fail "$program.1's .TH line does not say $program $version"
done
[[ $(readlink "$tree/share/man/man1/pcd.1.gz") == pathpick.1.gz ]] ||
    fail "share/man/man1/pcd.1.gz is no link to pathpick.1.gz"
MANPATH=$tree/share/man LC_ALL=C.UTF-8 MANWIDTH=80 man -P cat pcd 2>&1 | grep -q "^SHELL INTEGRATION" ||
    fail "man pcd does not show the shell integration of pathpick(1)"
"$tree/bin/wrapcheck" >/dev/null || fail "installed wrapcheck did not pass"

cmp -s "$tree/share/pathpick/pcd.sh" "$source/shell/pcd.sh" ||
    fail "share/pathpick/pcd.sh not installed as shell/pcd.sh"
for file in pcd-bindings.bash pcd-bindings.zsh; do
    cmp -s "$tree/share/pathpick/$file" "$source/shell/$file" ||
        fail "share/pathpick/$file not installed as shell/$file"
done
for file in pcd.fish pcd_key_bindings.fish; do
    cmp -s "$tree/share/fish/vendor_functions.d/$file" "$source/shell/$file" ||
        fail "share/fish/vendor_functions.d/$file not installed as shell/$file"
done
# fish finds pcd by itself in an install under ~/.local, as the README says.
if command -v fish >/dev/null; then
    home=$(mktemp -d)
    mkdir -p "$home/.local/share/fish"
    cp -R "$tree/share/fish/vendor_functions.d" "$home/.local/share/fish/"
    HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME= fish -c 'functions -q pcd' </dev/null ||
        fail "fish does not find pcd under ~/.local/share/fish/vendor_functions.d"
    rm -rf "$home"
else
    echo "fish not installed (Debian: fish): its lookup of pcd not tried"
fi
# The development files' own directory is named after their package, one
# for a static build and one for a shared build.
dev_package=libchacha20-static-dev
[[ -e $(found "lib*/libchacha20.so") ]] && dev_package=libchacha20-dev
for package in wrapcheck-pathpick $dev_package; do
    cmp -s "$tree/share/doc/$package/copyright" "$source/packaging/copyright" ||
        fail "share/doc/$package/copyright not installed"
    zcat "$tree/share/doc/$package/changelog.gz" | head -n 1 |
        grep -qxF "wrapcheck-pathpick ($version) unstable; urgency=medium" ||
        fail "share/doc/$package/changelog.gz does not begin with version $version"
done

cmp -s "$tree/include/chacha20.h" "$source/cipher/chacha20.h" ||
    fail "include/chacha20.h not installed as cipher/chacha20.h"
header=$tree/include/chacha20_version.h
[[ -f $header ]] || fail "include/chacha20_version.h not installed"
[[ -n $(found "lib*/libchacha20.a") ]] || fail "lib/libchacha20.a not installed"
for file in cmake/chacha20/chacha20Config.cmake cmake/chacha20/chacha20ConfigVersion.cmake \
    pkgconfig/chacha20.pc; do
    [[ -n $(found "lib*/$file") ]] || fail "lib/$file not installed"
done

# The version, wherever it is written.
IFS=. read -r major minor patch <<<"$version"
said=$(sed -n 's/^#define CHACHA20_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$header" |
    tr '\n' .)
[[ $said == "$major.$minor.${patch:-0}." ]] || fail "chacha20_version.h says $said"
grep -qxF "#define CHACHA20_VERSION_STRING \"$version\"" "$header" ||
    fail "chacha20_version.h's CHACHA20_VERSION_STRING is not \"$version\""
grep -qxF "Version: $version" "$(found "lib*/pkgconfig/chacha20.pc")" ||
    fail "chacha20.pc does not say Version: $version"
grep -qF "set(PACKAGE_VERSION \"$version\")" "$(found "lib*/cmake/chacha20/chacha20ConfigVersion.cmake")" ||
    fail "chacha20ConfigVersion.cmake does not say $version"
# For /usr the pkg-config file names the plain system paths, for which
# pkg-config gives no -I or -L; elsewhere it finds its prefix from where it
# lies.
pc=$(found "lib*/pkgconfig/chacha20.pc")
if grep -qx 'prefix=/usr' "$pc"; then
    read -r cflags < <(PKG_CONFIG_PATH=${pc%/*} pkg-config --cflags chacha20) || true
    read -r libs < <(PKG_CONFIG_PATH=${pc%/*} pkg-config --libs chacha20) || true
    [[ -z $cflags && $libs == -lchacha20 ]] || fail "chacha20.pc for /usr gives: $cflags $libs"
elif [[ $prefix == /usr ]]; then
    fail "chacha20.pc for /usr says: $(grep '^prefix=' "$pc")"
elif ! grep -qx 'prefix=${pcfiledir}/[./]*' "$pc"; then
    fail "chacha20.pc names neither /usr nor its own place"
fi
news=$(sed -n 's/^## \([^ ]*\) ([0-9-]*)$/\1/p' "$source/NEWS.md" | head -n 1)
[[ $news == "$version" ]] || fail "NEWS.md's newest entry is $news"

if ((status == 0)); then
    echo "installed tree, manual pages and version $version: OK"
fi
exit $status
