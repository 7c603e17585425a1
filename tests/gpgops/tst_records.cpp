// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgop.h"

#include <QTimeZone>
#include <QtTest>

using namespace gpgVESKPlugin;

// Pins down the plain records that GpgOp uses to describe results, keys and events. One slot reads
// default-constructed records, one ties enumerators to their numbers, and two show that assigning
// or copying a record leaves nothing of the old value and no visible link to the source. The slots
// build their records locally and start no operation, so they can run alone and in any order.
class TestRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults()
    {
        // A const object without an initializer compiles only if its type has a constructor of its
        // own or default values for its members.
        const GpgOp::Result result;
        QCOMPARE(result.success, false);
        // A result that nobody has filled in reads as a failure, so an operation that ends early
        // cannot pass for a success.
        QCOMPARE(result.errorCode, GpgOp::ErrorUnknown);
        QCOMPARE(int(result.errorCode), 8);
        QCOMPARE(result.wasSigned, false);
        QVERIFY(result.keys.isEmpty());
        QVERIFY(result.keyringFile.isEmpty());
        QVERIFY(result.noSecretKeyId.isEmpty());
        QVERIFY(result.signerId.isEmpty());
        QVERIFY(result.timestamp.isNull());

        const GpgOp::KeyPart part;
        QVERIFY(part.id.isEmpty());
        QCOMPARE(part.type, int(GpgOp::KeyPart::UnknownAlgorithm));
        QCOMPARE(part.type, 3);
        QCOMPARE(part.bits, 0);
        QCOMPARE(part.caps, 0);
        QVERIFY(part.creationDate.isNull());
        QVERIFY(part.expirationDate.isNull());
        QVERIFY(part.fingerprint.isEmpty());

        const GpgOp::KeyEntry entry;
        QVERIFY(entry.parts.isEmpty());
        QVERIFY(entry.userIds.isEmpty());
        QCOMPARE(entry.isTrusted, false);

        const GpgOp::Event event;
        QCOMPARE(event.type, GpgOp::Event::EventNone);
        QCOMPARE(event.written, 0);
        QVERIFY(event.keyId.isEmpty());
    }

    // The values travel as plain numbers between layers; a renumbering would be silent.
    void enumerationValues()
    {
        QCOMPARE(int(GpgOp::DeleteKey), 15);
        QCOMPARE(int(GpgOp::ListAgentKeys), 17);
        QCOMPARE(int(GpgOp::ImportKeys), 18);
        QCOMPARE(int(GpgOp::DeleteSecretAndPublicKey), 21);
        QCOMPARE(int(GpgOp::ImportRecord::NewSubkeys), 8);
        QCOMPARE(int(GpgOp::ImportRecord::ProblemStoring), 4);
        QCOMPARE(int(GpgOp::SymmetricEncrypt), 28);
        QCOMPARE(int(GpgOp::OwnerTrustUltimate), 4);
        QCOMPARE(int(GpgOp::ErrorDecryptNoKey), 7);
        QCOMPARE(int(GpgOp::VerifyNoKey), 2);
        QCOMPARE(int(GpgOp::KeyPart::ElGamal), 2);
        // The OR is 15 = 1 + 2 + 4 + 8 only when the four flags together fill the low four bits
        // and set no higher one. With one bit each they are therefore distinct, and caps can hold
        // a mixture of them.
        QCOMPARE(GpgOp::KeyPart::CanEncrypt | GpgOp::KeyPart::CanSign | GpgOp::KeyPart::CanCertify |
                     GpgOp::KeyPart::CanAuth,
                 15);
        QCOMPARE(int(GpgOp::Event::ReadyReadDiagnosticText), 6);
    }

    void assignmentReplacesEntry()
    {
        // The target starts fuller than the source in every field, so that anything merged or left
        // behind would show.
        GpgOp::KeyPart a1;
        a1.id = QStringLiteral("A1");
        GpgOp::KeyPart a2;
        a2.id = QStringLiteral("A2");
        GpgOp::KeyEntry target;
        target.parts << a1 << a2;
        target.userIds << QStringLiteral("one") << QStringLiteral("two");
        target.isTrusted = true;

        GpgOp::KeyPart b1;
        b1.id = QStringLiteral("B1");
        b1.caps = GpgOp::KeyPart::CanSign;
        GpgOp::KeyEntry source;
        source.parts << b1;

        // The source has no user ids and isTrusted is false: empty and false values must overwrite
        // as well.
        target = source;
        QCOMPARE(target.parts.size(), 1);
        QCOMPARE(target.parts.at(0).id, QStringLiteral("B1"));
        QCOMPARE(target.parts.at(0).caps, int(GpgOp::KeyPart::CanSign));
        QVERIFY(target.userIds.isEmpty());
        QCOMPARE(target.isTrusted, false);
    }

    void copiesAreIndependent()
    {
        GpgOp::KeyPart part;
        part.id = QStringLiteral("ORIGINAL");
        GpgOp::KeyEntry entry;
        entry.parts << part;
        entry.userIds << QStringLiteral("uid");
        GpgOp::Result original;
        original.success = true;
        original.keys << entry;
        original.timestamp = QDateTime::fromSecsSinceEpoch(1000, QTimeZone::utc());

        GpgOp::Result copy(original);
        // The non-const operator[] detaches Qt's implicitly shared lists, first keys and then the
        // nested parts. The original is read through at() below and must still hold the old id.
        copy.keys[0].parts[0].id = QStringLiteral("CHANGED");
        copy.keys[0].userIds.clear();
        copy.success = false;
        QCOMPARE(original.keys.at(0).parts.at(0).id, QStringLiteral("ORIGINAL"));
        QCOMPARE(original.keys.at(0).userIds, QStringList(QStringLiteral("uid")));
        QCOMPARE(original.success, true);

        GpgOp::Result assigned;
        assigned = original;
        QCOMPARE(assigned.keys.size(), 1);
        QCOMPARE(assigned.keys.at(0).parts.at(0).id, QStringLiteral("ORIGINAL"));
        QCOMPARE(assigned.timestamp, original.timestamp);
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
