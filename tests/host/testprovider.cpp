// SPDX-License-Identifier: LGPL-2.1-or-later
// A minimal provider plug-in for the loader test.
#include <vesk/properties.h>
#include <vesk/provider.h>

#include <QObject>

// Builds a plug-in whose root object hands out a provider that does nothing but report fixed
// values and, in init(), set a property by which a test can tell that it was initialised.
class TestProvider : public VESK::Provider
{
public:
    void init() override { VESK::setProperty(QStringLiteral("test-provider-initialised"), true); }
    int veskVersion() const override { return 0x020000; }
    QString name() const override { return QStringLiteral("test-provider"); }
    QStringList features() const override { return QStringList{QStringLiteral("nothing")}; }
    Context *createContext(const QString &) override { return nullptr; }
};

class TestProviderPlugin : public QObject, public VESKPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VESKPlugin_iid)
    Q_INTERFACES(VESKPlugin)
public:
    // No pointer is kept here, so the caller has to take ownership.
    VESK::Provider *createProvider() override { return new TestProvider; }
};

#include "testprovider.moc"
