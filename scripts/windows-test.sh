#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Windows registry lookup of the gpg program with the MinGW-w64 cross compiler and runs it
# under Wine against registry values set with `wine reg add`, one case after the other. The Qt
# wrapper around it is only compiled (syntax), as there is no Qt for Windows here.
#
#   scripts/windows-test.sh [--install]      --install: install the compiler and Wine first
#
# The Wine prefix is a temporary folder, removed at the end together with its wineserver.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[[ ${1:-} == --install ]] && scripts/install-deps.sh --windows

cxx=x86_64-w64-mingw32-g++-posix
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
command -v "$cxx" >/dev/null || { echo "windows-test: $cxx missing (scripts/install-deps.sh --windows)" >&2; exit 2; }
[[ -x $wine ]] || { echo "windows-test: Wine missing (scripts/install-deps.sh --windows)" >&2; exit 2; }

out=$root/build/windows
mkdir -p "$out"
# A static program needs none of MinGW's DLLs beside it.
"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -static -I src/provider \
    tests/windows/gpgregistry_probe.cpp src/provider/gpgregistry_win.cpp -o "$out/gpgregistry_probe.exe"

# The Qt side of the lookup, read by the same compiler against this machine's Qt headers: no
# Windows Qt to link with, but a wrong call or a missing include shows.
# shellcheck disable=SC2046 # pkg-config gives several words
"$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -Wno-attributes $(pkg-config --cflags-only-I Qt6Core) \
    -DQT_NO_CAST_FROM_ASCII -DQT_NO_CAST_TO_ASCII -I src/provider \
    src/provider/gpglocation_win.cpp src/provider/gpglocation.cpp

WINEPREFIX=$(mktemp -d /tmp/vesk-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY=
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Wine's first start makes the prefix (several seconds); the server then stays up for every case.
start=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
echo "windows-test: Wine prefix ready in $((SECONDS - start)) s"

key='Software\GNU\GnuPG'
# Run from the build folder: wine reg would run a reg.exe of the current folder before its own.
cd "$out"
reg() { "$wine" reg "$@" >/dev/null 2>&1; }
clear_keys() {
    reg delete "HKCU\\$key" /f || true
    reg delete "HKLM\\$key" /f || true
}
set_value() { # HIVE TYPE DATA
    reg add "$1\\$key" /v gpgProgram /t "$2" /d "$3" /f
}

long255=$(printf 'C:\\%0252d' 0) # 255 characters: with its NUL exactly the 256-byte buffer
long256=$(printf 'C:\\%0253d' 0) # one more: needs 257 bytes
long300=$(printf 'C:\\%0297d' 0)
binary256=$(printf '41%.0s' {1..256}) # 256 bytes of "A", no NUL at all

# name | setup (shell words run after clearing both keys) | expected probe line
cases=(
    "neither key|:|none"
    "HKCU set|set_value HKCU REG_SZ 'C:\\GnuPG\\bin\\gpg.exe'|configured 20 [C:\\GnuPG\\bin\\gpg.exe]"
    "only HKLM set|set_value HKLM REG_SZ 'D:\\gpg2.exe'|configured 11 [D:\\gpg2.exe]"
    "both set: HKCU wins|set_value HKLM REG_SZ 'D:\\machine.exe'; set_value HKCU REG_SZ 'C:\\user.exe'|configured 11 [C:\\user.exe]"
    "HKCU key without the value hides HKLM|reg add 'HKCU\\$key' /f; set_value HKLM REG_SZ 'D:\\gpg2.exe'|none"
    "HKCU key with another value only|reg add 'HKCU\\$key' /v HomeDir /t REG_SZ /d 'C:\\home' /f|none"
    "empty value|set_value HKCU REG_SZ ''|configured 0 []"
    "empty value in HKLM only|set_value HKLM REG_SZ ''|configured 0 []"
    "255 characters fill the buffer|set_value HKCU REG_SZ '$long255'|configured 255 [$long255]"
    "256 characters are too long|set_value HKCU REG_SZ '$long256'|none"
    "300 characters are too long|set_value HKCU REG_SZ '$long300'|none"
    "too long in HKCU: HKLM not asked|set_value HKCU REG_SZ '$long300'; set_value HKLM REG_SZ 'D:\\gpg2.exe'|none"
    "256 bytes without a NUL|set_value HKCU REG_BINARY '$binary256'|configured 256 [$(printf 'A%.0s' {1..256})]"
    "embedded NUL ends the value|set_value HKCU REG_BINARY '4142004344'|configured 2 [AB]"
)

failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name setup expected <<<"$c"
    clear_keys
    eval "$setup" || { echo "FAIL  $name: setting up the registry failed"; failed=$((failed + 1)); continue; }
    got=$("$wine" ./gpgregistry_probe.exe | tr -d '\r')
    if [[ $got == "$expected" ]]; then
        echo "PASS  $name"
    else
        echo "FAIL  $name"
        echo "      expected: $expected"
        echo "      got:      $got"
        failed=$((failed + 1))
    fi
done
echo "windows-test: ${#cases[@]} cases, $failed failed, $((SECONDS - start)) s under Wine"
((failed == 0))
