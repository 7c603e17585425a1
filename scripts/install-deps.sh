#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the project (Debian 12).
# Does nothing when everything is already there. Usage: scripts/install-deps.sh [--extra]
# --extra also installs what the hardening jobs use (clang's sanitizer and fuzzer runtimes).
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config git gnupg gpg-agent gpgconf procps
          qt6-base-dev qtbase5-dev libsodium-dev libbenchmark-dev)
if [[ ${1:-} == --extra ]]; then
    packages+=(clang libclang-rt-14-dev)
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
