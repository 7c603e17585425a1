#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes every signal emission as Q_EMIT, never as the bare emit keyword, in the committed C++ files,
# then lets clang-format rewrap the lines that grew. Safe to run again: Q_EMIT is left as it is.
# The build defines QT_NO_EMIT, so a bare emit does not compile.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t changed < <(git ls-files -z -- '*.cpp' '*.h' | xargs -0 grep -lE '(^|[^[:alnum:]_])emit [[:alpha:]_]' || true)
((${#changed[@]})) || { echo "q-emit: nothing to change"; exit 0; }
sed -i -E 's/(^|[^[:alnum:]_])emit ([[:alpha:]_])/\1Q_EMIT \2/g' "${changed[@]}"
clang-format --style=file -i "${changed[@]}"
printf 'q-emit: %s\n' "${changed[@]}"
