#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fails, naming the files, when a committed C++ file differs from what clang-format makes of it
# with the repository's .clang-format. Usage: scripts/check-format.sh [--fix]
# --fix formats those files in place instead. CLANG_FORMAT names another clang-format binary; the
# tree follows Debian 12's clang-format 14, and other versions may disagree on details.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null ||
    { echo "check-format: $clang_format not found (scripts/install-deps.sh --format)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
# --dry-run -Werror makes clang-format report a difference without touching the file.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
    xargs -0 -n 8 -P "$(nproc)" sh -c 'for f; do "$0" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$clang_format" |
    sort)

if ((${#bad[@]} == 0)); then
    echo "check-format: ${#files[@]} files formatted ($("$clang_format" --version | grep -o 'version [0-9.]*'))"
    exit 0
fi
if [[ ${1:-} == --fix ]]; then
    "$clang_format" --style=file -i "${bad[@]}"
    printf 'check-format: formatted %s\n' "${bad[@]}"
    exit 0
fi
echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted (clang-format -i FILE, or scripts/check-format.sh --fix):" >&2
printf '  %s\n' "${bad[@]}" >&2
exit 1
