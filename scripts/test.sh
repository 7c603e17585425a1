#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, builds and runs every test. Usage: scripts/test.sh [qt6] [qt5]
# (both when none is named).
set -euo pipefail
cd "$(dirname "$0")/.."
flavours=("$@")
((${#flavours[@]})) || flavours=(qt6 qt5)

scripts/install-deps.sh
status=0
for f in "${flavours[@]}"; do
    echo "== $f: build"
    scripts/build.sh "$f"
    echo "== $f: tests"
    ctest --test-dir "build/$f" --output-on-failure --no-tests=error -j "$(nproc)" || status=1
done
exit $status
