#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test: the regular build,
# the wipe test unoptimised and with link-time optimisation, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build (concurrency tests), and a bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${VARNHOLDE_FUZZ_SECONDS:-60}

# Line tables are all a failure report needs; full debug information
# would cost a third more compile time on a two-processor machine.
optimised_with_lines="-O2 -g1 -DNDEBUG"

configure_optimised() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimised_with_lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimised_with_lines" "$@"
}

run_tests() {
    local dir=$1; shift
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" "$@")
}

echo "== regular build"
configure_optimised build
cmake --build build -j"$jobs"

# The other builds go on beside the tests, one after another at the lowest
# priority: they take the processor time the tests leave idle (the suites
# that run alone keep at most one processor busy), and a test that wants a
# processor gets it at once. Each build's output goes to a log of its own,
# shown when it fails; a stage waits for the build it needs.
build_status=$(mktemp -d)
background_builds=
kill_tree() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2> /dev/null); do
        kill_tree "$child"
    done
    kill "$1" 2> /dev/null || true
}
trap '[ -z "$background_builds" ] || kill_tree "$background_builds"; rm -rf "$build_status"' EXIT

build_quietly() {
    local dir=$1; shift
    local status=0
    { "$@"; } > "$build_status/$dir.log" 2>&1 || status=1
    echo "$status" > "$build_status/$dir.done"
}

await_build() {
    local dir=$1
    while [ ! -f "$build_status/$dir.done" ]; do sleep 2; done
    if [ "$(cat "$build_status/$dir.done")" != 0 ]; then
        cat "$build_status/$dir.log"
        echo "== the build in $dir failed" >&2
        exit 1
    fi
    grep -h "warning:" "$build_status/$dir.log" || true
}

# The secrets the vector code leaves depend on how it is compiled: its frames
# on the optimisation level, whether a caller's register survives a register
# wipe on link-time optimisation. Two more builds, of what shows that and no
# more: an unoptimised one of the program (its libraries build clean with
# warnings as errors) and the wipe test, and one with link-time optimisation
# of the wipe test alone. The wipe test states which cipher paths ran here.
build_debug() {
    cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug &&
        cmake --build build-debug -j"$jobs" --target varnholde crypto_wipe_tests
}
build_lto() {
    configure_optimised build-lto -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON &&
        cmake --build build-lto -j"$jobs" --target crypto_wipe_tests
}
build_asan() {
    configure_optimised build-asan -DVARNHOLDE_SANITIZE=address &&
        cmake --build build-asan -j"$jobs"
}
build_tsan() {
    configure_optimised build-tsan -DVARNHOLDE_SANITIZE=thread &&
        cmake --build build-tsan -j"$jobs" --target concurrency_tests
}
build_fuzz() {
    CC=clang CXX=clang++ configure_optimised build-fuzz -DVARNHOLDE_FUZZ=ON &&
        cmake --build build-fuzz -j"$jobs" --target fuzz_targets
}
(
    renice -n 19 -p "$BASHPID" > /dev/null
    for stage in debug lto asan tsan fuzz; do
        build_quietly "build-$stage" "build_$stage"
    done
) &
background_builds=$!

run_tests build

echo "== hardening of the installed program"
cmake --install build --prefix "$PWD/build/installed" > /dev/null
scripts/check-hardening.sh build/installed/bin/varnholde

echo "== unoptimised build: the program and the wipe test"
await_build build-debug
build-debug/tests/crypto/crypto_wipe_tests --gtest_brief=1

echo "== link-time optimised build: the wipe test"
await_build build-lto
build-lto/tests/crypto/crypto_wipe_tests --gtest_brief=1

echo "== address and undefined-behaviour sanitizer build"
await_build build-asan
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan

echo "== thread sanitizer build (concurrency tests)"
await_build build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan -L concurrency

echo "== fuzzing (${fuzz_seconds} s per target, ${jobs} at a time)"
await_build build-fuzz
wait "$background_builds"
background_builds=

# One target on its corpus and seeds; its report is shown whole when it
# finds something, else its last line.
fuzz_target() {
    local target=$1 name corpus seeds log
    name=$(basename "$target")
    corpus=build-fuzz/corpus/$name
    log=build-fuzz/$name.log
    mkdir -p "$corpus"
    seeds=tests/fuzz/seeds/$name
    [ -d "$seeds" ] || seeds=
    if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 "$corpus" $seeds > "$log" 2>&1; then
        echo "== $name: $(tail -n 1 "$log")"
    else
        cat "$log"
        echo "== $name found a fault" >&2
        return 1
    fi
}

# Each target runs on one processor: as many at once as there are.
fuzzers=()
for target in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    fuzz_target "$target" &
    fuzzers+=($!)
done
if [ ${#fuzzers[@]} -eq 0 ]; then
    echo "== no fuzz target found in build-fuzz/tests/fuzz" >&2
    exit 1
fi
failed=0
for fuzzer in "${fuzzers[@]}"; do
    wait "$fuzzer" || failed=1
done
[ "$failed" -eq 0 ] || exit 1

echo "== all tests passed"
