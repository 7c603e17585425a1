#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer targets (clang++, ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh --ci                 replays every regression input, then fuzzes each target for a
#                                        share of a minute (FUZZ_CI_SECONDS, default 60 in all)
#   scripts/fuzz.sh TARGET SECONDS       fuzzes one target for longer
#   scripts/fuzz.sh --list               names the targets
#
# Options before the command: --build-dir DIR (default build/fuzz).
# The committed seeds (fuzz/corpus/TARGET) are only read; what a run adds lands in
# BUILD/fuzz-work/TARGET/corpus, crash inputs in BUILD/fuzz-work/TARGET/crashes. A crash input
# belongs in fuzz/regressions/TARGET/ once it is understood, so that every CI run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

targets=(fuzz_keylisting fuzz_unescapefield fuzz_timefield fuzz_eolconverter fuzz_statussplit
         fuzz_statusline fuzz_entrystring)

build=build/fuzz
while [[ ${1:-} == --build-dir ]]; do
    build=$2
    shift 2
done
[[ $build == /* ]] || build=$root/$build

usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

cmd=${1:-}
[[ -n $cmd ]] || usage
if [[ $cmd == --list ]]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi

configure_and_build() {
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVESK_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
        -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$build" --target fuzzers -j "$(nproc)"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp:print_suppressions=0}
export QT_QPA_PLATFORM=offscreen

# replay TARGET: runs every committed regression input once. Fails on the first that crashes.
replay() {
    local t=$1 dir=$root/fuzz/regressions/$1
    local files=()
    [[ -d $dir ]] && mapfile -t files < <(find "$dir" -type f ! -name '*.md' | sort)
    ((${#files[@]})) || { echo 0; return 0; }
    if ! "$build/fuzz/$t" -runs=1 "${files[@]}" >"$work/$t/replay.log" 2>&1; then
        echo "fuzz.sh: $t: a regression input fails again; see $work/$t/replay.log" >&2
        tail -n 30 "$work/$t/replay.log" >&2
        return 1
    fi
    echo "${#files[@]}"
}

# run TARGET SECONDS: fuzzes from the committed seeds; prints "executions crashes".
run() {
    local t=$1 secs=$2
    local dir=$work/$t
    mkdir -p "$dir/corpus" "$dir/crashes"
    local args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                -artifact_prefix="$dir/crashes/")
    [[ -f $root/fuzz/dict/$t.dict ]] && args+=(-dict="$root/fuzz/dict/$t.dict")
    local seeds=()
    [[ -d $root/fuzz/corpus/$t ]] && seeds+=("$root/fuzz/corpus/$t")
    local rc=0
    "$build/fuzz/$t" "${args[@]}" "$dir/corpus" "${seeds[@]}" >"$dir/run.log" 2>&1 || rc=$?
    local execs
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/run.log" | tail -n 1)
    local crashes
    crashes=$(find "$dir/crashes" -type f | wc -l)
    if ((rc != 0)) && ((crashes == 0)); then
        crashes=1 # died without an artifact (for example a leak at exit)
    fi
    echo "${execs:-0} $crashes"
    if ((rc != 0)); then
        echo "fuzz.sh: $t failed (exit $rc); log $dir/run.log, inputs in $dir/crashes" >&2
        grep -E '^(==[0-9]+==|SUMMARY|invariant broken|.*runtime error)' "$dir/run.log" | head -n 20 >&2 || true
    fi
}

configure_and_build >/dev/null
work=$build/fuzz-work
mkdir -p "$work"

if [[ $cmd == --ci ]]; then
    total=${FUZZ_CI_SECONDS:-60}
    per=$((total / ${#targets[@]}))
    ((per > 0)) || per=1
    status=0
    printf '%-20s %10s %12s %8s\n' target regressions executions crashes
    for t in "${targets[@]}"; do
        mkdir -p "$work/$t"
        rm -rf "$work/$t/crashes" "$work/$t/corpus"
        replayed=$(replay "$t") || { status=1; replayed=failed; }
        read -r execs crashes < <(run "$t" "$per")
        ((crashes == 0)) || status=1
        printf '%-20s %10s %12s %8s\n' "$t" "$replayed" "$execs" "$crashes"
    done
    exit $status
fi

[[ $# -eq 2 ]] || usage
t=$1
secs=$2
printf '%s\n' "${targets[@]}" | grep -qx -- "$t" || { echo "fuzz.sh: unknown target '$t' (--list)" >&2; exit 2; }
mkdir -p "$work/$t"
replayed=$(replay "$t")
read -r execs crashes < <(run "$t" "$secs")
echo "$t: $replayed regression inputs replayed, $execs executions in ${secs}s, $crashes crashes"
echo "new inputs: $work/$t/corpus (fold useful ones into fuzz/corpus/$t with -merge=1)"
((crashes == 0))
