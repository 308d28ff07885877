#!/usr/bin/env bash
# Builds a small project that uses the cipher in the three ways a user would,
# and runs it each time: against the installed CMake package, with pkg-config
# after the installed tree has been moved elsewhere, and with add_subdirectory
# of the source tree (which must leave the parent's build and install alone).
#   tests/consumer_test.sh BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
set -euo pipefail
build=$1
source=$2
cxx=$3
cxxflags=${4:-}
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
    quietly cmake -S "$from" -B "$to" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$cxxflags" "$@"
}
runs_ok() { # runs_ok NAME PROGRAM
    local out
    out=$("$2" 2>&1) || true
    [[ $out == ok ]] || fail "$1: the consumer said: $out"
}

# Installed, then moved: nothing may remember the prefix it was installed to.
quietly cmake --install "$build" --prefix "$scratch/installed"
mv "$scratch/installed" "$scratch/moved"

if configure "$consumer" "$scratch/package" -DCMAKE_PREFIX_PATH="$scratch/moved" &&
    quietly cmake --build "$scratch/package"; then
    runs_ok "find_package" "$scratch/package/consumer"
else
    fail "find_package: the consumer did not build"
fi

pc=$(find "$scratch/moved" -name chacha20.pc)
if [[ -z $pc ]]; then
    fail "pkg-config: no chacha20.pc installed"
else
    export PKG_CONFIG_PATH=${pc%/*}
    read -r -a flags < <(pkg-config --cflags --libs chacha20)
    read -r -a extra <<<"$cxxflags"
    if quietly "$cxx" "${extra[@]}" -std=c++17 "$consumer/consumer.cpp" "${flags[@]}" \
        -o "$scratch/pkgconfig-consumer"; then
        runs_ok "pkg-config" "$scratch/pkgconfig-consumer"
    else
        fail "pkg-config: the consumer did not build with: ${flags[*]}"
    fi
fi

if configure "$consumer" "$scratch/subdirectory" -DCHACHA20_SOURCE="$source" &&
    quietly cmake --build "$scratch/subdirectory"; then
    runs_ok "add_subdirectory" "$scratch/subdirectory/consumer"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$scratch/subdirectory/CMakeCache.txt")
    [[ -z $build_type ]] || fail "add_subdirectory: the build type was set to $build_type"
    [[ ! -e $scratch/subdirectory/chacha20/CTestTestfile.cmake ]] ||
        fail "add_subdirectory: tests were added to the parent"
    quietly cmake --install "$scratch/subdirectory" --prefix "$scratch/parent"
    installed=$(cd "$scratch/parent" && find . -type f | sort | tr '\n' ' ')
    [[ $installed == "./bin/consumer " ]] ||
        fail "add_subdirectory: the parent's install holds more than its own: $installed"
else
    fail "add_subdirectory: the consumer did not build"
fi

if ((status == 0)); then
    echo "consumers (find_package, pkg-config, add_subdirectory): OK"
fi
exit $status
