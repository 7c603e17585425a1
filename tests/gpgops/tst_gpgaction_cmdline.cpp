// SPDX-License-Identifier: LGPL-2.1-or-later
// The command lines gpg gets for each operation, and the input written before a run, seen through
// what the fake gpg recorded.

#include "gpgaction.h"
#include "gpgop.h"
#include "gpgoptest.h"
#include "testsupport.h"

#include <QtTest>

using namespace gpgVESKPlugin;

namespace {

// Runs GpgOp against a fake gpg that records its arguments and input, then compares the record
// with exact expectations. Each test sets options on an op, attaches a spy to finished, starts the
// operation, waits in finishRun and only then reads what the fake recorded. The large table covers
// argument lists and their order; the later tests cover options that outlive a run, input written
// at the start, the split between standard input and the auxiliary channel, and converted output.
// Line-end conversion is switched on once for the whole class, so the expected bytes do not depend
// on the platform running the tests.
const int Ascii = 1;
// The three values are separate bits, so one int column can hold any mix: Ascii | NoAgent | Trust
// is 7, and arguments() picks it apart again with & before calling the setters. A further option
// would need the next free bit, 8.
const int NoAgent = 2;
const int Trust = 4;

// Forwards to the shared starter, which picks the call that belongs to the type. The table has no
// column for data, so its rows run with an empty array; only upFrontInput passes some.
void startOp(GpgOp &op, int type, const QStringList &recipients, const QString &keyId,
             const QByteArray &data = QByteArray())
{
    GpgOpTest::startType(op, type, recipients, keyId, data);
}

// True only when finished was emitted and the op no longer counts itself active. The spy must
// exist before the operation starts. It is looked at before waiting because wait() only notices
// new emissions: a signal that had already arrived would otherwise cost the full 20 seconds and
// then fail.
bool finishRun(GpgOp &op, QSignalSpy &finished)
{
    if (finished.isEmpty() && !finished.wait(20000))
        return false;
    return !op.isActive();
}

// The signing key is expected twice, as default key and as local user, each with the 0x prefix: id
// AB gives --default-key 0xAB --local-user 0xAB. The sign, sign and encrypt, clearsign and
// detached sign rows share it; certifying a key expects --local-user alone.
QStringList signer(const QString &id)
{
    return QStringList() << QStringLiteral("--default-key") << QStringLiteral("0x") + id
                         << QStringLiteral("--local-user") << QStringLiteral("0x") + id;
}

} // namespace

// Qt Test runs the private slots as test cases and feeds a slot from the one of the same name
// ending in _data. The conversion setting made in initTestCase is static and is not put back, so
// every case here runs with it on, and the cases that expect unchanged bytes get them through the
// binary format or the auxiliary channel.
class TestGpgActionCmdline : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These cases use the conversion rules of a gpg whose text has CR LF line ends (Windows).
    void initTestCase() { GpgAction::setLineEndingConversion(true); }

    // Each row gives the settings and the exact arguments expected after the fixed leading ones,
    // which arguments() strips first. Values must be streamed in the order of the columns and with
    // their exact types, since QFETCH looks them up by name and type. The expected order is armor,
    // agent, trust, keyrings, home directory, then the operation's own arguments.
    void arguments_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("options");
        QTest::addColumn<QString>("pubring");
        QTest::addColumn<QString>("secring");
        QTest::addColumn<QString>("homeDir");
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QString>("keyId");
        // Says whether the run is expected to have the status and command channels. It decides
        // which leading arguments arguments() removes, so a wrong value here fails the row even
        // when its expected list is right.
        QTest::addColumn<bool>("statusMode");
        QTest::addColumn<QStringList>("expected");

        const QStringList none;
        const QStringList two{QStringLiteral("AAAA1111"), QStringLiteral("BBBB2222")};
        // The repeated --with-fingerprint is deliberate: gpg prints the fingerprints of subkeys
        // too when the option is given twice. Removing the duplicate would change what a listing
        // contains.
        const QStringList listing{QStringLiteral("--fixed-list-mode"), QStringLiteral("--with-colons"),
                                  QStringLiteral("--with-fingerprint"), QStringLiteral("--with-fingerprint")};
        const QString k = QStringLiteral("0123456789ABCDEF");
        // Stands for a setting that is not given. For keyrings, home directory and the key id of a
        // listing, the argument is then expected to be missing altogether, not passed as an empty
        // one.
        const QString e;
        const QStringList recipientPairs{QStringLiteral("--recipient"), QStringLiteral("0xAAAA1111"),
                                         QStringLiteral("--recipient"), QStringLiteral("0xBBBB2222")};

        QTest::newRow("version") << int(GpgOp::CheckVersion) << 0 << e << e << e << none << e << false
                                 << QStringList{QStringLiteral("--version")};
        QTest::newRow("secret ring file") << int(GpgOp::SecretRingFile) << 0 << e << e << e << none << e
                                          << false << QStringList{QStringLiteral("--list-secret-keys")};
        QTest::newRow("public ring file") << int(GpgOp::PublicRingFile) << 0 << e << e << e << none << e
                                          << false << QStringList{QStringLiteral("--list-public-keys")};
        QTest::newRow("list secret keys")
            << int(GpgOp::ListSecretKeys) << 0 << e << e << e << none << e << false
            << (listing + QStringList{QStringLiteral("--list-secret-keys")});
        QTest::newRow("list public keys")
            << int(GpgOp::ListPublicKeys) << 0 << e << e << e << none << e << false
            << (listing + QStringList{QStringLiteral("--list-public-keys")});
        // One key, named by the id of any of its parts: gpg lists the whole key.
        QTest::newRow("list one secret key")
            << int(GpgOp::ListSecretKeys) << 0 << e << e << e << none << k << false
            << (listing + QStringList{QStringLiteral("--list-secret-keys"), QStringLiteral("0x") + k});
        QTest::newRow("list one public key")
            << int(GpgOp::ListPublicKeys) << 0 << e << e << e << none << k << false
            << (listing + QStringList{QStringLiteral("--list-public-keys"), QStringLiteral("0x") + k});
        QTest::newRow("list public keys with keygrips")
            << int(GpgOp::ListPublicKeysWithKeygrips) << 0 << e << e << e << none << e << false
            << (listing +
                QStringList{QStringLiteral("--with-keygrip"), QStringLiteral("--list-public-keys")});
        QTest::newRow("encrypt armored, trusted, two recipients")
            << int(GpgOp::Encrypt) << (Ascii | Trust) << e << e << e << two << e << true
            << (QStringList{QStringLiteral("--armor"), QStringLiteral("--always-trust"),
                            QStringLiteral("--encrypt")} +
                recipientPairs);
        // With no recipients the run still starts, and --encrypt stands alone without any
        // --recipient pair.
        QTest::newRow("encrypt to nobody") << int(GpgOp::Encrypt) << 0 << e << e << e << none << e << true
                                           << QStringList{QStringLiteral("--encrypt")};
        QTest::newRow("decrypt, all three options")
            << int(GpgOp::Decrypt) << (Ascii | NoAgent | Trust) << e << e << e << none << e << true
            << QStringList{QStringLiteral("--armor"), QStringLiteral("--no-use-agent"),
                           QStringLiteral("--always-trust"), QStringLiteral("--decrypt")};
        QTest::newRow("sign") << int(GpgOp::Sign) << 0 << e << e << e << none << k << true
                              << (signer(k) + QStringList{QStringLiteral("--sign")});
        QTest::newRow("sign and encrypt")
            << int(GpgOp::SignEncrypt) << 0 << e << e << e << two << k << true
            << (signer(k) + QStringList{QStringLiteral("--sign"), QStringLiteral("--encrypt")} +
                recipientPairs);
        // The general options come before the signer's: --armor is first, then the two key
        // options, then the command.
        QTest::newRow("clearsign") << int(GpgOp::ClearSign) << Ascii << e << e << e << none << k << true
                                   << (QStringList{QStringLiteral("--armor")} + signer(k) +
                                       QStringList{QStringLiteral("--clearsign")});
        QTest::newRow("detached sign") << int(GpgOp::DetachedSign) << 0 << e << e << e << none << k << true
                                       << (signer(k) + QStringList{QStringLiteral("--detach-sign")});
        QTest::newRow("verify") << int(GpgOp::Verify) << 0 << e << e << e << none << e << true
                                << QStringList{QStringLiteral("--verify"), QStringLiteral("-")};
        // The last argument is a pattern, not literal text: arguments() accepts -& followed by
        // digits in its place. The plain - before it is the signature, read from standard input.
        QTest::newRow("detached verify")
            << int(GpgOp::DetachedVerify) << 0 << e << e << e << none << e << true
            << QStringList{QStringLiteral("--verify"), QStringLiteral("-"), QStringLiteral("-&?")};
        QTest::newRow("import") << int(GpgOp::ImportKey) << 0 << e << e << e << none << e << false
                                << QStringList{QStringLiteral("--import")};
        QTest::newRow("export") << int(GpgOp::ExportKey) << Ascii << e << e << e << none << k << false
                                << QStringList{QStringLiteral("--armor"), QStringLiteral("--export"),
                                               QStringLiteral("0x") + k};
        QTest::newRow("delete") << int(GpgOp::DeleteKey) << 0 << e << e << e << none << k << false
                                << QStringList{QStringLiteral("--batch"), QStringLiteral("--delete-key"),
                                               QStringLiteral("0x") + k};
        // Unlike the single import above, this one expects --batch and the status channel, so the
        // two operations cannot share one expected list.
        QTest::newRow("import every key")
            << int(GpgOp::ImportKeys) << 0 << e << e << e << none << e << true
            << QStringList{QStringLiteral("--batch"), QStringLiteral("--import")};
        QTest::newRow("export several")
            << int(GpgOp::ExportKeys) << Ascii << e << e << e << two << e << true
            << QStringList{QStringLiteral("--armor"), QStringLiteral("--export"),
                           QStringLiteral("0xAAAA1111"), QStringLiteral("0xBBBB2222")};
        QTest::newRow("export secret keys")
            << int(GpgOp::ExportSecretKeys) << 0 << e << e << e << two << e << true
            << QStringList{QStringLiteral("--export-secret-keys"), QStringLiteral("0xAAAA1111"),
                           QStringLiteral("0xBBBB2222")};
        QTest::newRow("delete with the secret key")
            << int(GpgOp::DeleteSecretAndPublicKey) << 0 << e << e << e << none << k << false
            << QStringList{QStringLiteral("--batch"), QStringLiteral("--yes"),
                           QStringLiteral("--delete-secret-and-public-key"), QStringLiteral("0x") + k};
        QTest::newRow("delete after all options")
            << int(GpgOp::DeleteKey) << (Ascii | NoAgent | Trust) << e << e << e << none << k << false
            << QStringList{QStringLiteral("--armor"),        QStringLiteral("--no-use-agent"),
                           QStringLiteral("--always-trust"), QStringLiteral("--batch"),
                           QStringLiteral("--delete-key"),   QStringLiteral("0x") + k};

        // Key management: every passphrase on the command channel; a key without protection asks none.
        const QStringList loopback{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback")};
        const QStringList noPassphrase{QStringLiteral("--batch"), QStringLiteral("--passphrase"), QString()};
        // The row supplies only an id, and the expected command does not contain it: user id,
        // algorithm, usage and expiry do not come from this table. They are positional for gpg, so
        // their order matters as much as their values.
        QTest::newRow("generate key")
            << int(GpgOp::GenerateKey) << 0 << e << e << e << none << k << true
            << (loopback + noPassphrase +
                QStringList{QStringLiteral("--quick-generate-key"), QStringLiteral("New <new@example.org>"),
                            QStringLiteral("ed25519"), QStringLiteral("default"), QStringLiteral("never")});
        // The quick commands and --gen-revoke expect the id bare, without the 0x that
        // --local-user, --export and --delete-key get. The certify row shows both forms side by
        // side.
        QTest::newRow("add subkey") << int(GpgOp::AddSubkey) << 0 << e << e << e << none << k << true
                                    << (loopback + noPassphrase +
                                        QStringList{QStringLiteral("--quick-add-key"), k,
                                                    QStringLiteral("cv25519"), QStringLiteral("encr"),
                                                    QStringLiteral("never")});
        // The row sets a key id, yet the command line holds only the command: gpg reads the trust
        // assignments from its input.
        QTest::newRow("owner trust") << int(GpgOp::SetOwnerTrust) << 0 << e << e << e << none << k << false
                                     << QStringList{QStringLiteral("--import-ownertrust")};
        QTest::newRow("certify locally")
            << int(GpgOp::CertifyKey) << 0 << e << e << e << none << k << true
            << QStringList{QStringLiteral("--local-user"), QStringLiteral("0x") + k,
                           QStringLiteral("--quick-lsign-key"), k};
        QTest::newRow("expiry") << int(GpgOp::SetExpiry) << 0 << e << e << e << none << k << true
                                << QStringList{QStringLiteral("--quick-set-expire"), k, QStringLiteral("1y")};
        QTest::newRow("revocation") << int(GpgOp::GenerateRevocation) << 0 << e << e << e << none << k << true
                                    << QStringList{QStringLiteral("--gen-revoke"), k};
        QTest::newRow("symmetric") << int(GpgOp::SymmetricEncrypt) << Ascii << e << e << e << none << e
                                   << true
                                   << (QStringList{QStringLiteral("--armor")} + loopback +
                                       QStringList{QStringLiteral("--symmetric")});
        // Recipients add --encrypt and their pairs after --symmetric; the row before, without
        // recipients, has neither.
        QTest::newRow("symmetric and recipients")
            << int(GpgOp::SymmetricEncrypt) << 0 << e << e << e << two << e << true
            << (loopback + QStringList{QStringLiteral("--symmetric"), QStringLiteral("--encrypt")} +
                recipientPairs);

        const QString pub = QStringLiteral("/some where/pub ring.gpg");
        const QString sec = QStringLiteral("/some where/sec ring.gpg");
        // The five arguments go together: --no-default-keyring is expected only when both rings
        // are named. The paths contain spaces to show that each one arrives as a single argument,
        // with no quoting or splitting.
        const QStringList rings{QStringLiteral("--no-default-keyring"), QStringLiteral("--keyring"), pub,
                                QStringLiteral("--secret-keyring"), sec};
        QTest::newRow("both keyrings")
            << int(GpgOp::ListPublicKeys) << Ascii << pub << sec << e << none << e << false
            << (QStringList{QStringLiteral("--armor")} + rings + listing +
                QStringList{QStringLiteral("--list-public-keys")});
        // One keyring alone leaves no trace on the command line. This row and the next check it
        // from both sides.
        QTest::newRow("public keyring only") << int(GpgOp::CheckVersion) << 0 << pub << e << e << none << e
                                             << false << QStringList{QStringLiteral("--version")};
        QTest::newRow("secret keyring only") << int(GpgOp::CheckVersion) << 0 << e << sec << e << none << e
                                             << false << QStringList{QStringLiteral("--version")};

        const QString home = QStringLiteral("/a home/gnupg");
        QTest::newRow("home dir") << int(GpgOp::CheckVersion) << 0 << e << e << home << none << e << false
                                  << QStringList{QStringLiteral("--homedir"), home,
                                                 QStringLiteral("--version")};
        QTest::newRow("home dir after keyrings")
            << int(GpgOp::ImportKey) << Trust << pub << sec << home << none << e << false
            << (QStringList{QStringLiteral("--always-trust")} + rings +
                QStringList{QStringLiteral("--homedir"), home, QStringLiteral("--import")});
        // The lone keyring is dropped again, but the home directory is still passed: the two
        // settings do not depend on each other.
        QTest::newRow("home dir, one keyring")
            << int(GpgOp::ExportKey) << 0 << pub << e << home << none << k << false
            << QStringList{QStringLiteral("--homedir"), home, QStringLiteral("--export"),
                           QStringLiteral("0x") + k};

        // gpg-connect-agent knows the home, none of gpg's options, and gets its commands in order.
        const QStringList agentCommands{QStringLiteral("GETINFO restricted"),
                                        QStringLiteral("KEYINFO --list"), QStringLiteral("/bye")};
        QTest::newRow("agent keys") << int(GpgOp::ListAgentKeys) << 0 << e << e << e << none << e << false
                                    << agentCommands;
        // Every setting is filled in, including both keyrings and a key id, and only --homedir
        // survives, placed ahead of the agent commands.
        QTest::newRow("agent keys, every option")
            << int(GpgOp::ListAgentKeys) << (Ascii | NoAgent | Trust) << pub << sec << home << none << k
            << false << (QStringList{QStringLiteral("--homedir"), home} + agentCommands);

        // The prefix is added without looking at the id, so callers pass it bare: 0xABCD becomes
        // 0x0xABCD.
        QTest::newRow("id already prefixed")
            << int(GpgOp::ExportKey) << 0 << e << e << e << none << QStringLiteral("0xABCD") << false
            << QStringList{QStringLiteral("--export"), QStringLiteral("0x0xABCD")};
        // Here the id argument is still present as a bare 0x, whereas a listing with no id leaves
        // the argument out.
        QTest::newRow("empty id") << int(GpgOp::DeleteKey) << 0 << e << e << e << none << e << false
                                  << QStringList{QStringLiteral("--batch"), QStringLiteral("--delete-key"),
                                                 QStringLiteral("0x")};
    }

    void arguments()
    {
        QFETCH(int, type);
        QFETCH(int, options);
        QFETCH(QString, pubring);
        QFETCH(QString, secring);
        QFETCH(QString, homeDir);
        QFETCH(QStringList, recipients);
        QFETCH(QString, keyId);
        QFETCH(bool, statusMode);
        QFETCH(QStringList, expected);

        TestSupport::FakeGpg fake("exit 0\n");
        QVERIFY(fake.isValid());
        // gpg-connect-agent is the one beside gpg: for it, there is no gpg to run instead.
        const bool tool = GpgAction::traitsOf(GpgOp::Type(type)).mode == GPGProc::ToolMode;
        const GpgOpTest::FakeTools tools(!tool);
        QVERIFY(tools.isValid());
        GpgOp op(tools.gpg());
        op.setAsciiFormat(options & Ascii);
        op.setDisableAgent(options & NoAgent);
        op.setAlwaysTrust(options & Trust);
        op.setKeyrings(pubring, secring);
        op.setHomeDir(homeDir);
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type, recipients, keyId);
        // Checked while the run is going, to make sure the starter launched the operation the row
        // asked for and not a neighbour with similar arguments.
        QCOMPARE(op.op(), GpgOp::Type(type));
        QVERIFY(finishRun(op, finished));

        QStringList args = fake.arguments();
        QVERIFY(!args.isEmpty());
        // takeFirst() also removes --no-tty, so what is left lines up with the rows' lists. The
        // agent tool gets no such option and its list is left whole.
        if (!tool)
            QCOMPARE(args.takeFirst(), QStringLiteral("--no-tty"));
        // Five leading arguments are expected: the special filenames switch, then --status-fd and
        // --command-fd, each followed by a channel number. Positions 2 and 4 hold those numbers,
        // which can differ between runs, so they are dropped unchecked. The size is tested first
        // because at() must not go past the end.
        if (statusMode) {
            QVERIFY(args.size() >= 5);
            QCOMPARE(args.at(0), QStringLiteral("--enable-special-filenames"));
            QCOMPARE(args.at(1), QStringLiteral("--status-fd"));
            QCOMPARE(args.at(3), QStringLiteral("--command-fd"));
            args = args.mid(5);
        } else {
            // Without status mode the channel options must be missing entirely. Checking them by
            // name gives a clearer failure than the list comparison at the end.
            QVERIFY(!args.contains(QStringLiteral("--status-fd")));
            QVERIFY(!args.contains(QStringLiteral("--command-fd")));
        }
        // The runner names the auxiliary channel; only its form is ours to check.
        const int aux = expected.indexOf(QStringLiteral("-&?"));
        // Only the detached verify row has the pattern, at index 2; for the others indexOf gives
        // -1. Once the real name has matched, it is overwritten with the pattern so that the whole
        // list can still be compared in one step.
        if (aux >= 0) {
            QVERIFY(args.size() > aux);
            QVERIFY2(QRegularExpression(QStringLiteral("^-&\\d+$")).match(args.at(aux)).hasMatch(),
                     qPrintable(args.at(aux)));
            args[aux] = expected.at(aux);
        }
        QCOMPARE(args, expected);
    }

    void resetDropsOptionsKeepsProgram()
    {
        TestSupport::FakeGpg fake("exit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(true);
        op.setDisableAgent(true);
        op.setAlwaysTrust(true);
        // Both rings are needed here. A single one is left off the command line in any case, so
        // the test could not tell whether reset() had cleared it.
        op.setKeyrings(QStringLiteral("p"), QStringLiteral("s"));
        op.setHomeDir(QStringLiteral("h"));
        op.reset();
        QSignalSpy finished(&op, &GpgOp::finished);
        // That the fake records this run at all shows that reset() kept the program path; the two
        // bare arguments below show that everything else was cleared.
        op.doCheckVersion();
        QVERIFY(finishRun(op, finished));
        QCOMPARE(fake.arguments(), (QStringList{QStringLiteral("--no-tty"), QStringLiteral("--version")}));
        QVERIFY(op.success());
    }

    // Options stay from one operation to the next.
    void optionsPersist()
    {
        TestSupport::FakeGpg fake("exit 0\n");
        GpgOp op(fake.program());
        op.setAlwaysTrust(true);
        op.setHomeDir(QStringLiteral("h"));
        for (int run = 0; run < 2; ++run) {
            // Each round needs its own spy. One kept from the first round would already hold a
            // signal, and finishRun would look at the second run without waiting for it.
            QSignalSpy finished(&op, &GpgOp::finished);
            op.doPublicRingFile();
            QVERIFY(finishRun(op, finished));
            QCOMPARE(fake.arguments(),
                     (QStringList{QStringLiteral("--no-tty"), QStringLiteral("--always-trust"),
                                  QStringLiteral("--homedir"), QStringLiteral("h"),
                                  QStringLiteral("--list-public-keys")}));
        }
    }

    void upFrontInput_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("expectedStdin");

        // Conversion puts a CR before every LF and does not look at what precedes it. The text has
        // a bare LF, a CR LF and an empty line; its CR LF therefore becomes CR CR LF, and three
        // LFs add three bytes.
        const QByteArray text("line 1\nline 2\r\n\n");
        const QByteArray converted("line 1\r\nline 2\r\r\n\r\n");
        QTest::newRow("detached signature, armored")
            << int(GpgOp::DetachedVerify) << true << text << converted;
        QTest::newRow("detached signature, binary") << int(GpgOp::DetachedVerify) << false << text << text;
        QTest::newRow("key data, armored") << int(GpgOp::ImportKey) << true << text << converted;
        // The length is given because the data contains a zero byte: without it the array would
        // end after three bytes. The LF and CR LF inside show that binary key data is not
        // converted.
        QTest::newRow("key data, binary")
            << int(GpgOp::ImportKey) << false << QByteArray("\x99\x01\n\0\r\n", 6)
            << QByteArray("\x99\x01\n\0\r\n", 6);
        // With nothing to write, standard input must still be closed, or the fake would wait for
        // its end.
        QTest::newRow("empty key data") << int(GpgOp::ImportKey) << false << QByteArray() << QByteArray();
        QTest::newRow("every key's data, armored") << int(GpgOp::ImportKeys) << true << text << converted;
    }

    // The whole input is written at the start and standard input closed: the fake reads it to its
    // end, so a missing close would hang the run.
    void upFrontInput()
    {
        QFETCH(int, type);
        QFETCH(bool, ascii);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, expectedStdin);

        // The fake answers only after it has read its input to the end, and its output lines end
        // in CR LF so that the conversion of output can be seen as well.
        TestSupport::FakeGpg fake("readstdin\nstdout out 1\\r\\nout 2\\r\\n\nexit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(ascii);
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy bytes(&op, &GpgOp::bytesWritten);
        startOp(op, type, QStringList(), QString(), data);
        // A detached verify also expects signed data from the caller. Ending the write at once
        // says there is none; the imports have all their input from the start and need no such
        // call.
        if (type == GpgOp::DetachedVerify)
            op.endWrite();
        QVERIFY(finishRun(op, finished));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), expectedStdin);
        QVERIFY(op.success());

        if (type == GpgOp::ImportKey) {
            // Key import output is buffered and always converted; it shows in the diagnostic text only.
            QVERIFY2(op.readDiagnosticText().contains(QStringLiteral("stdout: [out 1\nout 2\n]\n")),
                     "import output not converted");
            // The output was collected for the diagnostics and is not offered to the caller a
            // second time. The ascii flag plays no part: the binary rows expect the same converted
            // text.
            QCOMPARE(op.read(), QByteArray());
            // The up-front data never passed the caller's input accounting.
            for (const QList<QVariant> &report : bytes)
                QCOMPARE(report.at(0).toInt(), 0);
        }
    }

    // The signature goes to standard input converted, the signed data to the auxiliary channel as it is.
    void detachedVerifyChannels()
    {
        TestSupport::FakeGpg fake("readstdin\nreadaux\nexit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(true);
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy bytes(&op, &GpgOp::bytesWritten);
        // The signature is handed over when the operation starts, while write() afterwards carries
        // only signed data. Swapping the two would show up in the recorded channels below.
        op.doDetachedVerify("sig\n");
        op.write("data 1\r\n");
        op.write("data 2\n");
        op.endWrite();
        QVERIFY(finishRun(op, finished));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("sig\r\n"));
        QCOMPARE(fake.recorded(QStringLiteral("aux")), QByteArray("data 1\r\ndata 2\n"));
        int total = 0;
        for (const QList<QVariant> &report : bytes)
            total += report.at(0).toInt();
        // Only the signed data counts: 8 bytes for the first write and 7 for the second. The
        // signature, 4 bytes before conversion and 5 after, must not be included.
        QCOMPARE(total, 15);
    }

    void exportStreamed_data()
    {
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<QByteArray>("expected");
        // The final CR has no LF after it and must come through as it is, even with conversion on.
        QTest::newRow("armored: converted") << true << QByteArray("A\nB\nC\r");
        QTest::newRow("binary: unchanged") << false << QByteArray("A\r\nB\r\nC\r");
    }

    void exportStreamed()
    {
        QFETCH(bool, ascii);
        QFETCH(QByteArray, expected);

        // The pause splits the first CR LF over two writes, A CR and then LF B. A converter that
        // treated each piece alone would miss that pair, so a CR at the end of a piece has to be
        // remembered until the next one arrives.
        TestSupport::FakeGpg fake("stdout A\\r\nsleep 50\nstdout \\nB\\r\\nC\\r\nexit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(ascii);
        QByteArray got;
        // Output is taken as it is announced, in pieces of any size, and joined; the comparison
        // does not depend on how the pipe divides it.
        connect(&op, &GpgOp::readyRead, this, [&] { got += op.read(); });
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy readyRead(&op, &GpgOp::readyRead);
        op.doExportKey(QStringLiteral("K"));
        QVERIFY(finishRun(op, finished));
        QVERIFY(readyRead.count() > 0);
        // Picks up whatever became readable without a further signal, such as a trailing CR held
        // back until the run ended. The read after the comparison then checks that nothing is
        // left.
        got += op.read();
        QCOMPARE(got, expected);
        QCOMPARE(op.read(), QByteArray());
    }
};

// No GUI is needed, but the application object is: the signals of the child process arrive through
// its event loop. The moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestGpgActionCmdline)
#include "tst_gpgaction_cmdline.moc"
