// SPDX-License-Identifier: LGPL-2.1-or-later
// Synchronous use of GpgOp: notices as events from waitForEvent, and abandoning a run.

#include "gpgaction.h"
#include "gpgop.h"
#include "testsupport.h"

#include <vesk/securearray.h>

#include <QtTest>

using namespace gpgVESKPlugin;

namespace {

// Every event up to Finished, answering prompts on the way.
QList<GpgOp::Event> collectEvents(GpgOp &op)
{
    QList<GpgOp::Event> events;
    // The bound keeps a stream of events that lacks a Finished from holding the test forever;
    // after 1000 events the list goes back as it is.
    for (int n = 0; n < 1000; ++n) {
        const GpgOp::Event e = op.waitForEvent(-1);
        events << e;
        if (e.type == GpgOp::Event::NeedPassphrase)
            op.submitPassphrase(VESK::SecureArray("pass"));
        else if (e.type == GpgOp::Event::NeedCard)
            op.cardOkay();
        // EventNone has to stop the loop too, since it means that nothing is left to wait for. The
        // event is already in the list by now, so a caller tells a complete run from one that
        // stopped early by looking at the last entry.
        if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone)
            break;
    }
    return events;
}

// Tests that count events or address them by index strip the diagnostic notices first, because
// their expectations name only the remaining ones.
QList<GpgOp::Event> withoutDiagnostics(const QList<GpgOp::Event> &events)
{
    QList<GpgOp::Event> r;
    for (const GpgOp::Event &e : events) {
        if (e.type != GpgOp::Event::ReadyReadDiagnosticText)
            r << e;
    }
    return r;
}

// Looks for the pid among the children of the test process. A pid that was never a child counts as
// gone as well, which is why abandonedByNextStarter first checks that the process is there before
// it expects it to vanish.
bool processGone(qint64 pid)
{
    return !TestSupport::childProcesses().contains(pid);
}

} // namespace

class TestGpgOpSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These cases use the conversion rules of a gpg whose text has CR LF line ends (Windows).
    void initTestCase() { GpgAction::setLineEndingConversion(true); }

    // No operation was started on this object, so waiting has to return at once with EventNone,
    // whether the argument is -1 or 0. A wait that blocked here would hang the test.
    void nothingToWaitFor()
    {
        GpgOp op(TestSupport::fakeGpgPath());
        QCOMPARE(op.waitForEvent(-1).type, GpgOp::Event::EventNone);
        QCOMPARE(op.waitForEvent(0).type, GpgOp::Event::EventNone);
    }

    // Both prompts come from one batch of status lines, so both notices arrive during one wait.
    void eventsInOrder()
    {
        // The doubled backslashes reach the fake as the two characters \n inside one statusraw
        // line, so three status lines go out together. The plain \n ends a line of the script
        // itself. The two readcommand lines then take one answer each, the passphrase and the card
        // confirmation.
        TestSupport::FakeGpg fake(
            "statusraw [GNUPG:] USERID_HINT AAAA x\\n[GNUPG:] GET_HIDDEN passphrase.enter\\n"
            "[GNUPG:] GET_LINE cardctrl.insert_card.okay\\n\n"
            "readcommand\nreadcommand\n"
            "stdout plain text\n"
            "status DECRYPTION_OKAY\n"
            "exit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        QSignalSpy passphrase(&op, &GpgOp::needPassphrase);
        op.doDecrypt();
        op.endWrite();

        QByteArray out;
        QList<GpgOp::Event> events;
        for (int n = 0; n < 1000; ++n) {
            const GpgOp::Event e = op.waitForEvent(-1);
            events << e;
            if (e.type == GpgOp::Event::NeedCard) {
                // Answered only after both prompts were seen.
                op.submitPassphrase(VESK::SecureArray("pass"));
                op.cardOkay();
            } else if (e.type == GpgOp::Event::ReadyRead) {
                // Output is taken as it is announced, and once more after the loop, so bytes that
                // no ReadyRead event had covered before Finished still count in the comparison.
                out += op.read();
            } else if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone) {
                break;
            }
        }
        out += op.read();

        // After filtering, the expected order is NeedPassphrase, NeedCard, then zero or more
        // ReadyRead, then Finished. The size check comes first because the indexes below would be
        // out of range on a shorter list.
        const QList<GpgOp::Event> notices = withoutDiagnostics(events);
        QVERIFY(notices.size() >= 3);
        QCOMPARE(notices.at(0).type, GpgOp::Event::NeedPassphrase);
        QCOMPARE(notices.at(0).keyId, QStringLiteral("AAAA"));
        QCOMPARE(notices.at(1).type, GpgOp::Event::NeedCard);
        QCOMPARE(notices.last().type, GpgOp::Event::Finished);
        for (int i = 2; i + 1 < notices.size(); ++i)
            QCOMPARE(notices.at(i).type, GpgOp::Event::ReadyRead);
        QCOMPARE(out, QByteArray("plain text"));
        // The recording holds both answers in order: "pass" with its line feed, then the empty
        // line that confirms the card.
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("pass\n\n"));
        QVERIFY(op.success());

        // While a caller waits, notices are events and not signals.
        QCOMPARE(finished.count(), 0);
        QCOMPARE(passphrase.count(), 0);

        // Nothing left after Finished.
        QCOMPARE(op.waitForEvent(-1).type, GpgOp::Event::EventNone);
        QCOMPARE(op.readDiagnosticText().endsWith(QStringLiteral("GpgAction success\n")), true);
    }

    void bytesWrittenEvents()
    {
        TestSupport::FakeGpg fake("readstdin\nexit 0\n");
        GpgOp op(fake.program());
        // Text mode together with the conversion switched on in initTestCase turns each LF into CR
        // LF on the way to gpg.
        op.setAsciiFormat(true);
        op.doDecrypt();
        op.write("a\nb\n");
        op.endWrite();
        int written = 0;
        for (const GpgOp::Event &e : collectEvents(op)) {
            if (e.type == GpgOp::Event::BytesWritten)
                written += e.written;
        }
        // The caller's bytes are counted, not the converted ones: "a\nb\n" is 4 bytes as written,
        // while gpg receives the 6 bytes of "a\r\nb\r\n". The events are summed because the count
        // may be spread over several of them.
        QCOMPARE(written, 4);
        QCOMPARE(fake.recorded(QStringLiteral("stdin")), QByteArray("a\r\nb\r\n"));
    }

    void diagnosticEvents()
    {
        // NODATA together with exit code 2 has to end as ErrorFormat, both in the diagnostic text
        // and in errorCode().
        TestSupport::FakeGpg fake("status NODATA 1\nsleep 50\nexit 2\n");
        GpgOp op(fake.program());
        op.doVerify();
        op.endWrite();
        const QList<GpgOp::Event> events = collectEvents(op);
        QCOMPARE(events.last().type, GpgOp::Event::Finished);
        bool sawDiagnostic = false;
        for (const GpgOp::Event &e : events)
            sawDiagnostic |= e.type == GpgOp::Event::ReadyReadDiagnosticText;
        QVERIFY(sawDiagnostic);
        const QString diag = op.readDiagnosticText();
        QVERIFY(diag.contains(QStringLiteral("{NODATA 1}\n")));
        QVERIFY(diag.endsWith(QStringLiteral("GpgAction error: ErrorFormat\n")));
        QCOMPARE(op.errorCode(), GpgOp::ErrorFormat);
    }

    // A waiting caller that gets no prompt (no passphrase needed, or the agent asked itself) still
    // sees the run end.
    void noPromptNeeded()
    {
        TestSupport::FakeGpg fake(
            "readstdin\nstatus BEGIN_SIGNING H10\nstatus SIG_CREATED S 1 10 00 1 F\nstdout sig\nexit 0\n");
        GpgOp op(fake.program());
        op.doSign(QStringLiteral("K"));
        op.write("data");
        op.endWrite();
        const QList<GpgOp::Event> events = collectEvents(op);
        for (const GpgOp::Event &e : events)
            QVERIFY(e.type != GpgOp::Event::NeedPassphrase);
        QCOMPARE(events.last().type, GpgOp::Event::Finished);
        QVERIFY(op.success());
    }

    void abandonedByNextStarter_data()
    {
        QTest::addColumn<bool>("synchronous");
        QTest::newRow("signals") << false;
        QTest::newRow("events") << true;
    }

    // A starter over a running operation drops it without a notice, and its process goes away.
    void abandonedByNextStarter()
    {
        QFETCH(bool, synchronous);

        TestSupport::FakeGpg fake("status BEGIN_ENCRYPTION 2 9\nhang\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        QString diag;
        // Each notice is answered by reading the text, and the pieces are joined in diag, so a
        // status line is found even if it arrives over several notices.
        connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { diag += op.readDiagnosticText(); });
        op.doEncrypt(QStringList{QStringLiteral("R")});
        // The status line shows that the fake runs and has read its script.
        QTRY_VERIFY_WITH_TIMEOUT(diag.contains(QStringLiteral("{BEGIN_ENCRYPTION 2 9}")), 20000);
        const qint64 pid = fake.pid();
        QVERIFY(pid > 0);
        QVERIFY(!processGone(pid));

        // The running fake has its script already, so the replacement is for the process that
        // doCheckVersion starts.
        fake.setScript("exit 0\n");
        op.doCheckVersion();
        QCOMPARE(op.op(), GpgOp::CheckVersion);
        if (synchronous) {
            const QList<GpgOp::Event> events = withoutDiagnostics(collectEvents(op));
            // Exactly one notice is expected, the Finished of the version check. A second one
            // would belong to the abandoned encryption.
            QCOMPARE(events.size(), 1);
            QCOMPARE(events.at(0).type, GpgOp::Event::Finished);
            QCOMPARE(finished.count(), 0);
        } else {
            QVERIFY(finished.wait(20000));
            // The extra wait gives a late finished signal of the dropped operation time to arrive
            // before the count is checked.
            QTest::qWait(50);
            QCOMPARE(finished.count(), 1);
        }
        QVERIFY(op.success());
        QVERIFY(!op.readDiagnosticText().contains(QStringLiteral("BEGIN_ENCRYPTION")));
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 20000);
    }

    // reset() drops the running operation the same way.
    void resetWhileRunning()
    {
        TestSupport::FakeGpg fake("status BEGIN_DECRYPTION\nhang\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        QString diag;
        connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { diag += op.readDiagnosticText(); });
        op.doDecrypt();
        QTRY_VERIFY_WITH_TIMEOUT(diag.contains(QStringLiteral("{BEGIN_DECRYPTION}")), 20000);
        const qint64 pid = fake.pid();
        // The pid is read before the reset, while the fake still runs, because afterwards it
        // serves to check that the process went away.
        op.reset();
        QVERIFY(!op.isActive());
        QCOMPARE(op.waitForEvent(-1).type, GpgOp::Event::EventNone);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 20000);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(op.readDiagnosticText(), QString());
    }

    // Destroying the facade ends its gpg as well.
    void destroyedWhileRunning()
    {
        TestSupport::FakeGpg fake("status BEGIN_DECRYPTION\nhang\n");
        // Declared outside the inner block so that the pid outlives the GpgOp, whose destructor
        // runs at the closing brace.
        qint64 pid = 0;
        {
            GpgOp op(fake.program());
            QString diag;
            connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { diag += op.readDiagnosticText(); });
            op.doDecrypt();
            QTRY_VERIFY_WITH_TIMEOUT(diag.contains(QStringLiteral("{BEGIN_DECRYPTION}")), 20000);
            pid = fake.pid();
        }
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 20000);
    }
};

QTEST_GUILESS_MAIN(TestGpgOpSync)
#include "tst_gpgop_sync.moc"
