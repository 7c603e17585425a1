// SPDX-License-Identifier: LGPL-2.1-or-later
#include "diagnostics_p.h"

#include <QStringList>

namespace VESK {
namespace Diagnostics {

namespace {

// Reduces gpg's diagnostic text to one short line for the user. summary() tries its sources in a
// fixed order: a failed start, gpg's last error on standard error, the outcome of the GpgAction, a
// text of a single line, and finally the caller's fallback. Text taken from the diagnostics goes
// through printable(), which masks control characters and limits the length.
constexpr int MaxLineLength = 200;

QString printable(QString s)
{
    for (QChar &c : s) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            c = QLatin1Char('?');
    }
    // The dots count towards the limit: 250 characters become 197 plus 3, which is 200.
    if (s.size() > MaxLineLength)
        s = s.left(MaxLineLength - 3) + QStringLiteral("...");
    return s;
}

// The last gpg message on standard error that is not a warning or a note; gpg names the actual
// failure last ("decryption failed: No secret key").
QString lastGpgError(const QString &text)
{
    const QString open = QStringLiteral("stderr: [");
    const int start = text.lastIndexOf(open);
    if (start < 0)
        return QString();
    QString rest = text.mid(start + open.size());
    // A message may contain a bracket itself, so the block ends at one followed by the next log
    // line. If no log line follows, the last bracket is taken.
    int end = rest.indexOf(QLatin1String("]\nGpgAction "));
    if (end < 0)
        end = rest.lastIndexOf(QLatin1Char(']'));
    if (end >= 0)
        rest.truncate(end);
    const QStringList lines = rest.split(QLatin1Char('\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        QString line = lines.at(i).trimmed();
        if (!line.startsWith(QLatin1String("gpg: ")))
            continue;
        line = line.mid(5);
        if (line.startsWith(QLatin1String("WARNING")) || line.startsWith(QLatin1String("Note:")) ||
            line.startsWith(QLatin1String("NOTE:")))
            continue;
        return line;
    }
    return QString();
}

} // namespace

QString summary(const QString &diagnosticText, const QString &fallback)
{
    const QString gpgError = lastGpgError(diagnosticText);
    if (!gpgError.isEmpty())
        return printable(gpgError);
    const QString outcome = QStringLiteral("GpgAction error: ");
    const int at = diagnosticText.lastIndexOf(outcome);
    if (at >= 0) {
        const int from = at + outcome.size();
        const int eol = diagnosticText.indexOf(QLatin1Char('\n'), from);
        return printable(
            QStringLiteral("gpg failed (%1)").arg(diagnosticText.mid(from, eol < 0 ? -1 : eol - from)));
    }
    // A line the provider wrote itself, such as a declined prompt.
    const QString trimmed = diagnosticText.trimmed();
    if (!trimmed.isEmpty() && !trimmed.contains(QLatin1Char('\n')))
        return printable(trimmed);
    return fallback;
}

} // namespace Diagnostics
} // namespace VESK
