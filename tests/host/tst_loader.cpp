// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/loader.h>
#include <vesk/properties.h>

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

using VESK::Provider;
using VESK::ProviderLoader;

namespace {

// Loads provider plug-ins from real library files and checks the provider returned, or the error
// text when the path is refused. Each test takes a word from its data table, builds the matching
// path, inside a temporary folder where files must be made first, and hands it to
// ProviderLoader::load(). The paths of the three libraries used are compiled in. A successful load
// must empty the caller's error text; a failed one returns null and says why.
const QString providerPlugin = QStringLiteral(VESK_TEST_PROVIDER_PLUGIN);
const QString otherPlugin = QStringLiteral(VESK_TEST_OTHER_PLUGIN);
const QString hostLibrary = QStringLiteral(VESK_TEST_HOST_LIBRARY);

// Returns true only if the file opened and took all the bytes. The file is closed when f goes out
// of scope, so the content is on disk before the caller has the path loaded.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// Qt Test runs each function once for each row that the function with the same name and _data
// added.
class TestLoader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loadsAndInitialises_data();
    void loadsAndInitialises();
    void failures_data();
    void failures();
};

void TestLoader::loadsAndInitialises_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("absolute file") << QStringLiteral("absolute file");
    QTest::newRow("relative file") << QStringLiteral("relative file");
    QTest::newRow("folder of plug-ins") << QStringLiteral("folder");
    QTest::newRow("folder, first files fail") << QStringLiteral("mixed folder");
}

void TestLoader::loadsAndInitialises()
{
    QFETCH(QString, how);
    // Declared before the providers and so destroyed after them: the folder with the copied
    // libraries is removed only when the providers are gone.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The working folder belongs to the whole process, so the relative row has to put it back.
    const QString oldCwd = QDir::currentPath();
    QString path;
    if (how == QLatin1String("absolute file")) {
        path = providerPlugin;
    } else if (how == QLatin1String("relative file")) {
        QVERIFY(QDir::setCurrent(QFileInfo(providerPlugin).absolutePath()));
        path = QFileInfo(providerPlugin).fileName();
    } else if (how == QLatin1String("folder")) {
        path = QFileInfo(providerPlugin).absolutePath();
    } else {
        // Tried in name order: a text file, a foreign plug-in, then the provider.
        QVERIFY(writeFile(tmp.filePath(QStringLiteral("a-text.so")), "not a library"));
        // A genuine Qt plug-in that lacks the wanted interface. The loader must go on to the next
        // file after it, as it must after the text file.
        QVERIFY(QFile::copy(otherPlugin, tmp.filePath(QStringLiteral("b-other.so"))));
        QVERIFY(QFile::copy(providerPlugin, tmp.filePath(QStringLiteral("c-provider.so"))));
        QVERIFY(writeFile(tmp.filePath(QStringLiteral("README")), "ignored"));
        path = tmp.path();
    }

    // The property outlives a row. Clearing it makes sure that the true found below was set by
    // this row's loads.
    VESK::setProperty(QStringLiteral("test-provider-initialised"), QVariant());
    // Old text that a successful load has to wipe.
    QString error = QStringLiteral("stale");
    std::unique_ptr<Provider> provider(ProviderLoader::load(path, &error));
    // Every load makes a new provider.
    std::unique_ptr<Provider> second(ProviderLoader::load(path));
    // After both loads, which may need the relative path, and before the first check on them: a
    // failing check returns at once and would leave the folder changed for later rows.
    QDir::setCurrent(oldCwd);
    QVERIFY2(provider, qPrintable(error));
    QCOMPARE(error, QString());
    QCOMPARE(provider->name(), QStringLiteral("test-provider"));
    QCOMPARE(VESK::getProperty(QStringLiteral("test-provider-initialised")), QVariant(true));
    QVERIFY(second);
    // Both pointers own what they hold, so a shared provider would be deleted twice.
    QVERIFY(second.get() != provider.get());
}

void TestLoader::failures_data()
{
    QTest::addColumn<QString>("how");
    // Pieces that must all occur in the error text; the wording around them is free.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("text file") << QStringLiteral("text file")
                               << QStringList{QStringLiteral("notes.so"), QStringLiteral("not a Qt plug-in")};
    QTest::newRow("library that is no plug-in")
        << QStringLiteral("host library")
        << QStringList{QFileInfo(hostLibrary).fileName(), QStringLiteral("not a Qt plug-in")};
    QTest::newRow("foreign plug-in") << QStringLiteral("other plugin")
                                     << QStringList{
                                            QFileInfo(otherPlugin).fileName(),
                                            QStringLiteral("does not offer the VESK provider interface")};
    QTest::newRow("missing") << QStringLiteral("missing")
                             << QStringList{QStringLiteral("nothing-here.so"),
                                            QStringLiteral("no plug-in file")};
    QTest::newRow("empty folder") << QStringLiteral("empty folder")
                                  << QStringList{QStringLiteral("holds no plug-in files")};
    // When a whole folder fails, the text has to name both files and give the reason for each.
    QTest::newRow("folder of failures")
        << QStringLiteral("failing folder")
        << QStringList{QStringLiteral("a.so"), QStringLiteral("b.so"), QStringLiteral("not a Qt plug-in"),
                       QStringLiteral("does not offer the VESK provider interface")};
    // An empty word matches no branch in failures(), so the path stays empty.
    QTest::newRow("empty path") << QString() << QStringList{QStringLiteral("No plug-in path")};
}

void TestLoader::failures()
{
    QFETCH(QString, how);
    QFETCH(QStringList, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QString path;
    if (how == QLatin1String("text file")) {
        path = tmp.filePath(QStringLiteral("notes.so"));
        QVERIFY(writeFile(path, "just text\n"));
    } else if (how == QLatin1String("host library")) {
        path = hostLibrary;
    } else if (how == QLatin1String("other plugin")) {
        path = otherPlugin;
    } else if (how == QLatin1String("missing")) {
        // Only the name is made here, never the file.
        path = tmp.filePath(QStringLiteral("nothing-here.so"));
    } else if (how == QLatin1String("empty folder")) {
        // The folder is not really empty: it holds a file whose name is not that of a library,
        // which must not count as a plug-in.
        QVERIFY(writeFile(tmp.filePath(QStringLiteral("README")), "not a library name"));
        path = tmp.path();
    } else if (how == QLatin1String("failing folder")) {
        QVERIFY(writeFile(tmp.filePath(QStringLiteral("a.so")), "text"));
        QVERIFY(QFile::copy(otherPlugin, tmp.filePath(QStringLiteral("b.so"))));
        path = tmp.path();
    }

    QString error;
    std::unique_ptr<Provider> provider(ProviderLoader::load(path, &error));
    QVERIFY(!provider);
    for (const QString &part : expected)
        QVERIFY2(error.contains(part), qPrintable(error));
    // The error argument is optional, so a failure must also work with nowhere to write its text.
    QVERIFY(!ProviderLoader::load(path)); // no error pointer: still safe
}

QTEST_GUILESS_MAIN(TestLoader)
#include "tst_loader.moc"
