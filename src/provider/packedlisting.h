// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_PACKEDLISTING_H
#define GPGVESKPLUGIN_PACKEDLISTING_H

#include "gpgop.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

namespace gpgVESKPlugin {

// One key listing held for the life of a key store snapshot, packed: every key is a run of bytes in
// one buffer (its parts' ids, fingerprints and keygrips, times, capabilities, user ids), found by its
// offset, and the id indexes map the 64-bit value of a key id to the key's position. A listing of
// KeyEntry objects costs a dozen allocations per key (every string, every list); this costs one
// offset and two index slots. Keys are decoded on demand, as a lookup or an entry needs them.
// Immutable once made; reading it from several threads at once is safe.
class PackedListing
{
public:
    PackedListing() = default;
    explicit PackedListing(const QList<GpgOp::KeyEntry> &keys);

    int size() const { return int(m_offsets.size()); }
    GpgOp::KeyEntry at(int index) const;
    QList<GpgOp::KeyEntry> keys() const;
    // The primary part's id and fingerprint, without decoding the rest.
    QString primaryId(int index) const;
    QString primaryFingerprint(int index) const;
    // The first key in listing order whose primary part, or any part, has this id; -1 when none.
    int indexOfPrimaryId(const QString &id) const;
    int indexOfAnyId(const QString &id) const;

private:
    // An id as gpg writes it, 16 upper-case hex digits, is its own value; any other id (none that
    // gpg writes) goes into the string index beside it.
    struct Index
    {
        QHash<quint64, int> byValue;
        QHash<QString, int> byString;
        void insertFirst(const QString &id, int index);
        int find(const QString &id) const;
    };

    QByteArray m_data;
    QList<qsizetype> m_offsets;
    Index m_byPrimaryId;
    Index m_byAnyId;
};

// Hands the heap's free pages back to the system (glibc; nothing elsewhere). Parsing a listing and
// dropping the parsed objects for the packed ones frees many small blocks at once, which the heap
// would otherwise keep resident for the life of the process.
void returnFreedMemory();

} // namespace gpgVESKPlugin

#endif
