// SPDX-License-Identifier: LGPL-2.1-or-later
// Key store entries: their type, id and serialised form, and the escaping inside that form.

#include "mykeystoreentry.h"
#include "mypgpkeycontext.h"
#include "providertest.h"

#include <QtTest>

using namespace gpgVESKPlugin;

namespace {

using ProviderTest::NullProvider;

// Builds a key without running gpg: one key part and one user id go into a KeyEntry, and the
// context takes its properties from that. The context is created here and handed to the returned
// key through change(), so callers have nothing to delete.
VESK::PGPKey makeKey(VESK::Provider *p, const QString &id, const QString &uid, bool secret)
{
    GpgOp::KeyPart part;
    part.id = id;
    // Thirty-two fixed digits plus the last eight characters of the id make 40, the length of a v4
    // fingerprint. The id 6E49C1FCAFBDFF11 contributes AFBDFF11; an eight-character id goes in
    // whole.
    part.fingerprint = QStringLiteral("ABCDEF0123456789ABCDEF0123456789") + id.right(8);
    GpgOp::KeyEntry entry;
    entry.parts.append(part);
    entry.userIds << uid;
    MyPGPKeyContext *kc = new MyPGPKeyContext(p);
    kc->setFromKeyEntry(entry, secret, true, true);
    VESK::PGPKey key;
    key.change(kc);
    return key;
}

} // namespace

class TestKeyStoreEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escape_data();
    void escape();
    void unescape_data();
    void unescape();
    void entryType();
    void serializeAndClone();

private:
    // Keys, entries and clones are given its address, so it has to outlive them. As a member it
    // does, because the tests keep those objects in local variables.
    NullProvider provider;
};

// A colon becomes backslash c and a backslash is doubled. The literals double each backslash once
// more for C++, so "a\\cb" is the four characters a, \, c, b.
void TestKeyStoreEntry::escape_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("tag") << QStringLiteral("vesk-gnupg-1") << QStringLiteral("vesk-gnupg-1");
    QTest::newRow("key id") << QStringLiteral("6DD8BE70CE05A1B1") << QStringLiteral("6DD8BE70CE05A1B1");
    QTest::newRow("colon") << QStringLiteral("a:b") << QStringLiteral("a\\cb");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("a\\\\b");
    QTest::newRow("backslash then colon") << QStringLiteral("\\:") << QStringLiteral("\\\\\\c");
    QTest::newRow("colon then backslash") << QStringLiteral(":\\") << QStringLiteral("\\c\\\\");
    // The plain text here already looks like an escaped colon. Unless its backslash is doubled,
    // unescaping would turn it into ":".
    QTest::newRow("backslash c") << QStringLiteral("\\c") << QStringLiteral("\\\\c");
    QTest::newRow("only colons") << QStringLiteral("::") << QStringLiteral("\\c\\c");
    QTest::newRow("non-ASCII") << QStringLiteral("J\u00f6rg: x") << QStringLiteral("J\u00f6rg\\c x");
}

// Every row is also a round trip: unescaping the escaped text gives the original back.
void TestKeyStoreEntry::escape()
{
    QFETCH(QString, plain);
    QFETCH(QString, escaped);
    QCOMPARE(escapeEntryString(plain), escaped);
    QCOMPARE(unescapeEntryString(escaped), plain);
    // The colon separates the fields of the serialised form, so one left in an escaped field would
    // split it in two.
    QVERIFY(!escapeEntryString(plain).contains(QLatin1Char(':')));
}

// These are inputs that escaping does not produce, or that show the reading order, so they are
// checked in one direction only. An unknown escape loses both its backslash and the character
// after it.
void TestKeyStoreEntry::unescape_data()
{
    QTest::addColumn<QString>("escaped");
    QTest::addColumn<QString>("plain");

    QTest::newRow("unknown escape dropped") << QStringLiteral("a\\xb") << QStringLiteral("ab");
    QTest::newRow("capital C dropped") << QStringLiteral("a\\Cb") << QStringLiteral("ab");
    QTest::newRow("trailing backslash") << QStringLiteral("ab\\") << QStringLiteral("ab");
    QTest::newRow("lone backslash") << QStringLiteral("\\") << QString();
    // The text is \\c. Reading from the left uses up both backslashes as a pair, and c stays an
    // ordinary letter; replacing every \c first would wrongly give a backslash and a colon.
    QTest::newRow("escaped backslash before c") << QStringLiteral("\\\\c") << QStringLiteral("\\c");
    QTest::newRow("plain colon kept") << QStringLiteral("a:b") << QStringLiteral("a:b");
    QTest::newRow("tag with empty escapes")
        << QStringLiteral("vesk-\\xgnupg-1\\q") << QStringLiteral("vesk-gnupg-1");
}

void TestKeyStoreEntry::unescape()
{
    QFETCH(QString, escaped);
    QFETCH(QString, plain);
    QCOMPARE(unescapeEntryString(escaped), plain);
}

void TestKeyStoreEntry::entryType()
{
    const VESK::PGPKey pub =
        makeKey(&provider, QStringLiteral("6E49C1FCAFBDFF11"), QStringLiteral("Bob"), false);
    const VESK::PGPKey sec =
        makeKey(&provider, QStringLiteral("6E49C1FCAFBDFF11"), QStringLiteral("Bob"), true);

    // The second key decides the type: a null key gives a public entry, a secret key a secret one.
    // The public key is the same in both cases.
    MyKeyStoreEntry publicOnly(pub, VESK::PGPKey(), &provider);
    QCOMPARE(publicOnly.type(), VESK::KeyStoreEntry::TypePGPPublicKey);
    QVERIFY(publicOnly.pgpSecretKey().isNull());
    QCOMPARE(publicOnly.pgpPublicKey().keyId(), QStringLiteral("6E49C1FCAFBDFF11"));

    MyKeyStoreEntry withSecret(pub, sec, &provider);
    QCOMPARE(withSecret.type(), VESK::KeyStoreEntry::TypePGPSecretKey);
    QVERIFY(withSecret.pgpSecretKey().isSecret());
}

void TestKeyStoreEntry::serializeAndClone()
{
    // An id holding both special characters shows that the key id field is escaped.
    const QString oddId = QStringLiteral("AB:CD\\EF");
    const VESK::PGPKey pub = makeKey(&provider, oddId, QStringLiteral("Odd <odd@example.org>"), false);
    const VESK::PGPKey sec = makeKey(&provider, oddId, QStringLiteral("Odd <odd@example.org>"), true);
    MyKeyStoreEntry e(pub, sec, &provider);
    e.storeIdString = QStringLiteral("vesk-gnupg");
    e.storeNameString = QStringLiteral("GnuPG Keyring");

    QCOMPARE(e.id(), oddId);
    QCOMPARE(e.name(), QStringLiteral("Odd <odd@example.org>"));
    const QString s = e.serialize();
    // The id AB:CD\EF becomes AB\cCD\\EF, while the colon after the tag stays bare as the
    // separator.
    QCOMPARE(s, QStringLiteral("vesk-gnupg-1:AB\\cCD\\\\EF"));
    QCOMPARE(s.count(QLatin1Char(':')), 1);
    QCOMPARE(unescapeEntryString(s.section(QLatin1Char(':'), 1)), e.id());
    // The free function gives the same string from the id alone, so an entry can be named without
    // having one.
    QCOMPARE(serializedEntryString(oddId), s);

    // The clone belongs to the caller and comes back as the general context type, hence the scoped
    // pointer and the cast. The store id and name must be carried over too, although they were set
    // from outside after construction.
    QScopedPointer<VESK::Provider::Context> copy(e.clone());
    const MyKeyStoreEntry *c = qobject_cast<const MyKeyStoreEntry *>(copy.data());
    QVERIFY(c);
    QCOMPARE(c->type(), e.type());
    QCOMPARE(c->id(), e.id());
    QCOMPARE(c->name(), e.name());
    QCOMPARE(c->storeId(), QStringLiteral("vesk-gnupg"));
    QCOMPARE(c->storeName(), QStringLiteral("GnuPG Keyring"));
    QCOMPARE(c->serialize(), s);
    QCOMPARE(c->pgpSecretKey().keyId(), oddId);
    QCOMPARE(c->provider(), &provider);
}

QTEST_GUILESS_MAIN(TestKeyStoreEntry)
#include "tst_keystoreentry.moc"
