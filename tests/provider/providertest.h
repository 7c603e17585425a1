#ifndef VESK_PROVIDERTEST_H
#define VESK_PROVIDERTEST_H

// Small pieces the provider tests share.

#include <vesk/provider.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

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

// While it exists, PATH names only an empty folder, so "gpg" cannot be found.
class NoGpgOnPath
{
public:
    NoGpgOnPath()
        : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", QFile::encodeName(m_empty.path()));
    }
    ~NoGpgOnPath() { qputenv("PATH", m_old); }

private:
    QTemporaryDir m_empty;
    QByteArray m_old;
};

inline QString L(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace ProviderTest

#endif
