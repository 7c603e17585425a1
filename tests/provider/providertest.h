// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PROVIDERTEST_H
#define VESK_PROVIDERTEST_H

// Small pieces the provider tests share.

#include <vesk/contexts.h>
#include <vesk/provider.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QString>

namespace ProviderTest {

// A provider to construct contexts with; it makes nothing itself.
class NullProvider : public VESK::Provider
{
public:
    int veskVersion() const override { return 0x20000; }
    QString name() const override { return QStringLiteral("test"); }
    QStringList features() const override { return QStringList(); }
    Context *createContext(const QString &) override { return nullptr; }
};

// Runs a started message operation to its end: through waitForFinished() when sync, otherwise by
// letting updated() come until the context says it is finished. Returns finished().
inline bool finishMessage(VESK::MessageContext &m, bool sync, int timeoutMs = 60000)
{
    if (sync)
        return m.waitForFinished(-1) && m.finished();
    QSignalSpy updated(&m, &VESK::MessageContext::updated);
    QElapsedTimer t;
    t.start();
    while (!m.finished() && t.elapsed() < timeoutMs)
        updated.wait(200);
    return m.finished();
}

inline QString L(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace ProviderTest

#endif
