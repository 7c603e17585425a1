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

scripts/build.sh qt6 -DBUILD_BENCHMARKS=OFF
# The tests that gpg-sq 0.13.1 can serve. The others wait for what it lacks (docs/compatibility.md):
# a passphrase or PIN asked on the command channel (every test that signs or decrypts with the
# fixture's protected keys, and the card test, which skips), --delete-keys, gpg 2.2's listing
# header and --version line that the fixture checks and the key store's start-up compare with, and
# gpg-connect-agent's KEYINFO through gpg-sq's agent. gpg-sq runs side by side in one home may fail
# with "The database file is locked" (its certificate store), which the key store's start-up,
# running several gpg at once, meets now and then: the tests that start a key store get three tries.
served='host/|runner/tst_lockhandles|gpgops/(tst_eolconverter|tst_gpgaction_|tst_gpgop_sync|tst_records|tst_faults$)'
served+='|provider/(tst_gpglocation|tst_keystoreentry|tst_plugin|plugin_exports'
served+='|tst_keystorelist_reloads|tst_ringwatch|tst_card)'
# The key management, key transfer and streaming tests sign, decrypt, export and delete with the
# fixture's protected keys.
excluded='host/(tst_message|tst_messagestream|tst_keyring|tst_keymanagement|tst_keytransfer|tst_testsupport'
excluded+='|install_consumer)$'
status=0
ctest --test-dir build/qt6 --output-on-failure --no-tests=error -j "$(nproc)" --repeat until-pass:3 \
    -R "$served" -E "$excluded" || status=1
# The demo's steps with protected keys and the delete fail with gpg-sq (exit 1, each step saying
# why); a hang or a crash fails this run.
echo "== vesk-pgp demo"
demo=0
timeout 600 build/qt6/bin/vesk-pgp demo || demo=$?
((demo == 0 || demo == 1)) || { echo "test-gpgsq: vesk-pgp demo ended with $demo" >&2; status=1; }
exit $status
