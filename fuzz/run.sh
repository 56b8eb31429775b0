#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a bounded time on a copy
# of its seed corpus. Any crash, hang, leak, sanitizer report or failed check
# fails the script; the input that caused it is kept in build-fuzz/findings/.
#   fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TAVLEN_FUZZ_BUILD_DIR:-build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in fasta database threshold; do
    work="$build/run/$target"
    rm -rf "$work" && mkdir -p "$work/corpus" "$build/findings/$target"
    cp fuzz/corpus/"$target"/* "$work/corpus/"
    echo "== fuzz_$target: ${seconds}s"
    # The FASTA target's small chunks and long-record limits reach every edge within
    # a few hundred bytes: longer inputs would only slow it.
    options=()
    if [[ $target == fasta ]]; then options+=(-max_len=1024); fi
    # -timeout: an input taking over 10 s is a hang; -rss_limit_mb: memory runaway.
    if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$target/" "${options[@]}" \
        "$work/corpus" >"$work/log" 2>&1; then
        status=1
        echo "fuzz_$target FAILED; log: $work/log" >&2
        tail -n 60 "$work/log" >&2
    fi
    # The last progress line: executions, coverage, exec/s.
    grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true
done
exit $status
