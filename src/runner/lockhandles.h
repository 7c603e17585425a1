// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_LOCKHANDLES_H
#define GPGVESKPLUGIN_LOCKHANDLES_H

#include <QString>
#include <QStringList>

namespace gpgVESKPlugin {

// gpg marks every file it may lock (its keyring, its trust database) with a handle file of its own
// beside it, ".#lk0x<address>.<node name>.<pid>", which holds its pid and node name and is removed
// at a normal exit. A gpg ended by a signal cannot remove them: each such run would leave one in the
// home for good, and a lock it held at that moment (a link to the handle) until the next gpg finds
// it stale.

// The home of a gpg run with these arguments: the value of its "--homedir", else GNUPGHOME, else
// ~/.gnupg.
QString gnupgHomeOf(const QStringList &arguments);

// Removes from dir the handle files of the gpg with this pid on this machine, which must have ended
// and been reaped, and the locks that are links to them. Only regular files whose name and
// contents both name that pid and this machine are touched. Returns the number of files removed.
int removeLockHandles(const QString &dir, qint64 pid);

} // namespace gpgVESKPlugin

#endif
