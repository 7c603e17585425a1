#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The example programs as a program of one's own meets them: installs a build into a private
# prefix, builds examples/ against it with find_package(Vesk), and runs each example in a throwaway
# GnuPG home with freshly made keys. Also checks that every C++ and CMake block of docs/api.md is
# taken word for word from the examples, so that the page shows code that compiles.
# Usage: scripts/examples.sh [qt6|qt5]...   (builds build/<flavour> first; default qt6)
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# > 1)); then
    for f in "$@"; do "$0" "$f"; done
    exit 0
fi
flavour=${1:-qt6}
case $flavour in qt6|qt5) ;; *) echo "examples.sh: flavour qt6 or qt5" >&2; exit 2 ;; esac

# Blocks of docs/api.md: each must appear, line by line with indentation ignored, in one example
# file of its language.
check_docs() {
    awk '
        function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
        FNR == 1 { file = FILENAME; lang = (file ~ /\.cpp$/) ? "cpp" : "cmake"; text[lang] = text[lang] "\n" }
        file != "docs/api.md" { text[lang] = text[lang] trim($0) "\n"; next }
        /^```(cpp|cmake)$/ { inblock = 1; lang = substr($0, 4); block = ""; start = FNR; next }
        /^```/ && inblock {
            inblock = 0; blocks++
            # One example file per language would be stricter; every line joined per language is
            # enough to catch a block that was edited on the page only.
            if (index(text[lang], block) == 0) {
                printf "docs/api.md:%d: this %s block is not taken from examples/\n", start, lang
                bad = 1
            }
            next
        }
        inblock { block = (block == "" ? "\n" : block) trim($0) "\n" }
        END {
            if (blocks == 0) { print "docs/api.md: no code blocks found"; bad = 1 }
            exit bad
        }
    ' examples/*.cpp examples/CMakeLists.txt docs/api.md
}
check_docs

scripts/build.sh "$flavour"

work=$(mktemp -d /tmp/vesk-examples.XXXXXX)
home=$work/home
watch_pid=
cleanup() {
    [[ -n $watch_pid ]] && kill "$watch_pid" 2>/dev/null || true
    gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true
    gpgconf --homedir "$work/others" --kill all >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake --install "build/$flavour" --prefix "$work/prefix" >/dev/null
cmake -S examples -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null

# A home of its own: the agent asks us (not a pinentry) and remembers no passphrase.
mkdir -m 700 "$home"
echo 'pinentry-mode loopback' >"$home/gpg.conf"
printf 'allow-loopback-pinentry\ndefault-cache-ttl 0\nmax-cache-ttl 0\n' >"$home/gpg-agent.conf"
export GNUPGHOME=$home
gpg_quiet() { gpg --batch "$@" >/dev/null 2>&1; }
gpg_quiet --passphrase '' --quick-gen-key 'Example Peer <peer@example.org>' future-default default never
gpg_quiet --passphrase 'example passphrase' --quick-gen-key 'Example Signer <signer@example.org>' \
    future-default default never

# Keys of people the home knows only by their public keys, from a home of their own: a friend
# whose public key is in the keyring, and a stranger who signed a message.
others=$work/others
mkdir -m 700 "$others"
gpg_quiet --homedir "$others" --pinentry-mode loopback --passphrase '' --quick-gen-key 'Example Friend <friend@example.org>' \
    future-default default never
gpg_quiet --homedir "$others" --pinentry-mode loopback --passphrase '' --quick-gen-key 'Example Stranger <stranger@example.org>' \
    future-default default never
gpg --homedir "$others" --export friend@example.org | gpg_quiet --import
# Certified here (with the peer's key, the home's first), as a user who checked the friend's key does.
gpg_quiet -u peer@example.org --quick-lsign-key "$(gpg --with-colons --list-keys friend@example.org |
    awk -F: '$1 == "fpr" { print $10; exit }')"
echo 'Signed by a stranger.' | gpg --homedir "$others" --batch -u stranger@example.org -s >"$work/stranger.gpg"
gpgconf --homedir "$others" --kill gpg-agent >/dev/null 2>&1 || true

expect() { # expect FILE TEXT: the example said TEXT
    grep -qF -- "$2" "$1" || { echo "examples.sh: expected '$2' in the output:" >&2; cat "$1" >&2; exit 1; }
}

for program in roundtrip roundtrip_contexts; do
    echo "== $program peer@example.org"
    "$work/build/$program" peer@example.org | tee "$work/out"
    expect "$work/out" "decrypted: the same text"
    expect "$work/out" ": good signature"
done

# A file larger than what the library keeps in memory, through the streaming calls and back; a
# decryption that fails leaves no output file.
echo "== stream encrypt, decrypt"
head -c 3000000 /dev/urandom >"$work/plain"
"$work/build/stream" encrypt "$work/plain" "$work/cipher" peer@example.org | tee "$work/out"
expect "$work/out" "encrypted: "
"$work/build/stream" decrypt "$work/cipher" "$work/back" | tee "$work/out"
expect "$work/out" "decrypted: 3000000 bytes written"
cmp "$work/plain" "$work/back"
if "$work/build/stream" decrypt "$work/plain" "$work/none" >"$work/out" 2>&1 || [[ -e $work/none ]]; then
    echo "examples.sh: stream decrypted what is not a message, or left a file" >&2
    cat "$work/out" >&2
    exit 1
fi
if "$work/build/stream" decrypt "$work/cipher" "$work/back" >"$work/out" 2>&1; then
    echo "examples.sh: stream replaced an existing file" >&2
    exit 1
fi

# To two people, one of whom holds the secret key here, behind a passphrase: the wrong one fails,
# the right one decrypts.
echo "== recipients friend@example.org signer@example.org"
VESK_EXAMPLE_PASSPHRASE='example passphrase' "$work/build/recipients" "$work/plain" friend@example.org \
    signer@example.org | tee "$work/out"
expect "$work/out" "encrypted: ok"
expect "$work/out" "first try: wrong passphrase, for 2 recipients"
expect "$work/out" "second try: the same text, for 2 recipients"

# Each mode good, a changed text bad, a stranger's signature by a key the keyring lacks.
echo "== signatures peer@example.org"
"$work/build/signatures" peer@example.org "$work/stranger.gpg" | tee "$work/out"
for mode in inline clear-signed detached; do expect "$work/out" "$mode: good signature"; done
for what in "clear-signed, text changed" "detached, text changed"; do
    expect "$work/out" "$what: bad signature"
done
expect "$work/out" "a stranger's: signature by a key that is not in the keyring"

# Without an event handler the protected key cannot be used, and the program is told why.
echo "== roundtrip signer@example.org (no event handler)"
if "$work/build/roundtrip" signer@example.org >"$work/out" 2>&1; then
    echo "examples.sh: roundtrip succeeded without a passphrase" >&2
    exit 1
fi
cat "$work/out"
expect "$work/out" "the passphrase request was declined: no event handler is registered"

# The watcher signs with the protected key, then waits for a keyring change, which we make.
echo "== watch signer@example.org"
VESK_EXAMPLE_PASSPHRASE='example passphrase' "$work/build/watch" signer@example.org >"$work/out" 2>&1 &
watch_pid=$!
for _ in $(seq 300); do
    grep -q 'watching the keyrings' "$work/out" && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
done
expect "$work/out" "watching the keyrings"
gpg_quiet --passphrase '' --quick-gen-key 'Example Late <late@example.org>' future-default default never
for _ in $(seq 300); do
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$watch_pid" 2>/dev/null; then
    echo "examples.sh: watch did not see the keyring change" >&2
    cat "$work/out" >&2
    exit 1
fi
wait "$watch_pid" && rc=0 || rc=$?
watch_pid=
cat "$work/out"
[[ $rc == 0 ]] || { echo "examples.sh: watch exited with $rc" >&2; exit 1; }
expect "$work/out" "passphrase asked for key"
expect "$work/out" ": good signature"
expect "$work/out" "the keyrings changed: 4 keys"
echo "examples.sh: all examples ran"
