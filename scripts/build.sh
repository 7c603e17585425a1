#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Configures and builds one flavour. Usage: scripts/build.sh qt6|qt5|asan|tsan [extra cmake args]
# The build folder is build/<flavour>. VESK_WERROR=1 turns compiler warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-qt6}
shift || true
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case $flavour in
    qt6) ;;
    qt5) args+=(-DBUILD_WITH_QT5=ON) ;;
    asan) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DVESK_SANITIZE=address,undefined
                 -DBUILD_BENCHMARKS=OFF) ;;
    tsan) args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DVESK_SANITIZE=thread
                 -DBUILD_BENCHMARKS=OFF) ;;
    *) echo "build.sh: unknown flavour '$flavour' (qt6, qt5, asan, tsan)" >&2; exit 2 ;;
esac

[[ ${VESK_WERROR:-} == 1 ]] && args+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

cmake -S . -B "build/$flavour" "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
