#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, starting
# from the checked-in seeds and regressions. What a run finds interesting is
# kept in a working corpus outside the repository, so later runs go on from it.
#
#   fuzz/run_fuzzers.sh [-b BUILD_DIR] [-w WORK_DIR] [-t SECONDS] [TARGET[=SECONDS]...] [-- LIBFUZZER_FLAGS...]
#
#   -b  build directory (default /tmp/quiltra-fuzz)
#   -w  working directory (default /tmp/quiltra-fuzz-work): WORK/corpus/TARGET
#       gathers new inputs, WORK/artifacts/TARGET/ receives crashes, hangs,
#       leaks and inputs slower than 3 s (slow-unit-*), WORK/TARGET.log the
#       fuzzer's output
#   -t  seconds per target (default 60); TARGET=SECONDS overrides it for one
#   TARGET  tile, description or positions (or fuzz_tile, ...); default all three
#
# Exits non-zero when any target found a fault; its input is in the artifacts.
# Slow inputs are listed but do not fail the run (a loaded machine makes them).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

build=/tmp/quiltra-fuzz
work=/tmp/quiltra-fuzz-work
seconds=60
while getopts "b:w:t:h" opt; do
    case $opt in
        b) build=$OPTARG ;;
        w) work=$OPTARG ;;
        t) seconds=$OPTARG ;;
        *) sed -n '2,19p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    targets+=("$1")
    shift
done
[ "${1:-}" = "--" ] && shift
extra=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tile description positions)

# Longest input each target is given: tiles need room for a few pages, a
# description line is short but the reader's 64 KiB reads are covered by the
# target itself; a tile configuration of a few dozen lines says all.
declare -A max_len=([tile]=16384 [description]=4096 [positions]=4096)

names=()
for arg in "${targets[@]}"; do
    name=${arg%%=*}
    name=${name#fuzz_}
    if [ -z "${max_len[$name]:-}" ]; then
        echo "run_fuzzers.sh: unknown target '$arg' (tile, description or positions)" >&2
        exit 2
    fi
    names+=("$name")
done

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILTRA_FUZZ=ON -DQUILTRA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${names[@]/#/fuzz_}" >/dev/null

failed=()
for i in "${!targets[@]}"; do
    arg=${targets[$i]}
    name=${names[$i]}
    time=$seconds
    [ "$arg" != "${arg#*=}" ] && time=${arg#*=}
    corpus=$work/corpus/$name
    artifacts=$work/artifacts/$name
    log=$work/$name.log
    mkdir -p "$corpus" "$artifacts"
    echo "fuzz_$name: ${time}s, corpus $corpus, log $log"
    status=0
    # New inputs go to the first directory only; the repository's stay as they are.
    "$build/fuzz/fuzz_$name" -max_total_time="$time" -rss_limit_mb=2048 -timeout=10 \
        -report_slow_units=3 -max_len="${max_len[$name]}" -dict="$repo/fuzz/$name.dict" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${extra[@]}" \
        "$corpus" "$repo/fuzz/corpus/$name" "$repo/fuzz/regression/$name" >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" | sed 's/^/  /' || true
    for slow in "$artifacts"/slow-unit-*; do
        if [ -e "$slow" ]; then
            echo "  slow input (over 3 s): $slow" >&2
        fi
    done
    if [ $status -ne 0 ]; then
        echo "fuzz_$name: FAULT (status $status); last lines of $log:" >&2
        tail -n 30 "$log" >&2
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "faults found by: ${failed[*]} (inputs in $work/artifacts/)" >&2
    exit 1
fi
