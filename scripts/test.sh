#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, then the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh --test
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILTRA_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize -j"$jobs" --output-on-failure

# A short fuzz run (libFuzzer, clang, its own build dir) from the checked-in
# corpus: a fixed seed and count of inputs, so the same tree gives the same run.
fuzz/run_fuzzers.sh -b build-fuzz -w build-fuzz/work -t 120 tile description -- -seed=1 -runs=3000

# A smoke run of the benchmark at small sizes against the build above: checks
# that it runs (a few seconds), not how fast.
/usr/bin/python3 bench/run_bench.py --quick --build build
