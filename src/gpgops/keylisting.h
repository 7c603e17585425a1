// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_KEYLISTING_H
#define GPGVESKPLUGIN_KEYLISTING_H

#include "gpgop.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace gpgVESKPlugin {

// Reads gpg's colon key listing (with an optional two-line keyring header). Never fails: malformed
// records are skipped. Outputs whose pointer is null are not written.
bool parseKeyListing(const QString &text, QList<GpgOp::KeyEntry> *keys, QString *keyringFile);
// Reads a colon key listing piece by piece as gpg writes it: the lines that are complete are parsed
// as they come, so that little is left to do when gpg ends. Gives what parseKeyListing gives for
// all the pieces together, up to their first NUL byte (nothing after it is read).
class KeyListingReader
{
public:
    void add(const QByteArray &bytes);
    // Parses what is left (a last line without a line feed) and hands out the listing; the reader
    // is empty afterwards.
    void finish(QList<GpgOp::KeyEntry> *keys, QString *keyringFile);
    void clear();

private:
    void parseLines(const QString &text);

    QByteArray m_partial; // the start of a line whose line feed has not come
    bool m_atNul = false;
    // The first line waits for the second: together they may be a keyring header.
    enum Header { HeaderFirstLine, HeaderSecondLine, HeaderDone } m_header = HeaderFirstLine;
    QString m_firstLine;
    QString m_keyringFile;
    QList<GpgOp::KeyEntry> m_keys;
};
// The first line of gpg's human-readable listing: the keyring path.
bool parseKeyringPath(const QString &text, QString *keyringFile);
// A time field of a listing or status line: 64-bit seconds since the epoch in UTC (1970-01-01 when
// not a number), ISO 8601 when it holds a "T", a null date when empty.
QDateTime timeFromField(const QString &field);
// Decodes gpg's backslash escapes in user ids: "\xHH", "\n", "\r", "\f", "\v", "\b", "\0" and
// a doubled backslash. Any other backslash is kept as written.
QByteArray unescapeField(const QByteArray &field);

} // namespace gpgVESKPlugin

#endif
