// SPDX-License-Identifier: LGPL-2.1-or-later
// What the files of GpgAction share; not installed.
#ifndef GPGVESKPLUGIN_GPGACTION_P_H
#define GPGVESKPLUGIN_GPGACTION_P_H

#include "gpgaction.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace gpgVESKPlugin {

// Whether data under this rule is converted, the request's armour given.
bool converts(GpgAction::Conversion c, bool armoured);

// The options every run shares, then the type's own arguments.
QStringList commandLine(const GpgAction::Request &request, const GpgAction::TypeTraits &traits);

// gpg's error codes, in the low 16 bits of FAILURE / ERROR numbers, for a wrong passphrase, a
// prompt the user cancelled and a passphrase not given: about the user's answer, not the message.
constexpr unsigned badPassphraseCode = 11;
// GPG_ERR_GENERAL: gpg-sq's code for a signing run whose key it could not unlock ("FAILURE sign 1",
// for a wrong passphrase as for none).
constexpr unsigned generalErrorCode = 1;
constexpr unsigned cancelledCode = 99;
constexpr unsigned noPassphraseCode = 177;
// ... and for a card that is not there, and a card daemon that is not.
constexpr unsigned cardNotPresentCode = 112;
constexpr unsigned noCardDaemonCode = 119;
// ... and for an agent gpg could not reach or start (a read-only home: "ERROR get_passphrase 77"
// when a symmetric message asks for its passphrase).
constexpr unsigned noAgentCode = 77;

// The fields of a status line.
inline QStringList splitPieces(const QString &s)
{
    return s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Text in a status line: gpg writes control characters, '%' and, in some fields, spaces as %XX.
inline QByteArray percentDecodedBytes(const QString &text)
{
    return QByteArray::fromPercentEncoding(text.toUtf8());
}

inline QString percentDecoded(const QString &text)
{
    return QString::fromUtf8(percentDecodedBytes(text));
}

// An OpenPGP algorithm number or a signature class (hex); 0 / -1 when the field is not one.
inline int numberField(const QStringList &pieces, int n, int base = 10, int none = 0)
{
    bool ok = false;
    const int v = pieces.value(n).toInt(&ok, base);
    return ok ? v : none;
}

// A fingerprint field; gpg writes "-" where it has none.
inline QString fingerprintField(const QStringList &pieces, int n)
{
    const QString f = pieces.value(n);
    return f == QLatin1String("-") ? QString() : f;
}

} // namespace gpgVESKPlugin

#endif
