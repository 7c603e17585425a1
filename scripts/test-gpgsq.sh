#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the tests and `vesk-pgp demo` with gpg-sq (sequoia-chameleon-gnupg, another implementation of
# gpg's command line) as "gpg": a folder first on PATH holds a gpg link to it, as a user who switched
# has. Tests that need what gpg-sq lacks skip with the reason. Meant for the Debian 13 root:
#
#   scripts/debian13.sh scripts/test-gpgsq.sh
set -euo pipefail
cd "$(dirname "$0")/.."

sq=$(command -v gpg-sq) || { echo "test-gpgsq: gpg-sq is not installed (sequoia-chameleon-gnupg)" >&2; exit 2; }
scripts/install-deps.sh
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$sq" "$bin/gpg"
export PATH=$bin:$PATH
echo "== gpg is $(command -v gpg): $(gpg --version | head -n 2 | tr '\n' ' ')"

scripts/build.sh qt6
status=0
ctest --test-dir build/qt6 --output-on-failure --no-tests=error -j "$(nproc)" || status=1
echo "== vesk-pgp demo"
build/qt6/bin/vesk-pgp demo || status=1
exit $status
