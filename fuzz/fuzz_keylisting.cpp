// SPDX-License-Identifier: LGPL-2.1-or-later
// gpg's colon listing as the action hands it over: standard output decoded as Latin-1. Any text
// yields true and a list; the keyring path comes only from a two-line header.

#include "fuzzsupport.h"

#include "keylisting.h"

#include <QList>
#include <QString>

using namespace gpgVESKPlugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw = FuzzSupport::bytes(data, size);
    const QString text = QString::fromLatin1(raw);

    QList<GpgOp::KeyEntry> keys;
    QString path = QStringLiteral("unchanged");
    FUZZ_CHECK(parseKeyListing(text, &keys, &path));

    for (const GpgOp::KeyEntry &k : keys) {
        // An entry is made only with its primary part.
        FUZZ_CHECK(!k.parts.isEmpty());
        for (const GpgOp::KeyPart &p : k.parts) {
            FUZZ_CHECK(p.type >= GpgOp::KeyPart::Rsa && p.type <= GpgOp::KeyPart::UnknownAlgorithm);
            FUZZ_CHECK((p.caps & ~0xF) == 0);
            // Fields are copied out of single records: no line feed or colon can get in.
            FUZZ_CHECK(!p.id.contains(QLatin1Char('\n')) && !p.id.contains(QLatin1Char(':')));
            FUZZ_CHECK(!p.fingerprint.contains(QLatin1Char('\n')) &&
                       !p.fingerprint.contains(QLatin1Char(':')));
        }
        for (const QString &uid : k.userIds)
            FUZZ_CHECK(!uid.contains(QChar(0)));
    }
    FUZZ_CHECK(!path.contains(QLatin1Char('\n')));
    if (!path.isEmpty())
        FUZZ_CHECK(text.startsWith(path));

    // The outputs are optional, and leaving them out changes nothing else.
    FUZZ_CHECK(parseKeyListing(text, nullptr, nullptr));
    QList<GpgOp::KeyEntry> again;
    FUZZ_CHECK(parseKeyListing(text, &again, nullptr));
    FUZZ_CHECK(again.size() == keys.size());

    QString ringPath;
    FUZZ_CHECK(parseKeyringPath(text, &ringPath));
    FUZZ_CHECK(text.startsWith(ringPath) && !ringPath.contains(QLatin1Char('\n')));
    return 0;
}
