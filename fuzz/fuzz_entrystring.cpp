// SPDX-License-Identifier: LGPL-2.1-or-later
// The escaping inside serialised key store entries: the host may hand back any string. Decoding
// never grows a field, and every text survives a round trip with no colon left inside the field.

#include "fuzzsupport.h"

#include "mykeystoreentry.h"

#include <QString>
#include <QStringList>

#include <cstring>

using namespace gpgVESKPlugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw = FuzzSupport::bytes(data, size);
    // Both readings: UTF-8 as a host would store it, and raw UTF-16 units (lone surrogates included).
    QString units(raw.size() / 2, Qt::Uninitialized);
    std::memcpy(units.data(), raw.constData(), size_t(units.size()) * sizeof(QChar));
    const QString texts[] = {QString::fromUtf8(raw), units};
    for (const QString &s : texts) {
        const QString decoded = unescapeEntryString(s);
        FUZZ_CHECK(decoded.size() <= s.size());

        const QString escaped = escapeEntryString(s);
        FUZZ_CHECK(!escaped.contains(QLatin1Char(':')));
        FUZZ_CHECK(unescapeEntryString(escaped) == s);

        // A serialised entry splits into exactly its two fields, whatever the key id holds.
        const QStringList fields = serializedEntryString(s).split(QLatin1Char(':'), Qt::KeepEmptyParts);
        FUZZ_CHECK(fields.size() == 2);
        FUZZ_CHECK(unescapeEntryString(fields.at(0)) == QLatin1String(entryFormatTag));
        FUZZ_CHECK(unescapeEntryString(fields.at(1)) == s);
    }
    return 0;
}
