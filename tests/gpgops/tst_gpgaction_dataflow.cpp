// SPDX-License-Identifier: LGPL-2.1-or-later
// Data through an operation: caller input and its written-byte reports, streamed and buffered
// output, standard error, the diagnostic text and the two ways a run ends.

#include "gpgaction.h"
#include "gpgop.h"
#include "gpgoptest.h"
#include "testsupport.h"

#include <QtTest>

#include <iterator>

using namespace gpgVESKPlugin;

namespace {

// Totals the first argument of each recorded signal. The reports of written bytes may be split
// over several signals in a way the test can't foresee, so only their total can be compared.
int sum(const QSignalSpy &spy)
{
    int total = 0;
    for (const QList<QVariant> &args : spy)
        total += args.at(0).toInt();
    return total;
}

} // namespace

// The usual case gives a FakeGpg a small script, points a GpgOp at its program, attaches the
// signal spies, calls a starter and then waits for finished before it looks at results. The spies
// come before the starter so that no signal goes unseen. The line end conversion is a static
// setting of GpgAction and so is shared by all cases: one that changes it has to put it back to
// true, or the cases after it run under other rules.
class TestGpgActionDataFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These cases use the conversion rules of a gpg whose text has CR LF line ends (Windows).
    void initTestCase() { GpgAction::setLineEndingConversion(true); }

    // The tests build with Q_ASSERT on whatever the build type, or a broken invariant of the type
    // table would read past its end unnoticed.
    void assertionsOn()
    {
        bool checked = false;
        // The assignment inside the assertion is intended. Where Q_ASSERT is compiled out, its
        // expression is not evaluated, checked stays false and the next line fails.
        Q_ASSERT((checked = true));
        QVERIFY(checked);
    }

    void input_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<QByteArray>("expectedStdin");

        // Written as "one\ntwo\n" and "three": 13 bytes from the caller.
        QTest::newRow("encrypt, armored output, input as it is")
            << int(GpgOp::Encrypt) << true << QByteArray("one\ntwo\nthree");
        QTest::newRow("sign") << int(GpgOp::Sign) << false << QByteArray("one\ntwo\nthree");
        QTest::newRow("decrypt, binary") << int(GpgOp::Decrypt) << false << QByteArray("one\ntwo\nthree");
        // Only the two LF bytes grow to CR LF. The last piece, "three", has no line end and gets
        // none added, so gpg receives 15 bytes for the caller's 13.
        QTest::newRow("decrypt, armored: converted")
            << int(GpgOp::Decrypt) << true << QByteArray("one\r\ntwo\r\nthree");
        QTest::newRow("verify, armored: converted")
            << int(GpgOp::Verify) << true << QByteArray("one\r\ntwo\r\nthree");
    }

    // gpg's counts of converted bytes come back as counts of the caller's bytes.
    void input()
    {
        QFETCH(int, type);
        QFETCH(bool, ascii);
        QFETCH(QByteArray, expectedStdin);

        // The fake keeps what it reads from standard input, and recorded() gives it back under the
        // name "stdin" after the run.
        TestSupport::FakeGpg fake("readstdin\nexit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(ascii);
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy written(&op, &GpgOp::bytesWritten);
        if (type == GpgOp::Encrypt)
            op.doEncrypt(QStringList{QStringLiteral("R")});
        else if (type == GpgOp::Sign)
            op.doSign(QStringLiteral("S"));
        else if (type == GpgOp::Decrypt)
            op.doDecrypt();
        else
            op.doVerify();
        // The input goes in as two pieces of 8 and 5 bytes, and endWrite marks its end. Both
        // pieces have to reach gpg in order and joined without a gap.
        op.write("one\ntwo\n");
        op.write("three");
        op.endWrite();
        // QSignalSpy::wait() counts only signals that arrive while it waits. An operation that
        // emitted finished from within its starter or endWrite would therefore time out here, in
        // this case as in the others.
        QVERIFY(finished.wait(20000));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), expectedStdin);
        // The total is 8 + 5 = 13 in each row. In the converted rows gpg takes 10 + 5 = 15 bytes,
        // so a report that passed on the raw count would give 15 and fail.
        QCOMPARE(sum(written), 13);
        QVERIFY(op.success());
    }

    // Operations without caller input ignore write and endWrite.
    void inputRefused()
    {
        // The pause of 100 keeps the process running while write and endWrite are called, so the
        // calls meet a live operation and not one that has already ended.
        TestSupport::FakeGpg fake("sleep 100\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy written(&op, &GpgOp::bytesWritten);
        op.doExportKey(QStringLiteral("K"));
        op.write("ignored");
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray());
        QCOMPARE(written.count(), 0);
        // Without an action there is nothing to pass the calls to.
        op.write("x");
        // Nothing is compared after these calls. The case passes if each of them returns normally
        // once the operation has finished.
        op.endWrite();
        op.cardOkay();
        op.submitPassphrase(VESK::SecureArray("x"));
    }

    void streamedOutput()
    {
        // The two spaces after the second stdout matter: the first separates the command from its
        // text, the second belongs to the output and gives the blank in "part one, part two". The
        // pause makes it likely that the output arrives in two pieces.
        TestSupport::FakeGpg fake("readstdin\nstdout part one,\nsleep 50\nstdout  part two\nexit 0\n");
        GpgOp op(fake.program());
        QByteArray got;
        QSignalSpy readyRead(&op, &GpgOp::readyRead);
        // Each read takes what has arrived so far, so the pieces are appended. If read() returned
        // the whole output each time, the first part would show up twice in the comparison below.
        connect(&op, &GpgOp::readyRead, this, [&] { got += op.read(); });
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doEncrypt(QStringList{QStringLiteral("R")});
        op.endWrite();
        QVERIFY(finished.wait(20000));
        // The number of signals depends on how the pipe delivers the data, so one is enough and
        // two are not required.
        QVERIFY(readyRead.count() >= 1);
        // Picks up output that was not taken by the slot during the run. It adds nothing if the
        // slot already had it all.
        got += op.read();
        QCOMPARE(got, QByteArray("part one, part two"));
        // Streamed output belongs to the caller and is not copied into the diagnostic text, unlike
        // the buffered output that appears there as "stdout: [...]".
        QVERIFY(!op.readDiagnosticText().contains(QStringLiteral("stdout: [")));
    }

    // Output not read during the run is kept for one read after the end.
    // Which data of each type has its line ends converted, with the conversion of a CR LF gpg on
    // and off. gpg writes "a CR LF b CR LF"; the caller writes "x LF y LF" (and the up-front data of
    // DetachedVerify and ImportKey is "s LF").
    void lineEndings_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<bool>("conversion");
        QTest::addColumn<bool>("outputConverted");
        QTest::addColumn<bool>("inputConverted");

        // The expected behaviour of one operation type. The table is written out by hand and not
        // derived from the traits, so that a wrong entry in the traits shows up as a difference.
        struct Rule
        {
            GpgOp::Type type;
            const char *name;
            bool outputArmoured, outputBinary, input;
        };
        // Output converted when armoured / when binary; input (or up-front data) converted when armoured.
        const Rule rules[] = {
            {GpgOp::CheckVersion, "check version", true, true, false},
            {GpgOp::SecretRingFile, "secret ring file", true, true, false},
            {GpgOp::PublicRingFile, "public ring file", true, true, false},
            {GpgOp::ListSecretKeys, "list secret keys", true, true, false},
            {GpgOp::ListPublicKeys, "list public keys", true, true, false},
            {GpgOp::Encrypt, "encrypt", true, false, false},
            {GpgOp::Decrypt, "decrypt", false, false, true},
            {GpgOp::Sign, "sign", true, false, false},
            {GpgOp::SignEncrypt, "sign and encrypt", true, false, false},
            {GpgOp::ClearSign, "clear-sign", true, false, false},
            {GpgOp::DetachedSign, "detached sign", true, false, false},
            {GpgOp::Verify, "verify", false, false, true},
            {GpgOp::DetachedVerify, "detached verify", false, false, true},
            {GpgOp::ImportKey, "import", true, true, true},
            {GpgOp::ExportKey, "export", true, false, false},
            {GpgOp::DeleteKey, "delete", false, false, false},
            {GpgOp::ListPublicKeysWithKeygrips, "list public keys with keygrips", true, true, false},
            {GpgOp::ListAgentKeys, "agent keys", true, true, false},
            {GpgOp::ImportKeys, "import every key", false, false, true},
            {GpgOp::ExportKeys, "export several", true, false, false},
            {GpgOp::ExportSecretKeys, "export secret keys", true, false, false},
            {GpgOp::DeleteSecretAndPublicKey, "delete with the secret key", false, false, false},
            {GpgOp::GenerateKey, "generate key", false, false, false},
            {GpgOp::AddSubkey, "add subkey", false, false, false},
            {GpgOp::SetOwnerTrust, "set owner trust", false, false, false},
            {GpgOp::CertifyKey, "certify key", false, false, false},
            {GpgOp::SetExpiry, "set expiry", false, false, false},
            {GpgOp::GenerateRevocation, "generate revocation", true, false, false},
            {GpgOp::SymmetricEncrypt, "symmetric encrypt", true, false, false},
        };
        // One rule per type, in the order of the types: a new type without its rule fails here.
        QCOMPARE(int(std::size(rules)), int(GpgOp::TypeCount));
        // The size check above returns on a mismatch, so rules[t] stays inside the array here. The
        // loop then makes sure that position and type agree, which catches two swapped rows that
        // the count alone would let pass.
        for (int t = 0; t < GpgOp::TypeCount; ++t)
            QCOMPARE(rules[t].type, GpgOp::Type(t));
        // Each rule gives three rows, so 29 rules make 87. Input is expected unchanged in binary
        // mode whatever the type, hence the fixed false in the second row. With the conversion off
        // only the armoured form is run, and neither direction may change.
        for (const Rule &r : rules) {
            QTest::addRow("%s, armoured, converting", r.name)
                << int(r.type) << true << true << r.outputArmoured << r.input;
            QTest::addRow("%s, binary, converting", r.name)
                << int(r.type) << false << true << r.outputBinary << false;
            QTest::addRow("%s, armoured, not converting", r.name)
                << int(r.type) << true << false << false << false;
        }
    }

    void lineEndings()
    {
        QFETCH(int, type);
        QFETCH(bool, ascii);
        QFETCH(bool, conversion);
        QFETCH(bool, outputConverted);
        QFETCH(bool, inputConverted);

        // The traits decide which channels the script reads and which checks apply below; what
        // those checks expect comes from the data row.
        const auto &traits = GpgAction::traitsOf(GpgOp::Type(type));
        QByteArray script;
        if (traits.acceptsInput || traits.upFrontInput)
            script += "readstdin\n";
        if (traits.inputOnAux)
            script += "readaux\n";
        // The doubled backslashes leave escapes in the script that the fake turns into CR and LF
        // bytes. The single \n ends the script line.
        script += "stdout a\\r\\nb\\r\\n\nexit 0\n";
        TestSupport::FakeGpg fake(script);
        const GpgOpTest::FakeTools tools;
        QVERIFY(tools.isValid());

        // Set only after the checks above, since a failing QVERIFY leaves the function at once and
        // would skip the line that restores the setting.
        GpgAction::setLineEndingConversion(conversion);
        GpgOp op(tools.gpg());
        op.setAsciiFormat(ascii);
        QSignalSpy finished(&op, &GpgOp::finished);
        GpgOpTest::startType(op, type, QStringList{QStringLiteral("R")}, QStringLiteral("K"), "s\n");
        // Called for every type, also for those without caller input, which ignore it as
        // inputRefused shows.
        op.write("x\ny\n");
        op.endWrite();
        // The result is kept in a variable so that the shared setting is restored before QVERIFY
        // can return. A timeout in one row then doesn't change the rules for the following rows.
        const bool ended = finished.wait(20000);
        GpgAction::setLineEndingConversion(true);
        QVERIFY(ended);

        const QByteArray out = outputConverted ? "a\nb\n" : "a\r\nb\r\n";
        // Buffered types give nothing through read(), so their output is looked for between the
        // brackets of the diagnostic text. Whether the run succeeded is not checked, because the
        // script sends no status lines and only the bytes matter here.
        if (traits.buffered)
            QVERIFY(op.readDiagnosticText().contains(QStringLiteral("stdout: [%1]").arg(QLatin1String(out))));
        else
            QCOMPARE(op.read(), out);

        const QByteArray in = inputConverted ? "\r\n" : "\n";
        // The owner trust starter writes its own line, the others the caller's data.
        const QByteArray upFront = type == GpgOp::SetOwnerTrust ? "K:5:" : "s";
        // Up-front data travels on standard input. For DetachedVerify, armoured and converting,
        // "s\n" arrives there as "s\r\n".
        if (traits.upFrontInput)
            QCOMPARE(fake.recorded(QStringLiteral("stdin")), upFront + in);
        // This has to be asked before acceptsInput: with inputOnAux the caller's data is expected
        // on the other channel, and comparing it with standard input would be wrong. A changed
        // line end in signed data would also break its signature.
        if (traits.inputOnAux)
            QCOMPARE(fake.recorded(QStringLiteral("aux")), QByteArray("x\ny\n")); // signed data: never
        else if (traits.acceptsInput)
            QCOMPARE(fake.recorded(QStringLiteral("stdin")), "x" + in + "y" + in);
    }

    // Buffered output beyond the limit ends the run at once with its own error, not the process;
    // exactly the limit is held, however the output reaches us (as it comes or in the last read at
    // the end).
    void bufferedOutputLimit_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("success");
        // 4096 times 16 bytes is 65536, far above the limit of 1000. The script then hangs, so
        // finished can arrive in time only if the operation stops the process itself.
        QTest::newRow("far beyond, gpg still running")
            << QByteArray("stdoutrepeat 4096 0123456789abcdef\nhang\n") << false;
        // 100 times 10 bytes is exactly 1000, which must still succeed. The limit is the largest
        // size allowed, not the first one refused.
        QTest::newRow("at the limit") << QByteArray("stdoutrepeat 100 0123456789\nexit 0\n") << true;
        QTest::newRow("one byte over")
            << QByteArray("stdoutrepeat 100 0123456789\nstdout x\nexit 0\n") << false;
        // The pause lets the first 1000 bytes arrive on their own, so that byte 1001 is likely to
        // come in a later read. The size has to be counted over the whole run and not per read.
        QTest::newRow("one byte over, after a pause")
            << QByteArray("stdoutrepeat 100 0123456789\nsleep 100\nstdout x\nexit 0\n") << false;
    }
    void bufferedOutputLimit()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, success);
        TestSupport::FakeGpg fake(script);
        GpgOp op(fake.program());
        op.setOutputLimit(1000);
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doListPublicKeys();
        QVERIFY(finished.wait(20000));
        // Keeps the event loop running a little longer, so that a second finished, say from the
        // process ending after the limit was already reported, would be counted by the next line.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(op.success(), success);
        if (success)
            return;
        QCOMPARE(op.errorCode(), GpgOp::ErrorOutputLimit);
        QVERIFY(
            op.readDiagnosticText().contains(QStringLiteral("output larger than the limit of 1000 bytes")));
        // Stopping must also leave no child behind: after the run the fake's process id may not be
        // among the children of this process. An empty list passes straight away.
        QVERIFY(TestSupport::childProcesses().isEmpty() ||
                !TestSupport::childProcesses().contains(fake.pid()));
    }

    // Nobody reads while the operation runs, so the output has to outlive the process. It is
    // converted like output read during the run, "signed\r\ndata" becoming "signed\ndata", and the
    // first read takes it all, which leaves the second one empty.
    void keptOutputReadOnce()
    {
        TestSupport::FakeGpg fake("stdout signed\\r\\ndata\nexit 0\n");
        GpgOp op(fake.program());
        op.setAsciiFormat(true);
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doClearSign(QStringLiteral("K"));
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QCOMPARE(op.read(), QByteArray("signed\ndata"));
        QCOMPARE(op.read(), QByteArray());
    }

    // Buffered output stays inside: no readyRead, nothing to read, the text in the diagnostics.
    void bufferedOutput()
    {
        TestSupport::FakeGpg fake(
            "stdout /home/u/.gnupg/pubring.kbx\\r\\n----\\r\\n\nstderr warn\\n\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy readyRead(&op, &GpgOp::readyRead);
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doPublicRingFile();
        QVERIFY(finished.wait(20000));
        QCOMPARE(readyRead.count(), 0);
        QCOMPARE(op.read(), QByteArray());
        QVERIFY(op.success());
        // The path is the first line of the output, without its line end and without the row of
        // dashes below it.
        QCOMPARE(op.keyringFile(), QStringLiteral("/home/u/.gnupg/pubring.kbx"));
        const QString diag = op.readDiagnosticText();
        // Both streams are shown in brackets, standard output first. The CR LF pairs are already
        // single LF here although no armoured format was set, as the rules in lineEndings_data
        // demand for this type.
        QVERIFY(diag.contains(
            QStringLiteral("stdout: [/home/u/.gnupg/pubring.kbx\n----\n]\nstderr: [warn\n]\n")));
    }

    // A zero byte ends the text that is shown and parsed.
    void bufferedOutputZeroByte()
    {
        // The zero byte cuts both streams: " rest" and its line end are dropped, as is "or" on
        // standard error. That is why no line break stands before the closing brackets in the text
        // expected below.
        TestSupport::FakeGpg fake("stdout /ring\\0 rest\\n\nstderr err\\0or\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doSecretRingFile();
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        QCOMPARE(op.keyringFile(), QStringLiteral("/ring"));
        QVERIFY(op.readDiagnosticText().contains(QStringLiteral("stdout: [/ring]\nstderr: [err]\n")));
    }

    // A large listing is parsed whole; the diagnostic text shows only its start and its size.
    void largeListingShownInPart()
    {
        const QByteArray key = "pub:f:2048:1:78EA5CEEEFDD1684:1797802905:::u:::scSC:\\n"
                               "fpr:::::::::ABCDEF0123456789ABCDEF0123456789ABCDEF01:\\n";
        TestSupport::FakeGpg fake("stdoutrepeat 1000 " + key + "\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doListPublicKeys();
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        // The same key is repeated 1000 times and gives 1000 entries, so each pub record opens a
        // new entry and equal key ids are not merged.
        QCOMPARE(op.keys().size(), 1000);
        QCOMPARE(op.keys().last().parts.first().fingerprint,
                 QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
        const QString diag = op.readDiagnosticText();
        const qsizetype total = (key.size() - 2) * 1000; // each of the two "\\n" escapes is one byte
        // The output is about 107000 bytes, of which the first 16384 are shown. On failure only
        // the last 300 characters are printed, to keep the test log readable.
        QVERIFY2(diag.contains(QStringLiteral("] (the first 16384 of %1 bytes)\n").arg(total)),
                 qPrintable(diag.right(300)));
        // Leaves room for the other pieces of the text next to the 16384 bytes shown, yet is far
        // too small for the whole listing.
        QVERIFY(diag.size() < 20000);
    }

    void listingParsed()
    {
        // The colon in the name passes through three levels: four backslashes here are two in the
        // script and one in the output, where gpg's listing format writes a colon inside a field
        // as \x3a. The parser has to split the fields first and decode afterwards, or "Alice: A"
        // would be torn apart at the colon.
        TestSupport::FakeGpg fake("stdout /h/pubring.kbx\\n-------\\n"
                                  "pub:f:2048:1:78EA5CEEEFDD1684:1797802905:::u:::scSC:\\n"
                                  "fpr:::::::::0C5030760C8898C73D02D41F78EA5CEEEFDD1684:\\n"
                                  "uid:f::::1797802905::H::Alice\\\\x3a A <a@example.org>:\\n"
                                  "sub:f:2048:1:D5FB6D62B898ED4C:1797802905::::::e:\\n\n"
                                  "exit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doListPublicKeys();
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        QCOMPARE(op.keyringFile(), QStringLiteral("/h/pubring.kbx"));
        const QList<GpgOp::KeyEntry> keys = op.keys();
        QCOMPARE(keys.size(), 1);
        // The primary key is parts.at(0) and the subkey follows it, so one sub record gives a size
        // of 2.
        QCOMPARE(keys.at(0).parts.size(), 2);
        QCOMPARE(keys.at(0).parts.at(0).fingerprint,
                 QStringLiteral("0C5030760C8898C73D02D41F78EA5CEEEFDD1684"));
        QCOMPARE(keys.at(0).userIds, QStringList{QStringLiteral("Alice: A <a@example.org>")});
        QVERIFY(keys.at(0).isTrusted);
    }

    // gpg writes a large listing in pieces, which end anywhere in a line; the last may still be with
    // the runner when gpg ends.
    void listingInPieces()
    {
        // The cuts are placed where a parser working piece by piece would go wrong: inside the row
        // of dashes, and inside the date, where "179780" and "2905" must join to 1797802905. The
        // last piece has no line end, so its subkey is found only if the remaining text is parsed
        // when gpg ends.
        TestSupport::FakeGpg fake(
            "stdout /h/pubring.kbx\\n---\nsleep 50\n"
            "stdout ----\\npub:f:2048:1:78EA5CEEEFDD1684:179780\nsleep 50\n"
            "stdout 2905:::u:::scSC:\\nfpr:::::::::0C5030760C8898C73D02D41F78EA5CEEEFDD1684:\\n"
            "uid:f::::1797802905::H::Alice:\\n\nsleep 50\n"
            "stdout sub:f:2048:1:D5FB6D62B898ED4C:1797802905::::::e:\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doListPublicKeys();
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        QCOMPARE(op.keyringFile(), QStringLiteral("/h/pubring.kbx"));
        const QList<GpgOp::KeyEntry> keys = op.keys();
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).parts.size(), 2);
        QCOMPARE(keys.at(0).parts.at(0).creationDate.toSecsSinceEpoch(), 1797802905);
        // This id stands in the unfinished last line, so it shows that the line was not dropped.
        QCOMPARE(keys.at(0).parts.at(1).id, QStringLiteral("D5FB6D62B898ED4C"));
        QCOMPARE(keys.at(0).userIds, QStringList{QStringLiteral("Alice")});
    }

    // A listing is believed only when gpg exits with 0.
    void listingFailed()
    {
        // The record itself is well formed. The exit code of 2 alone must make the operation fail
        // and leave keys() empty, so that a caller doesn't take a partial listing for a complete
        // one.
        TestSupport::FakeGpg fake("stdout pub:f:2048:1:AAAA:1::::::sc:\\n\nexit 2\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doListSecretKeys();
        QVERIFY(finished.wait(20000));
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorUnknown);
        QVERIFY(op.keys().isEmpty());
    }

    void runnerError()
    {
        GpgOp op(QStringLiteral("/nonexistent/bin/gpg"));
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doEncrypt(QStringList{QStringLiteral("R")});
        op.write("data");
        op.endWrite();
        // The program can't be started, yet the failure has to arrive through the event loop:
        // finished emitted inside doEncrypt would be missed by this wait. The write and endWrite
        // before it must be accepted without harm.
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.count(), 1);
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        const QString diag = op.readDiagnosticText();
        QVERIFY(diag.contains(QStringLiteral("GPG Process Error: FailedToStart\n")));
        // Nothing was output, so neither stream gets a bracketed block, not even an empty one.
        QVERIFY(!diag.contains(QStringLiteral("stdout: [")));
        QVERIFY(!diag.contains(QStringLiteral("stderr: [")));
        QVERIFY(diag.endsWith(QStringLiteral("GpgAction error: ErrorProcess\n")));
        QVERIFY(!op.isActive());
    }

    // The status line reports a good decryption before the process kills itself with signal 9. How
    // the process ended outweighs the status, or output that was cut short could pass as complete.
    void crashedProcess()
    {
        TestSupport::FakeGpg fake("status DECRYPTION_OKAY\nkill 9\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doDecrypt();
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        QVERIFY(!op.success());
        QVERIFY(op.readDiagnosticText().contains(QStringLiteral("GPG Process Error: UnexpectedExit\n")));
    }

    // Pieces added within one pass of the event loop give one announcement.
    void diagnosticAnnouncedOncePerPass()
    {
        // The action is used directly, with no process behind it, so the test alone decides when a
        // piece is added. No event is processed between the first two calls, which puts them in
        // one pass.
        GpgAction action;
        QSignalSpy spy(&action, &GpgAction::readyReadDiagnosticText);
        action.handleStatusLine(QStringLiteral("A"));
        action.handleStatusLine(QStringLiteral("B"));
        QTRY_COMPARE(spy.count(), 1);
        action.handleStatusLine(QStringLiteral("C"));
        // The text of the first pass is still unread here. A further piece must be announced all
        // the same, so the announcement doesn't depend on the caller having taken the earlier
        // text.
        QTRY_COMPARE(spy.count(), 2);
        // Gives a surplus announcement time to arrive; QTRY_COMPARE returns as soon as the count
        // is 2 and would not see a third.
        QTest::qWait(20);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(action.readDiagnosticText(), QStringLiteral("{A}\n{B}\n{C}\n"));
        QCOMPARE(action.readDiagnosticText(), QString());
    }

    // The runner's progress texts and the run's pieces, in order, with the outcome report last.
    void diagnosticTextOfARun()
    {
        TestSupport::FakeGpg fake("status BEGIN_ENCRYPTION 2 9\nstderr note\\n\nexit 0\n");
        GpgOp op(fake.program());
        QString announced;
        // Takes the text as it is announced. Since reading empties it, the pieces are joined here
        // and the rest is added after the end.
        connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { announced += op.readDiagnosticText(); });
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doEncrypt(QStringList{QStringLiteral("R")});
        op.endWrite();
        QVERIFY(finished.wait(20000));
        const QString all = announced + op.readDiagnosticText();
        const QStringList order{QStringLiteral("GPGProc: Running: ["),
                                QStringLiteral("{BEGIN_ENCRYPTION 2 9}\n"),
                                QStringLiteral("GPG Process Finished: exitStatus=0\n"),
                                QStringLiteral("stderr: [note\n]\n"), QStringLiteral("GpgAction success\n")};
        // The search position moves behind each piece found, so the pieces must appear in the
        // listed order while other text may stand between them.
        int at = 0;
        for (const QString &piece : order) {
            const int found = all.indexOf(piece, at);
            QVERIFY2(found >= 0, qPrintable(piece));
            at = found + piece.size();
        }
        QVERIFY(all.endsWith(QStringLiteral("GpgAction success\n")));
    }

    // The next starter drops text nobody took.
    void diagnosticTextDroppedByNextStart()
    {
        TestSupport::FakeGpg fake("stderr first\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doCheckVersion();
        QVERIFY(finished.wait(20000));
        // The same GpgOp is started again with a new script, and nothing has read the text of the
        // first run. The spy's wait below needs a fresh signal, so the finished of the first run
        // can't satisfy it.
        fake.setScript("stderr second\nexit 0\n");
        op.doCheckVersion();
        QVERIFY(finished.wait(20000));
        const QString diag = op.readDiagnosticText();
        QVERIFY(diag.contains(QStringLiteral("stderr: [second]")));
        QVERIFY(!diag.contains(QStringLiteral("first")));
    }

    // Results describe the last finished operation; a new start clears them.
    void resultsClearedByStart()
    {
        TestSupport::FakeGpg fake("status GOODSIG AAAA x\nstatus VALIDSIG F 2026-12-20 1797802986\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doVerify();
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        QVERIFY(op.wasSigned());
        // A script that hangs keeps the second operation unfinished. The checks that follow
        // therefore see the state left by the starter, not the results of a second run.
        fake.setScript("hang\n");
        op.doVerify();
        QVERIFY(op.isActive());
        QVERIFY(!op.success());
        QVERIFY(!op.wasSigned());
        QVERIFY(op.signerId().isEmpty());
        QVERIFY(op.timestamp().isNull());
        QCOMPARE(op.errorCode(), GpgOp::ErrorUnknown);
        // Ends the hanging operation, and isActive() has to be false as soon as reset() returns,
        // without a pass of the event loop.
        op.reset();
        QVERIFY(!op.isActive());
    }
};

// Provides an application object without a GUI, which the event loop and the signals need. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestGpgActionDataFlow)
#include "tst_gpgaction_dataflow.moc"
