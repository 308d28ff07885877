#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a small project that uses the cipher, from C++ and from C, in the
# ways a user would, and runs it each time: against the installed CMake
# package and with pkg-config, after the installed tree has been moved
# elsewhere, for the library in TREE (installed from a build, or unpacked
# from the Debian packages) and built from the source the other way (shared
# or static, as SHARED says TREE's is not), installed to lib64 as some
# systems have it; linked statically wherever there is a static library
# (every tree has one), and with add_subdirectory of the
# source tree, which must leave the parent's build and install alone. The
# nested builds use the compilers and flags given.
#   tests/consumer_test.sh TREE SOURCE_DIR CXX CXXFLAGS CC CFLAGS LDFLAGS SHARED
set -euo pipefail
given=$1
source=$2
cxx=$3
cxxflags=$4
cc=$5
cflags=$6
ldflags=$7
shared=$8
consumer=$source/tests/consumer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
fail() { echo "FAIL: $*"; status=1; }
quietly() { # runs a command, showing its output only when it fails
    local log
    log=$("$@" 2>&1) || { echo "$log"; return 1; }
}
configure() { # configure SOURCE BUILD [CMAKE-ARGS...]
    local from=$1 to=$2
    shift 2
    quietly cmake -S "$from" -B "$to" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@"
}
runs_ok() { # runs_ok NAME PROGRAM
    local out
    out=$("$2" 2>&1) || true
    [[ $out == ok ]] || fail "$1: the consumer said: $out"
}
# pkg-config's output a word a line: it writes a backslash before each space
# and each byte outside ASCII of a path, which xargs takes off as a shell
# would.
pkg_config_words() { # pkg_config_words PC-DIRECTORY PKG-CONFIG-ARGS...
    local directory=$1
    shift
    PKG_CONFIG_PATH=$directory pkg-config "$@" | xargs -r printf '%s\n'
}
read -r -a extra_cxx <<<"$cxxflags"
read -r -a extra_c <<<"$cflags"
read -r -a extra_ld <<<"$ldflags"

# The consumers against an installed tree, after it was moved: nothing may
# remember the prefix it was installed to.
use_installed() { # use_installed LABEL PREFIX
    local label=$1 tree=$2 built=$scratch/$1 config
    local found_at=(-DCMAKE_PREFIX_PATH="$tree")
    # CMake looks in lib64 only where the system has one; elsewhere a user
    # names the place.
    config=$(find "$tree" -name chacha20Config.cmake)
    [[ $config != */lib64/* ]] || found_at+=(-Dchacha20_DIR="${config%/*}")
    if configure "$consumer" "$built/package" "${found_at[@]}" &&
        quietly cmake --build "$built/package"; then
        runs_ok "$label, find_package, C++" "$built/package/consumer"
        runs_ok "$label, find_package, C" "$built/package/consumer_c"
    else
        fail "$label, find_package: the consumers did not build"
    fi

    local pc
    pc=$(find "$tree" -name chacha20.pc)
    if [[ -z $pc ]]; then
        fail "$label, pkg-config: no chacha20.pc installed"
        return
    fi
    # A file that names its prefix (/usr, in the packages) is told where the
    # tree lies now, as a packager's build is.
    local flags cflags_only libdir at=()
    grep -q '^prefix=${pcfiledir}' "$pc" || at=(--define-variable=prefix="$tree")
    mapfile -t flags < <(pkg_config_words "${pc%/*}" "${at[@]}" --cflags --libs chacha20)
    mapfile -t cflags_only < <(pkg_config_words "${pc%/*}" "${at[@]}" --cflags chacha20)
    libdir=$(pkg_config_words "${pc%/*}" "${at[@]}" --variable=libdir chacha20)
    [[ -e $libdir/libchacha20.a ]] || fail "$label: pkg-config's libdir $libdir holds no libchacha20.a"
    if quietly "$cxx" "${extra_cxx[@]}" -std=c++17 "$consumer/consumer.cpp" "${flags[@]}" \
        "${extra_ld[@]}" -o "$built/pkgconfig-consumer"; then
        LD_LIBRARY_PATH=$libdir runs_ok "$label, pkg-config, C++" "$built/pkgconfig-consumer"
    else
        fail "$label, pkg-config, C++: the consumer did not build with: ${flags[*]}"
    fi
    if quietly "$cc" "${extra_c[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror \
        "$consumer/consumer.c" "${flags[@]}" "${extra_ld[@]}" -o "$built/pkgconfig-consumer-c"; then
        LD_LIBRARY_PATH=$libdir runs_ok "$label, pkg-config, C" "$built/pkgconfig-consumer-c"
    else
        fail "$label, pkg-config, C: the consumer did not build with: ${flags[*]}"
    fi
    # The header alone, in the oldest language versions it promises.
    local std
    for std in c99 c11; do
        echo '#include <chacha20.h>' | quietly "$cc" -std=$std -Wall -Wextra -Wpedantic -Werror \
            "${cflags_only[@]}" -fsyntax-only -x c - || fail "$label: the header is not $std"
    done

    # A program linked statically, as pkg-config --static gives it, beside a
    # shared library too. (A sanitizer's run-time library is shared only.)
    local static_flags
    mapfile -t static_flags < <(pkg_config_words "${pc%/*}" "${at[@]}" --static --cflags --libs \
        chacha20)
    if [[ $cflags != *-fsanitize* ]]; then
        if quietly "$cc" "${extra_c[@]}" -std=c11 -static "$consumer/consumer.c" \
            "${static_flags[@]}" "${extra_ld[@]}" -o "$built/static-consumer-c"; then
            runs_ok "$label, pkg-config --static, C" "$built/static-consumer-c"
        else
            fail "$label, pkg-config --static, C: the consumer did not link with: ${static_flags[*]}"
        fi
    fi
    if [[ -e $libdir/libchacha20.a ]]; then
        # Position-independent: it links into a shared library of the user's.
        printf '#include <chacha20.h>\nint wrapped(const uint8_t* k, const uint8_t* n,
            uint8_t* b, size_t l) { return chacha20_encrypt(k, 0, n, b, b, l); }\n' |
            quietly "$cc" "${extra_c[@]}" -shared -fPIC -x c - "-I${tree}/include" -x none \
                "$libdir/libchacha20.a" "${extra_ld[@]}" -o "$built/libwrapper.so" ||
            fail "$label: the static library does not link into a shared one"
    fi
    if [[ -e $libdir/libchacha20.so ]]; then
        local soname exported
        soname=$(readelf -d "$libdir/libchacha20.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
        [[ $soname == libchacha20.so.2 ]] || fail "$label: the SONAME is '$soname'"
        exported=$(nm -D --defined-only "$libdir/libchacha20.so" | awk '{print $3}' | sort | tr '\n' ' ')
        [[ $exported == "chacha20_block chacha20_encrypt chacha20_encrypt_extended chacha20_init_state chacha20_quarter_round chacha20_serialize_state " ]] ||
            fail "$label: the shared library exports: $exported"
    fi
}

# The library as the tree has it, in a copy of the tree elsewhere.
cp -a "$given" "$scratch/given"
use_installed "given tree" "$scratch/given"

# Built the other way, with nothing but the library.
if [[ $shared == ON ]]; then other=OFF label=static; else other=ON label=shared; fi
if configure "$source" "$scratch/other-build" -DWRAPCHECK_PATHPICK_PROGRAMS=OFF \
    -DWRAPCHECK_PATHPICK_INSTALL=ON -DBUILD_SHARED_LIBS=$other -DCMAKE_INSTALL_LIBDIR=lib64 &&
    quietly cmake --build "$scratch/other-build" &&
    quietly cmake --install "$scratch/other-build" --prefix "$scratch/installed"; then
    mv "$scratch/installed" "$scratch/other-kind"
    use_installed "$label library" "$scratch/other-kind"
else
    fail "the $label library did not build"
fi

if configure "$consumer" "$scratch/subdirectory" -DCHACHA20_SOURCE="$source" &&
    quietly cmake --build "$scratch/subdirectory"; then
    runs_ok "add_subdirectory, C++" "$scratch/subdirectory/consumer"
    runs_ok "add_subdirectory, C" "$scratch/subdirectory/consumer_c"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$scratch/subdirectory/CMakeCache.txt")
    [[ -z $build_type ]] || fail "add_subdirectory: the build type was set to $build_type"
    [[ ! -e $scratch/subdirectory/chacha20/CTestTestfile.cmake ]] ||
        fail "add_subdirectory: tests were added to the parent"
    quietly cmake --install "$scratch/subdirectory" --prefix "$scratch/parent"
    installed=$(cd "$scratch/parent" && find . -type f | sort | tr '\n' ' ')
    [[ $installed == "./bin/consumer ./bin/consumer_c " ]] ||
        fail "add_subdirectory: the parent's install holds more than its own: $installed"
else
    fail "add_subdirectory: the consumers did not build"
fi

if ((status == 0)); then
    echo "consumers (C++ and C; find_package, pkg-config, add_subdirectory; static and shared): OK"
fi
exit $status
