#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Gives every committed source file (C++, CMake, shell) the licence line as its first line, or as
# its second after a #! line. Files that have it are left alone, so the script can run at any time;
# fixtures and fuzz inputs are data and get none.
#
#   scripts/add-spdx.sh            adds the line where it is missing
#   scripts/add-spdx.sh --check    only names the files without it; fails when there are any
set -euo pipefail
cd "$(dirname "$0")/.."

tag='SPDX-License-Identifier: LGPL-2.1-or-later'
check=0
[[ ${1:-} == --check ]] && check=1

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*CMakeLists.txt' '*.cmake' '*.cmake.in' '*.sh' .ci/run |
    grep -vE '^(tests/fixture/.+/|fuzz/(corpus|regressions|dict)/)')

missing=()
for f in "${files[@]}"; do
    head -n 2 -- "$f" | grep -q 'SPDX-License-Identifier:' || missing+=("$f")
done

if ((check)); then
    ((${#missing[@]} == 0)) && { echo "add-spdx: all ${#files[@]} source files carry the licence line"; exit 0; }
    echo "add-spdx: ${#missing[@]} source files lack the licence line (scripts/add-spdx.sh adds it):" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi

for f in "${missing[@]}"; do
    case $f in
        *.cpp | *.h) line="// $tag" ;;
        *) line="# $tag" ;;
    esac
    if [[ ! -s $f ]]; then
        printf '%s\n' "$line" >"$f"
    elif head -n 1 -- "$f" | grep -q '^#!'; then
        sed -i "1a $line" -- "$f"
    else
        sed -i "1i $line" -- "$f"
    fi
    echo "add-spdx: $f"
done
