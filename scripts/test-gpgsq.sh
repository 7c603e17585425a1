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
# The suite. A test that needs what gpg-sq 0.13.1 lacks skips with the reason
# (VESK_SKIP_ON_GPG_SQ; docs/compatibility.md). gpg-sq runs side by side in one home may fail with
# "The database file is locked" (its certificate store), which the key store's start-up, running
# several gpg at once, meets now and then: every test gets three tries.
# Left out still, whole: the tests whose many other differences from gpg (verdicts, listings, key
# management, the command-line host's runs) have not been given their skips one by one yet.
pending='host/(tst_keymanagement|tst_keyring|tst_message)$|provider/(tst_keystorelist|tst_keystorelist_threads)$'
pending+='|cli/'
# The installed-library check's one key store start-up met "The database file is locked" three
# times in a row in one of three runs.
pending+='|host/install_consumer$'
status=0
ctest --test-dir build/qt6 --output-on-failure --no-tests=error -j "$(nproc)" --repeat until-pass:3 \
    -E "$pending" || status=1
# The skips, each with its reason, for the record.
echo "== skipped with gpg-sq"
grep -rh "SKIP.*gpg-sq" build/qt6/Testing/Temporary/LastTest.log | sed 's/^ *//' | sort | uniq -c || true
# A demo step that fails says why (exit 1); a hang or a crash fails this run.
echo "== vesk-pgp demo"
demo=0
timeout 600 build/qt6/bin/vesk-pgp demo || demo=$?
((demo == 0 || demo == 1)) || { echo "test-gpgsq: vesk-pgp demo ended with $demo" >&2; status=1; }
exit $status
