#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command (by default the test command, scripts/test.sh) in a clean Debian 13 (trixie) root,
# on a copy of the committed tree (HEAD), to try the project with trixie's gpg 2.4 and Qt 6.8.
#
#   scripts/debian13.sh [COMMAND...]     for example: scripts/debian13.sh scripts/test.sh qt6
#
# Needs root (chroot, mounts) and network access to a Debian mirror the first time. The root is made
# with mmdebstrap (installed with apt-get when missing) from the packages scripts/install-deps.sh
# names and sequoia-chameleon-gnupg, so the test command finds everything installed, and is kept as a tar file in the cache
# folder; a run unpacks it into a temporary folder that is removed afterwards. The command runs in
# its own mount and PID namespaces: nothing it mounts or starts (gpg-agent, keyboxd) outlives it.
#
# Environment:
#   DEBIAN13_CACHE=/var/cache/vesk-ci     where the root's tar file is kept
#   DEBIAN13_MIRROR=http://deb.debian.org/debian
#   DEBIAN13_MAX_AGE_DAYS=14              a cached root older than this is made again
#   DEBIAN13_REBUILD=1                    make the root again now
#   DEBIAN13_TIMEOUT=3600                 time limit for the command, in seconds
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD

suite=trixie
cache=${DEBIAN13_CACHE:-/var/cache/vesk-ci}
mirror=${DEBIAN13_MIRROR:-http://deb.debian.org/debian}
max_age=${DEBIAN13_MAX_AGE_DAYS:-14}
limit=${DEBIAN13_TIMEOUT:-3600}
((${#})) || set -- scripts/test.sh

say() { printf 'debian13: %s\n' "$*" >&2; }
die() {
    say "error: $*"
    exit 2
}
elapsed() { echo $((SECONDS - $1)); }

((EUID == 0)) || die "must run as root (chroot and mounts)"
git -C "$project" rev-parse --verify -q HEAD >/dev/null || die "$project is not a git checkout with a commit"

# sequoia-chameleon-gnupg (gpg-sq, another gpg that users put on PATH as gpg) is only in trixie.
mapfile -t packages < <({ scripts/install-deps.sh --print; echo sequoia-chameleon-gnupg; } | sort -u)
((${#packages[@]})) || die "scripts/install-deps.sh --print named no packages"
# The recipe's version is part of the key, so a change here makes a new root.
key=$(printf '%s\n' "$suite" "$mirror" recipe-1 "${packages[@]}" | sha256sum | cut -c1-12)
tarball=$cache/$suite-$key.tar

mkdir -p "$cache"
exec 8>"$cache/.lock"
flock 8
if [[ -s $tarball && -z ${DEBIAN13_REBUILD:-} ]] && [[ -z $(find "$tarball" -mtime +"$max_age") ]]; then
    say "using the cached root $tarball"
else
    if ! command -v mmdebstrap >/dev/null; then
        say "installing mmdebstrap"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >&2
        apt-get install -y -q --no-install-recommends mmdebstrap >&2
    fi
    say "making the $suite root ($(printf '%s ' "${packages[@]}"))"
    start=$SECONDS
    rm -f "$cache/$suite"-*.tar "$tarball.part"
    mmdebstrap --quiet --format=tar --variant=apt --aptopt='APT::Install-Recommends "false"' \
        --include="$(
            IFS=,
            echo "${packages[*]}"
        )" \
        "$suite" "$tarball.part" "deb $mirror $suite main" >&2 || die "mmdebstrap failed"
    mv "$tarball.part" "$tarball"
    say "root made in $(elapsed "$start") s: $tarball ($(du -h "$tarball" | cut -f1))"
fi
exec 8>&-

run=$(mktemp -d /tmp/vesk-debian13.XXXXXX)
cleanup() {
    # The namespaces are gone with the command, and with them every mount inside the root;
    # --one-file-system keeps rm out of anything that could still be mounted there.
    rm -rf --one-file-system "$run"
}
trap cleanup EXIT
start=$SECONDS
tar --numeric-owner -xpf "$tarball" -C "$run"
mkdir -p "$run/root/project"
git -C "$project" archive --format=tar HEAD | tar -x -C "$run/root/project"
[[ -z $(git -C "$project" status --porcelain --untracked-files=no) ]] ||
    say "note: uncommitted changes are not part of this run (it uses HEAD)"
say "root ready in $(elapsed "$start") s; running: $*"

start=$SECONDS
status=0
# PID 1 of the new namespace is the shell below: when it ends, the kernel ends everything left in
# the namespace, such as the gpg-agent a test started.
timeout -k 30 "$limit" unshare --mount --pid --fork --kill-child --propagation private -- /bin/bash -c '
    set -e
    r=$1
    shift
    mount -t proc proc "$r/proc"
    mount --bind /dev "$r/dev"
    mount --bind /dev/pts "$r/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/tmp"
    chroot "$r" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root/project && exec \"\$@\"" bash "$@" </dev/null
' bash "$run" "$@" || status=$?
say "command ended with status $status after $(elapsed "$start") s"
exit $status
