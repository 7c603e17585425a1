// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/properties.h"

#include <QMutex>
#include <QMutexLocker>
#include <QVariantMap>

#include <atomic>

namespace VESK {

namespace {

// Keeps one process-wide table of named values behind a mutex, and a version override in a
// separate atomic, so reading the version never waits for the table.
constexpr int hostVersion = 0x020300;

struct PropertyStore
{
    QMutex mutex;
    QVariantMap values;
};

PropertyStore &store()
{
    // Built on first use, so static initialisers elsewhere can already call in.
    static PropertyStore s;
    return s;
}

std::atomic<int> reportedVersion{0};

} // namespace

void setProperty(const QString &name, const QVariant &value)
{
    PropertyStore &s = store();
    QMutexLocker locker(&s.mutex);
    s.values.insert(name, value);
}

QVariant getProperty(const QString &name)
{
    PropertyStore &s = store();
    QMutexLocker locker(&s.mutex);
    return s.values.value(name);
}

int veskVersion()
{
    const int v = reportedVersion.load();
    // Zero means no override: storing 0 brings hostVersion back.
    return v ? v : hostVersion;
}

void setReportedVeskVersion(int version)
{
    reportedVersion.store(version);
}

} // namespace VESK
