#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times pathpick's first Down (listing, sorting and one redraw) in a
# directory of many subdirectories against a bare walk of the same directory
# that only counts its entries, and prints the ratio of the medians and
# pathpick's peak memory (maximum resident size). Whole processes are timed
# from start to exit, each given a Down and then end of input on a pipe, the
# two taking turns run after run.
#
#   bench/listing_ratio.sh [BUILD_DIR] [COUNT...]
#
# BUILD_DIR holds pathpick and bare_listing (default build); each COUNT
# (default 100000 and 1000000) is measured in a fresh scratch directory under
# ${TMPDIR:-/tmp} (a million subdirectories take about 4 GB on ext4 and half
# a minute to make). RUNS sets the runs of each (default 21). SHAPES chooses
# the names (default all four):
#   short      Dir0001234, dir0001234, DIR0001234: 10 bytes
#   prefix20   a 20-byte prefix that all names share, then a short name
#   prefix240  a 240-byte prefix that all names share, then a short name
#   cases200   a 200-byte prefix that all names share once letter case is
#              folded, in lower case in half of them and in upper case in
#              the rest (snapshot-2026-..., SNAPSHOT-2026-...), then a
#              short name
set -euo pipefail

build=$(realpath "${1:-build}")
shift || true
counts=("${@:-100000}")
(($# > 0)) || counts=(100000 1000000)
runs=${RUNS:-21}
read -ra shapes <<<"${SHAPES:-short prefix20 prefix240 cases200}"
pathpick=$build/pathpick
bare=$build/bare_listing
for program in "$pathpick" "$bare" /usr/bin/time; do
    [[ -x $program ]] || { echo "no $program: build it first (or install Debian's time)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Prints the wall time of one run of PROGRAM in microseconds.
time_run() {
    local start=$EPOCHREALTIME
    printf '\033[B' | "$1" >/dev/null
    local end=$EPOCHREALTIME
    echo $((${end/./} - ${start/./}))
}

# Prints the maximum resident size of one run of PROGRAM in KiB.
peak_memory() {
    printf '\033[B' | /usr/bin/time -f %M "$1" 2>&1 >/dev/null | tail -n 1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The prefix that every name of SHAPE begins with, in lower case where the
# shape has it in two cases.
prefix_of() {
    case $1 in
        short) echo "" ;;
        prefix20) echo "2026-12-26_snapshot-" ;;
        prefix240) printf 'generated-%0230d' 0 ;;
        cases200) printf 'snapshot-2026-12-26-%s' "$(printf 'nightly-backup-%.0s' {1..12})" ;;
        *) echo "unknown shape: $1" >&2; exit 1 ;;
    esac
}

for shape in "${shapes[@]}"; do
    prefix=$(prefix_of "$shape")
    for count in "${counts[@]}"; do
        dir=$scratch/$count
        mkdir "$dir"
        # Names of mixed case after the prefix, so that the case-insensitive
        # sort has work to do.
        (cd "$dir" && awk -v n="$count" -v prefix="$prefix" -v cases="$([[ $shape == cases* ]] && echo 2 || echo 1)" 'BEGIN {
            for (i = 1; i <= n; i++)
                printf "%s%s%07d\n", cases == 2 && i % 2 == 0 ? toupper(prefix) : prefix,
                    (i % 3 == 0 ? "Dir" : i % 3 == 1 ? "dir" : "DIR"), (i * 7919) % n
        }' | xargs mkdir)
        cd "$dir"
        time_run "$pathpick" >/dev/null
        time_run "$bare" >/dev/null
        : >"$scratch/pathpick.times"
        : >"$scratch/bare.times"
        for ((i = 0; i < runs; i++)); do
            time_run "$pathpick" >>"$scratch/pathpick.times"
            time_run "$bare" >>"$scratch/bare.times"
        done
        memory=$(peak_memory "$pathpick")
        cd "$scratch"
        rm -rf "$dir"
        p=$(median <"$scratch/pathpick.times")
        b=$(median <"$scratch/bare.times")
        awk -v n="$count" -v shape="$shape" -v p="$p" -v b="$b" -v runs="$runs" -v kib="$memory" 'BEGIN {
            printf "%-9s %8d subdirectories, %d runs each: pathpick %7.1f ms, bare walk %7.1f ms, ratio %.2f (goal: 2.00 or less), peak %.1f MiB\n",
                shape, n, runs, p / 1000, b / 1000, p / b, kib / 1024
        }'
    done
done
