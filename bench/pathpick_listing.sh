#!/usr/bin/env bash
# Times pathpick's first Down (listing, sorting and one redraw) in a directory
# of many subdirectories, beside `find | sort -f` on the same directory.
#
#   bench/pathpick_listing.sh [PATHPICK] [COUNT] [RUNS]
#
# Defaults: build/pathpick, 100000 subdirectories, 7 runs; prints the best
# and the median wall time of each in milliseconds.
set -euo pipefail

pathpick=$(realpath "${1:-build/pathpick}")
count=${2:-100000}
runs=${3:-7}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Names of mixed case, so that the case-insensitive sort has work to do.
(cd "$dir" && awk -v n="$count" 'BEGIN {
    for (i = 1; i <= n; i++) printf "%s%07d\n", (i % 3 == 0 ? "Dir" : i % 3 == 1 ? "dir" : "DIR"), (i * 7919) % n
}' | xargs mkdir)

now_us() { date +%s%6N; }

# measure NAME COMMAND: runs the command $runs times in the directory.
measure() {
    local name=$1 command=$2 times=() start end
    for ((i = 0; i < runs; i++)); do
        start=$(now_us)
        (cd "$dir" && bash -c "$command" >/dev/null)
        end=$(now_us)
        times+=($(((end - start))))
    done
    mapfile -t times < <(printf '%s\n' "${times[@]}" | sort -n)
    awk -v name="$name" -v best="${times[0]}" -v median="${times[runs / 2]}" \
        'BEGIN { printf "%-50s best %7.1f ms   median %7.1f ms\n", name, best / 1000, median / 1000 }'
}

echo "$count subdirectories, $runs runs each"
measure "pathpick, first Down then end of input" "printf '\\033[B' | '$pathpick'"
measure "find . -mindepth 1 -maxdepth 1 -type d | sort -f" \
    "find . -mindepth 1 -maxdepth 1 -type d | sort -f"
measure "the same with LC_ALL=C" \
    "export LC_ALL=C; find . -mindepth 1 -maxdepth 1 -type d | sort -f"
