#!/usr/bin/env bash
# Builds and runs the whole test suite: the formatting check, the normal
# build, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and once more with ThreadSanitizer. Each build is configured with its tests on,
# whatever an earlier run left in its cache, and ctest fails if it finds none.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh --test
jobs=$(nproc)

# Every tracked C++ source as the tree's .clang-format lays it out. A source
# archive, or a clone on a machine without git, has no index to ask: there the
# same files are found by name (all of them lie in these directories, and no
# build directory does).
list_sources() {
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
        git ls-files -z '*.cpp' '*.h'
    else
        find src tests tools bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0
    fi
}
list_sources | xargs -0 -r clang-format --dry-run --Werror
echo "formatting: every tracked source matches .clang-format"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILTRA_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILTRA_SANITIZE=ON -DQUILTRA_TESTS=ON \
    >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize -j"$jobs" --output-on-failure --no-tests=error

# Tiles decode on several threads: the suite once more under ThreadSanitizer
# (about two and a half minutes from scratch on two cores).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUILTRA_TSAN=ON -DQUILTRA_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan -j"$jobs" --output-on-failure --no-tests=error

# A short fuzz run (libFuzzer, clang, its own build dir) from the checked-in
# corpus: a fixed seed and count of inputs, so the same tree gives the same run.
fuzz/run_fuzzers.sh -b build-fuzz -w build-fuzz/work -t 120 tile description -- -seed=1 -runs=3000

# A smoke run of the benchmark at small sizes against the build above: checks
# that it runs (a few seconds), not how fast.
/usr/bin/python3 bench/run_bench.py --quick --build build
