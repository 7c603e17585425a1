// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpglocation.h"

#include <QTest>

// This program stands in for the platform's lookup of the configured program, so that each kind
// of configured value can be given on demand.
namespace {
QString configuredValue;
}

namespace gpgVESKPlugin {

QString readGpgProgramFromRegistry()
{
    return configuredValue;
}

QString defaultGnupgHome()
{
    return QString();
}

} // namespace gpgVESKPlugin

class TestGpgLocation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void findGpgProgram_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("program");
        QTest::newRow("unset") << QString() << QStringLiteral("gpg");
        // Present but empty is a setting of its own, not the absence of one.
        QTest::newRow("empty") << QStringLiteral("") << QStringLiteral("");
        QTest::newRow("a path") << QStringLiteral("C:/Tools/GnuPG/bin/gpg.exe")
                                << QStringLiteral("C:/Tools/GnuPG/bin/gpg.exe");
    }

    void findGpgProgram()
    {
        QFETCH(QString, configured);
        QFETCH(QString, program);
        configuredValue = configured;
        const QString found = gpgVESKPlugin::findGpgProgram();
        QCOMPARE(found, program);
        QCOMPARE(found.isNull(), program.isNull());
    }
};

QTEST_GUILESS_MAIN(TestGpgLocation)
#include "tst_gpglocation.moc"
