#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages needed to build, test and run the project (Debian 12 or 13; on 13
# the gpg package also brings keyboxd). softhsm2, gnupg-pkcs11-scd, opensc and openssl make the
# software smart card the card tests use.
# Does nothing when everything is already there.
#
#   scripts/install-deps.sh [--extra] [--format] [--windows] [--print]
#
# --extra    also what the hardening jobs use (clang's sanitizer and fuzzer runtimes)
# --format   clang-format, for scripts/check-format.sh
# --windows  the MinGW-w64 cross compiler and Wine, for scripts/windows-test.sh
# --print    names the packages instead of installing them
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config git gnupg gpg-agent gpgconf procps
          qt6-base-dev qtbase5-dev libsodium-dev libbenchmark-dev
          softhsm2 gnupg-pkcs11-scd opensc openssl)
print=0
for arg in "$@"; do
    case $arg in
        --extra) packages+=(clang libclang-rt-14-dev) ;;
        --format) packages+=(clang-format) ;;
        --windows) packages+=(g++-mingw-w64-x86-64-posix wine64) ;;
        --print) print=1 ;;
        *) echo "install-deps: unknown option '$arg'" >&2; exit 2 ;;
    esac
done

if ((print)); then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) != 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
