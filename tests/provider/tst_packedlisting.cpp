// SPDX-License-Identifier: LGPL-2.1-or-later
// The packed key listing of the key store gives back every field of every key as it was put in,
// and its id indexes find the first key in listing order, as a scan would.

#include "packedlisting.h"

#include <QTest>
#include <QTimeZone>

using namespace gpgVESKPlugin;

namespace {

// Builds key listings by hand, packs them and checks what comes back, without running gpg. One
// test unpacks three keys full of edge values and compares them field by field with the originals;
// the other looks ids up in a small listing and compares the positions found with a table, where
// -1 stands for a miss. Positions are those of the list given to the constructor, so the order of
// the keys matters in both.
GpgOp::KeyPart part(const QString &id, const QString &fingerprint, int caps)
{
    GpgOp::KeyPart p;
    p.id = id;
    p.fingerprint = fingerprint;
    p.keygrip = QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567");
    p.type = GpgOp::KeyPart::Rsa;
    p.bits = 3072;
    p.caps = caps;
    p.creationDate = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    return p;
}

// A failing QCOMPARE returns from this helper only: roundTrip() goes on with the next key, and the
// test still counts as failed.
void compareEntries(const GpgOp::KeyEntry &got, const GpgOp::KeyEntry &want)
{
    QCOMPARE(got.userIds, want.userIds);
    QCOMPARE(got.isTrusted, want.isTrusted);
    QCOMPARE(got.isRevoked, want.isRevoked);
    QCOMPARE(got.isExpired, want.isExpired);
    QCOMPARE(got.isDisabled, want.isDisabled);
    QCOMPARE(got.ownerTrust, want.ownerTrust);
    QCOMPARE(got.usableCaps, want.usableCaps);
    // Checked before the loop, so that at(n) stays within both lists.
    QCOMPARE(got.userIdRecords.size(), want.userIdRecords.size());
    for (int n = 0; n < want.userIdRecords.size(); ++n) {
        const GpgOp::UserIdRecord &g = got.userIdRecords.at(n);
        const GpgOp::UserIdRecord &w = want.userIdRecords.at(n);
        QCOMPARE(g.text, w.text);
        QCOMPARE(g.validity, w.validity);
        QCOMPARE(g.isRevoked, w.isRevoked);
        QCOMPARE(g.isExpired, w.isExpired);
    }
    QCOMPARE(got.parts.size(), want.parts.size());
    for (int n = 0; n < want.parts.size(); ++n) {
        const GpgOp::KeyPart &g = got.parts.at(n);
        const GpgOp::KeyPart &w = want.parts.at(n);
        QCOMPARE(g.id, w.id);
        QCOMPARE(g.fingerprint, w.fingerprint);
        QCOMPARE(g.keygrip, w.keygrip);
        QCOMPARE(g.cardSerial, w.cardSerial);
        QCOMPARE(g.type, w.type);
        QCOMPARE(g.bits, w.bits);
        QCOMPARE(g.caps, w.caps);
        QCOMPARE(g.creationDate, w.creationDate);
        // Compared besides the value, since equality alone need not tell a missing time from one
        // that is merely invalid.
        QCOMPARE(g.creationDate.isNull(), w.creationDate.isNull());
        QCOMPARE(g.expirationDate, w.expirationDate);
        QCOMPARE(g.expirationDate.isNull(), w.expirationDate.isNull());
        QCOMPARE(g.algorithm, w.algorithm);
        QCOMPARE(g.curve, w.curve);
        QCOMPARE(g.isRevoked, w.isRevoked);
        QCOMPARE(g.isExpired, w.isExpired);
        QCOMPARE(g.isDisabled, w.isDisabled);
    }
}

} // namespace

class TestPackedListing : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip();
    void lookups_data();
    void lookups();
};

void TestPackedListing::roundTrip()
{
    QList<GpgOp::KeyEntry> keys;
    GpgOp::KeyEntry a;
    a.parts << part(QStringLiteral("AAAAAAAAAAAAAAAA"), QStringLiteral("F1"), GpgOp::KeyPart::CanSign)
            << part(QStringLiteral("BBBBBBBBBBBBBBBB"), QString(), GpgOp::KeyPart::CanEncrypt);
    a.parts[1].keygrip.clear();
    a.parts[1].cardSerial = QStringLiteral("D2760001240102010006012345670000");
    a.parts[1].type = GpgOp::KeyPart::UnknownAlgorithm;
    // Has to come back negative, which a field without a sign would not give.
    a.parts[1].bits = -1;
    a.parts[1].expirationDate = QDateTime::fromSecsSinceEpoch(4102444800LL, QTimeZone::utc()); // after 2038
    // One day before the epoch. This needs a sign, and the expiry above exceeds 2147483647, so
    // neither kind of 32-bit count of seconds could hold both.
    a.parts[1].creationDate = QDateTime::fromSecsSinceEpoch(-86400, QTimeZone::utc());
    // Text outside ASCII, an empty one, one with a NUL inside that would shrink from six
    // characters to three if read up to the NUL, and one too long for a length kept in a single
    // byte.
    a.userIds << QStringLiteral("Ærøskøbing <a@example.org>") << QString() << QStringLiteral("nul\u0000in")
              << QString(300, QLatin1Char('x'));
    a.isTrusted = true;
    a.isExpired = true;
    a.ownerTrust = GpgOp::TrustUltimate;
    a.usableCaps = GpgOp::KeyPart::CanSign | GpgOp::KeyPart::CanCertify;
    a.parts[0].algorithm = 22;
    a.parts[0].curve = QStringLiteral("ed25519");
    a.parts[0].isDisabled = true;
    a.parts[1].algorithm = 18;
    a.parts[1].isRevoked = true;
    a.parts[1].isExpired = true;
    // The records' texts: those of userIds (the second empty, as is the text in its place), one that
    // differs from its user id, and one more than there are user ids.
    const QStringList recordTexts = {a.userIds.at(0), QString(), QStringLiteral("other"), a.userIds.at(3),
                                     QStringLiteral("extra")};
    for (int n = 0; n < recordTexts.size(); ++n) {
        GpgOp::UserIdRecord uid;
        uid.text = recordTexts.at(n);
        uid.validity = n;
        // Together with the next line this gives all four combinations: neither flag for 0 and 2,
        // revoked for 1, expired for 3, both for 4.
        uid.isRevoked = n == 1 || n == 4;
        uid.isExpired = n >= 3;
        a.userIdRecords << uid;
    }
    GpgOp::KeyEntry b; // no parts, no user ids
    // The first key sets the trusted and expired flags and this one the other two, so a flag
    // stored in the place of one from the other pair shows.
    b.isRevoked = true;
    b.isDisabled = true;
    b.ownerTrust = GpgOp::TrustNever;
    b.ownerTrust = GpgOp::OwnerTrustMarginal;
    GpgOp::KeyEntry c;
    // Neither hexadecimal nor sixteen characters long, so the id has to be kept as text.
    c.parts << part(QStringLiteral("not an id"), QStringLiteral("F3"), 0);
    // A time read from an ISO field without a zone is local time, and stays so.
    c.parts[0].creationDate = QDateTime::fromString(QStringLiteral("20240102T030405"), Qt::ISODate);
    keys << a << b << c;

    const PackedListing packed(keys);
    QCOMPARE(packed.size(), 3);
    for (int n = 0; n < keys.size(); ++n)
        compareEntries(packed.at(n), keys.at(n));
    // Equal QDateTime values may differ in time spec, as equality compares the moment, so the spec
    // needs a check of its own.
    QCOMPARE(packed.at(2).parts.first().creationDate.timeSpec(), Qt::LocalTime);
    QCOMPARE(packed.keys().size(), 3);
    QCOMPARE(packed.primaryId(0), QStringLiteral("AAAAAAAAAAAAAAAA"));
    QCOMPARE(packed.primaryFingerprint(0), QStringLiteral("F1"));
    // A key without parts gives empty strings here.
    QCOMPARE(packed.primaryId(1), QString());
    QCOMPARE(packed.primaryFingerprint(1), QString());
    QCOMPARE(PackedListing().size(), 0);
}

void TestPackedListing::lookups_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("primary");
    QTest::addColumn<int>("any");

    QTest::newRow("primary") << "1111111111111111" << 0 << 0;
    // This id is a subkey of keys 0 and 1 and the primary of none, so the first search misses and
    // the second stops at 0.
    QTest::newRow("subkey") << "2222222222222222" << -1 << 0;
    // The second key repeats the first one's subkey as its primary: the first in listing order wins.
    QTest::newRow("primary of a later key") << "3333333333333333" << 1 << 1;
    // Keys 2 and 3 both have it as their primary.
    QTest::newRow("duplicate primary: first wins") << "4444444444444444" << 2 << 2;
    QTest::newRow("an id that is not hex") << "xyz" << 4 << 4;
    QTest::newRow("lower case misses") << "aaaaaaaaaaaaaaaa" << -1 << -1;
    QTest::newRow("upper case of it") << "AAAAAAAAAAAAAAAA" << 5 << 5;
    // The first sixteen digits, and equally the low 64 bits, are the id of key 0; an id cut to
    // that size would wrongly match.
    QTest::newRow("seventeen digits") << "11111111111111111" << -1 << -1;
    // As a number this is 0, so it would hit if "xyz" were indexed as a zero.
    QTest::newRow("missing") << "0000000000000000" << -1 << -1;
    QTest::newRow("empty") << "" << -1 << -1;
}

void TestPackedListing::lookups()
{
    QFETCH(QString, id);
    QFETCH(int, primary);
    QFETCH(int, any);

    // The first id becomes the primary part and the rest become subkeys.
    auto key = [](const QStringList &ids) {
        GpgOp::KeyEntry e;
        for (const QString &i : ids)
            e.parts << part(i, QString(), 0);
        return e;
    };
    // The expected numbers in lookups_data() are positions in this list, so a key put in anywhere
    // but at the end shifts them.
    const QList<GpgOp::KeyEntry> keys{
        key({QStringLiteral("1111111111111111"), QStringLiteral("2222222222222222")}),
        key({QStringLiteral("3333333333333333"), QStringLiteral("2222222222222222")}),
        key({QStringLiteral("4444444444444444")}),
        key({QStringLiteral("4444444444444444"), QStringLiteral("1111111111111111")}),
        key({QStringLiteral("xyz")}),
        key({QStringLiteral("AAAAAAAAAAAAAAAA")}),
    };
    const PackedListing packed(keys);
    QCOMPARE(packed.indexOfPrimaryId(id), primary);
    QCOMPARE(packed.indexOfAnyId(id), any);
}

QTEST_GUILESS_MAIN(TestPackedListing)
#include "tst_packedlisting.moc"
