#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes a software smart card in one folder: a SoftHSM token holding two RSA keys with certificates,
# a GnuPG home whose agent reaches the token through gnupg-pkcs11-scd, and an OpenPGP key in that
# home whose primary key (sign) and subkey (encrypt) live on the token. Nothing outside the folder
# is used or written: the token's configuration, its files and the card daemon's socket folder are
# all below it.
#
#   make-softcard.sh DIR PIN
#
# Prints the variables a caller needs, one "NAME=VALUE" a line: SOFTHSM2_CONF, GNUPGHOME,
# GNUPG_PKCS11_SOCKETDIR (export all three for every gpg run that may start the agent), FPR (the
# OpenPGP key's fingerprint) and SCD_PID (the card daemon, which gpgconf --kill scdaemon does not
# stop). Exit 77 when the packages are missing, 1 on any other failure.
set -euo pipefail
dir=$1
pin=$2
module=/usr/lib/softhsm/libsofthsm2.so
for tool in softhsm2-util pkcs11-tool openssl gpg gpg-connect-agent /usr/bin/gnupg-pkcs11-scd; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 77; }
done
[[ -e $module ]] || { echo "missing: $module" >&2; exit 77; }

umask 077
mkdir -p "$dir/tokens" "$dir/home" "$dir/sock" "$dir/keys"
cat >"$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF=$dir/softhsm2.conf GNUPGHOME=$dir/home GNUPG_PKCS11_SOCKETDIR=$dir/sock

softhsm2-util --init-token --free --label T --so-pin 12345678 --pin "$pin" >/dev/null
for n in 1 2; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/keys/k$n.pem" -out "$dir/keys/c$n.pem" \
        -subj "/CN=card key $n" -days 3650 2>/dev/null
    openssl x509 -in "$dir/keys/c$n.pem" -outform DER -out "$dir/keys/c$n.der"
    softhsm2-util --import "$dir/keys/k$n.pem" --token T --label "key$n" --id "0$n" --pin "$pin" >/dev/null
    pkcs11-tool --module "$module" --token-label T --login --pin "$pin" --write-object "$dir/keys/c$n.der" \
        --type cert --id "0$n" >/dev/null 2>&1
done
rm -rf "$dir/keys"

cat >"$dir/home/gpg-agent.conf" <<CONF
scdaemon-program /usr/bin/gnupg-pkcs11-scd
allow-loopback-pinentry
default-cache-ttl 0
max-cache-ttl 0
CONF
# Never "verbose" here: the card daemon would log the PIN.
cat >"$dir/home/gnupg-pkcs11-scd.conf" <<CONF
providers p1
provider-p1-library $module
pin-cache 0
CONF
printf 'pinentry-mode loopback\n' >"$dir/home/gpg.conf"

gpg --batch --card-status >/dev/null 2>&1 || true
learn=$(gpg-connect-agent 'SCD LEARN --force' /bye)
grip() { awk -v want="$1" '$2 == "KEYPAIRINFO" && $4 ~ want"$" { print $3 }' <<<"$learn"; }
grip1=$(grip /01)
grip2=$(grip /02)
[[ -n $grip1 && -n $grip2 ]] || { echo "the card daemon offered no keys: $learn" >&2; exit 1; }

gpg --batch --pinentry-mode loopback --passphrase "$pin" --gen-key 2>/dev/null <<PARAMS
Key-Type: RSA
Key-Grip: $grip1
Key-Usage: sign,cert
Subkey-Type: RSA
Subkey-Grip: $grip2
Subkey-Usage: encrypt
Name-Real: Card Holder
Name-Email: card@example.net
Expire-Date: 0
%commit
PARAMS
fpr=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
[[ -n $fpr ]] || { echo "no key was made on the card" >&2; exit 1; }
scd=$(gpg-connect-agent 'SCD GETINFO pid' /bye | awk '$1 == "D" { print $2 }')
printf 'SOFTHSM2_CONF=%s\nGNUPGHOME=%s\nGNUPG_PKCS11_SOCKETDIR=%s\nFPR=%s\nSCD_PID=%s\n' \
    "$SOFTHSM2_CONF" "$GNUPGHOME" "$GNUPG_PKCS11_SOCKETDIR" "$fpr" "$scd"
