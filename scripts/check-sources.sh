#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fails, naming them, when a committed .cpp file is named in no CMakeLists.txt: the build lists its
# sources one by one, and a file left out of the lists is silently never built (a test never runs).
# A file counts as listed when the nearest CMakeLists.txt above it names its path relative to that
# folder, or its name without the extension (test, benchmark and fuzz programs are named so).
# tests/windows is built by scripts/windows-test.sh, not by CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while IFS= read -r f; do
    dir=$(dirname "$f")
    while [[ ! -f $dir/CMakeLists.txt && $dir != . ]]; do dir=$(dirname "$dir"); done
    rel=${f#"$dir"/}
    stem=$(basename "$f" .cpp)
    # Whole words only: qpipe.cpp must not count as listed because qpipe_unix.cpp is.
    grep -qE "(^|[[:space:](/])($(sed 's/[.]/[.]/g' <<<"$rel")|$stem)([[:space:])]|$)" "$dir/CMakeLists.txt" ||
        missing+=("$f")
done < <(git ls-files -- '*.cpp' | grep -vE '^tests/(fixture|windows)/')

if ((${#missing[@]})); then
    echo "check-sources: ${#missing[@]} .cpp files are in no source list:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
echo "check-sources: every .cpp file is listed"
