#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed header in every language level a consumer may build with:
# C89 to C17 and C++11 to C++20, with warnings as errors, under each
# compiler given. A program that uses the stream functions' results must
# compile; one that ignores a result must not (the header marks them so).
#   tests/header_test.sh INCLUDE_DIR... -- COMPILER...
set -euo pipefail
includes=()
while [[ $1 != -- ]]; do
    includes+=("-I$1")
    shift
done
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/uses.c" <<'SOURCE'
#include <chacha20.h>
int main(void) {
    static const uint8_t key[chacha20_key_bytes] = {0};
    static const uint8_t nonce[chacha20_nonce_bytes] = {0};
    uint8_t data[chacha20_block_bytes] = {0};
    return chacha20_encrypt(key, 0, nonce, data, data, sizeof data);
}
SOURCE
sed 's/return chacha20_encrypt/chacha20_encrypt/; s/sizeof data);/sizeof data);\n    return 0;/' \
    "$scratch/uses.c" >"$scratch/ignores.c"
cp "$scratch/uses.c" "$scratch/uses.cpp"
cp "$scratch/ignores.c" "$scratch/ignores.cpp"

status=0
for compiler in "$@"; do
    if [[ $compiler == *++ ]]; then
        levels=(c++11 c++14 c++17 c++20)
        suffix=cpp
    else
        levels=(c89 c99 c11 c17)
        suffix=c
    fi
    for level in "${levels[@]}"; do
        flags=(-std="$level" -Wall -Wextra -pedantic -Werror -c -o /dev/null "${includes[@]}")
        if ! log=$("$compiler" "${flags[@]}" "$scratch/uses.$suffix" 2>&1); then
            echo "FAIL: $compiler -std=$level does not take the header:"
            echo "$log"
            status=1
        fi
        if "$compiler" "${flags[@]}" "$scratch/ignores.$suffix" >/dev/null 2>&1; then
            echo "FAIL: $compiler -std=$level lets a result of chacha20_encrypt go unused"
            status=1
        fi
    done
done
[[ $status == 0 ]] && echo "the header compiles in every language level under: $*"
exit "$status"
