// SPDX-License-Identifier: LGPL-2.1-or-later
// The built plug-in as the host loads it: its entry point, plug-in object, provider and context
// factory; and the gpg location.

#include "gpglocation.h"

#include <vesk/provider.h>

#include <QtTest>

#include <QLibrary>
#include <QPluginLoader>

// Loads the built plug-in through QPluginLoader and checks it from the outside, as a host would
// meet it. initTestCase fills loader and plugin, which the later tests share; if it fails, QtTest
// runs none of them. From the plug-in object the tests go on to the provider and then to the
// contexts it creates, taking ownership of both in scoped pointers. The gpg location check calls
// linked functions directly and needs no plug-in.
class TestPlugin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void instance();
    void qtCast();
    void provider();
    void createContext_data();
    void createContext();
    void gpgLocation();

private:
    QScopedPointer<QPluginLoader> loader;
    // Not owned here: the root object belongs to the loaded library, so the test must not delete
    // it.
    QObject *plugin = nullptr;
};

void TestPlugin::initTestCase()
{
    loader.reset(new QPluginLoader(QFile::decodeName(VESK_GNUPG_PLUGIN)));
    plugin = loader->instance();
    QVERIFY2(plugin, qPrintable(loader->errorString()));
    QCOMPARE(loader->metaData().value(QStringLiteral("IID")).toString(), QStringLiteral(VESKPlugin_iid));
}

void TestPlugin::instance()
{
    typedef QObject *(*InstanceFunction)();
    QLibrary library(loader->fileName());
    // Calls the exported entry point without QPluginLoader, to show that both routes lead to one
    // shared object instead of creating a second.
    const InstanceFunction entry = reinterpret_cast<InstanceFunction>(library.resolve("qt_plugin_instance"));
    QVERIFY(entry);
    QCOMPARE(entry(), plugin);
    QCOMPARE(entry(), plugin);
    QCOMPARE(QPluginLoader(loader->fileName()).instance(), plugin);
    QCOMPARE(plugin->parent(), static_cast<QObject *>(nullptr));
    QCOMPARE(plugin->metaObject()->className(), "gnupgPlugin");
}

void TestPlugin::qtCast()
{
    VESKPlugin *iface = qobject_cast<VESKPlugin *>(plugin);
    QVERIFY(iface);
    QCOMPARE(plugin->qt_metacast("gnupgPlugin"), static_cast<void *>(plugin));
    // The interface may sit at another address than the QObject in the same object, so the
    // interface names are compared with iface and the class names with plugin.
    QCOMPARE(plugin->qt_metacast("VESKPlugin"), static_cast<void *>(iface));
    QCOMPARE(plugin->qt_metacast(VESKPlugin_iid), static_cast<void *>(iface));
    QCOMPARE(plugin->qt_metacast("QObject"), static_cast<void *>(plugin));
    QCOMPARE(plugin->qt_metacast(nullptr), static_cast<void *>(nullptr));
    QCOMPARE(plugin->qt_metacast("Nothing"), static_cast<void *>(nullptr));
}

void TestPlugin::provider()
{
    VESKPlugin *iface = qobject_cast<VESKPlugin *>(plugin);
    QScopedPointer<VESK::Provider> a(iface->createProvider());
    QScopedPointer<VESK::Provider> b(iface->createProvider());
    QVERIFY(a && b);
    QVERIFY(a.data() != b.data());

    a->init();
    QCOMPARE(a->name(), QStringLiteral("vesk-gnupg"));
    QCOMPARE(a->veskVersion(), 0x20000);
    QCOMPARE(a->version(), 0);
    // List comparison is ordered, so a provider that returns the same features in another order
    // fails here.
    QCOMPARE(a->features(), QStringList() << QStringLiteral("pgpkey") << QStringLiteral("openpgp")
                                          << QStringLiteral("keystorelist"));
    QVERIFY(a->defaultConfig().isEmpty());
}

void TestPlugin::createContext_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("className"); // empty: none

    QTest::newRow("pgpkey") << QStringLiteral("pgpkey") << QByteArray("gpgVESKPlugin::MyPGPKeyContext");
    QTest::newRow("keystorelist") << QStringLiteral("keystorelist")
                                  << QByteArray("gpgVESKPlugin::MyKeyStoreList");
    // Same words in other letter case must give no context: type names are matched exactly.
    QTest::newRow("PGPKey") << QStringLiteral("PGPKey") << QByteArray();
    QTest::newRow("KeyStoreList") << QStringLiteral("KeyStoreList") << QByteArray();
    QTest::newRow("OpenPGP") << QStringLiteral("OpenPGP") << QByteArray();
    QTest::newRow("keystoreentry") << QStringLiteral("keystoreentry") << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestPlugin::createContext()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, className);

    VESKPlugin *iface = qobject_cast<VESKPlugin *>(plugin);
    QScopedPointer<VESK::Provider> p(iface->createProvider());
    // Declared after p, so the context is destroyed before the provider it points to.
    QScopedPointer<VESK::Provider::Context> c(p->createContext(type));
    // A null context becomes an empty name, which lets one comparison cover both kinds of row.
    QCOMPARE(c ? QByteArray(c->metaObject()->className()) : QByteArray(), className);
    if (c) {
        QCOMPARE(c->provider(), p.data());
        // A new object on every call.
        QScopedPointer<VESK::Provider::Context> again(p->createContext(type));
        QVERIFY(again && again.data() != c.data());
    }
}

void TestPlugin::gpgLocation()
{
#ifndef Q_OS_WIN
    QVERIFY(gpgVESKPlugin::readGpgProgramFromRegistry().isNull());
    QCOMPARE(gpgVESKPlugin::findGpgProgram(), QStringLiteral("gpg"));
#endif
}

QTEST_GUILESS_MAIN(TestPlugin)
#include "tst_plugin.moc"
