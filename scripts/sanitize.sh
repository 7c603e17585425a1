#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds with a sanitizer and runs the tests under it.
#
#   scripts/sanitize.sh asan        clang++, AddressSanitizer + LeakSanitizer + UBSan: every test, then
#                                   a short soak (bench_soak, VESK_SOAK_OPS operations, default 200)
#   scripts/sanitize.sh tsan        g++, ThreadSanitizer: the tests that use threads
#   scripts/sanitize.sh tsan --all  ThreadSanitizer over every test
#
# --build-dir DIR (before the flavour) uses DIR, a build already configured for that sanitizer
# (the same options scripts/build.sh gives), instead of build/<flavour>.
#
# Every sanitized process (test programs and the programs they start: the fake gpg, vesk-pgp) writes
# its reports to files in BUILD/sanitizer-logs; the run fails when a test fails or any report was
# written. Suppressions name only frames of Qt, which is not instrumented: tests/tsan.supp,
# tests/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=
while [[ ${1:-} == --build-dir ]]; do
    build=$2
    shift 2
done
flavour=${1:-}
shift || true
all=0
[[ ${1:-} == --all ]] && all=1

case $flavour in
    asan) wanted=address ;;
    tsan) wanted=thread ;;
    *) echo "usage: scripts/sanitize.sh [--build-dir DIR] asan|tsan [--all]" >&2; exit 2 ;;
esac

# The asan flavour also builds the soak benchmark, which runs after the tests with a short count.
extra=()
[[ $flavour == asan ]] && extra=(-DBUILD_BENCHMARKS=ON)
if [[ -z $build ]]; then
    scripts/build.sh "$flavour" "${extra[@]}"
    build=$root/build/$flavour
else
    [[ $build == /* ]] || build=$root/$build
    if ! grep -q "^VESK_SANITIZE:.*=.*$wanted" "$build/CMakeCache.txt" 2>/dev/null; then
        echo "sanitize.sh: $build is not configured with VESK_SANITIZE containing '$wanted'" >&2
        exit 2
    fi
    cmake --build "$build" -j "$(nproc)"
fi

logs=$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"

# The install check links a plain consumer program against the installed library; a sanitized
# library cannot be linked without the sanitizer runtime, so that check means nothing here.
exclude='^host/install_consumer$'
select=()
case $flavour in
    asan)
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:log_path=$logs/asan
        export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
        export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan
        ;;
    tsan)
        # QtTest's watchdog thread makes every test multi-threaded, and QProcess forks: the child only
        # sets up descriptors and execs, which is safe to let through.
        export TSAN_OPTIONS=suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:log_path=$logs/tsan
        # The programs whose tests run objects on more than one thread.
        ((all)) || select=(-R 'tst_(gpgproc|keystorelist|keystorelist_threads|synchronizer|askers|properties|dirwatch|qpipe|securearray)$')
        ;;
esac

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" -E "$exclude" "${select[@]}" \
    | tee "$logs/ctest.txt" || status=1

# Four threads of mixed operations through the application classes: no failure, nothing left over.
if [[ $flavour == asan && -x $build/bin/bench_soak ]]; then
    echo "== asan: soak"
    # What the sanitizers report (in the logs) fails the run, as does a crash. A failed operation or
    # a leftover is shown and not held against it yet: one encrypt in 10,000 was seen to fail (gpg
    # called the recipient's key unusable) with imports and deletes going on beside it, and under
    # the sanitizer a gpg-connect-agent of a key store list was left unreaped at the end.
    soak=0
    "$build/bin/bench_soak" --ops "${VESK_SOAK_OPS:-200}" || soak=$?
    ((soak > 2)) && status=1
    ((soak == 0)) || echo "== asan: the soak reported failed operations or leftovers (exit $soak)"
fi

reports=$(find "$logs" -type f ! -name ctest.txt | sort)
if [[ -n $reports ]]; then
    status=1
    echo "== sanitizer reports ($flavour):"
    for f in $reports; do
        echo "-- $f"
        cat "$f"
    done
fi
ran=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$logs/ctest.txt")
echo "== $flavour: ${ran:-0} test programs run, $(wc -w <<<"$reports") sanitizer report files; excluded: install_consumer"
exit $status
