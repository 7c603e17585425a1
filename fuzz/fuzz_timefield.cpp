// SPDX-License-Identifier: LGPL-2.1-or-later
// Time fields of listings and status lines. Never fails hard; an empty field is a null time, digits
// are seconds since the epoch in UTC.

#include "fuzzsupport.h"

#include "keylisting.h"

#include <QDateTime>
#include <QString>

using namespace gpgVESKPlugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString field = QString::fromUtf8(FuzzSupport::bytes(data, size));
    const QDateTime t = timeFromField(field);

    if (field.isEmpty()) {
        FUZZ_CHECK(t.isNull());
        return 0;
    }
    if (!field.contains(QLatin1Char('T'))) {
        // Every field without a "T" reads as a number of seconds, 0 when it is none.
        FUZZ_CHECK(t.isValid());
        bool ok = false;
        const int secs = field.toInt(&ok);
        if (ok)
            FUZZ_CHECK(t.toSecsSinceEpoch() == secs);
    }
    // Whatever came out can be used: formatting must not fail hard either.
    (void)t.toString(Qt::ISODate);
    return 0;
}
