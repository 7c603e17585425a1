// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/contexts.h>
#include <vesk/keys.h>

#include <QTimeZone>
#include <QtTest>

#include <memory>

using namespace VESK;

namespace {

// Tests the handle classes for keys, store entries, message keys and signatures without gpg, over
// small contexts filled by hand. A handle takes a context through change(), copies of the handle
// share it, and the getters read from it. The key contexts count themselves in liveKeyContexts,
// which shows when a shared context is freed; cleanup() checks after each test that none is left.
// makeKey() is the short way to a filled key.
class TestProvider : public Provider
{
public:
    int veskVersion() const override { return 0x020300; }
    QString name() const override { return QStringLiteral("test"); }
    QStringList features() const override { return QStringList(); }
    // The tests construct their contexts directly, so nothing here needs the provider to make one.
    Context *createContext(const QString &) override { return nullptr; }
};

// Number of TestKeyContext objects alive. Both constructors raise it and the destructor lowers it.
int liveKeyContexts = 0;

// A key context whose properties are public, so a test can fill them in before or after handing
// the context to a key.
class TestKeyContext : public PGPKeyContext
{
public:
    // With withProps false, props() returns null, which stands for a context that has no property
    // record.
    explicit TestKeyContext(Provider *p, bool withProps = true) : PGPKeyContext(p), m_withProps(withProps)
    {
        ++liveKeyContexts;
    }
    // Written out because a generated copy constructor would not count the copy, while the
    // destructor would still subtract it, and the counter would end below zero.
    TestKeyContext(const TestKeyContext &from)
        : PGPKeyContext(from), properties(from.properties), m_withProps(from.m_withProps)
    {
        ++liveKeyContexts;
    }
    ~TestKeyContext() override { --liveKeyContexts; }

    Provider::Context *clone() const override { return new TestKeyContext(*this); }
    // Points into this object, so the result is valid only as long as the context lives.
    const PGPKeyContextProps *props() const override { return m_withProps ? &properties : nullptr; }
    // The text is built from the key id, so a test can tell which context and which of the two
    // export methods answered.
    QByteArray toBinary() const override { return QByteArray("binary of ") + properties.keyId.toLatin1(); }
    QString toAscii() const override { return QStringLiteral("ascii of ") + properties.keyId; }
    ConvertResult fromBinary(const QByteArray &) override { return ErrorDecode; }
    ConvertResult fromAscii(const QString &) override { return ErrorDecode; }

    PGPKeyContextProps properties;

private:
    bool m_withProps;
};

// An entry context around one public key. It leaves isAvailable() and pgpSecretKey() to the base
// class, so that keyStoreEntry() can check the base's answers.
class TestEntryContext : public KeyStoreEntryContext
{
public:
    TestEntryContext(Provider *p, const PGPKey &pub) : KeyStoreEntryContext(p), m_pub(pub) {}
    // Built anew from the provider and the key handle. The clone shares the key's context, so
    // liveKeyContexts does not change.
    Provider::Context *clone() const override { return new TestEntryContext(provider(), m_pub); }
    KeyStoreEntry::Type type() const override { return KeyStoreEntry::TypePGPPublicKey; }
    QString id() const override { return m_pub.keyId(); }
    QString name() const override { return m_pub.primaryUserId(); }
    QString storeId() const override { return QStringLiteral("store"); }
    QString storeName() const override { return QStringLiteral("Store"); }
    QString serialize() const override { return QStringLiteral("entry:") + m_pub.keyId(); }
    PGPKey pgpPublicKey() const override { return m_pub; }

private:
    PGPKey m_pub;
};

// Makes a key with its own new context. The key owns the context from change() on, and it is
// deleted when the last handle sharing it lets go.
PGPKey makeKey(Provider *p, const QString &keyId, const QStringList &userIds = QStringList())
{
    auto *c = new TestKeyContext(p);
    c->properties.keyId = keyId;
    c->properties.userIds = userIds;
    PGPKey key;
    key.change(c);
    return key;
}

} // namespace

class TestKeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void contextCopyKeepsProviderAndType();
    void copiesShareTheContext();
    void keyReadsItsProperties_data();
    void keyReadsItsProperties();
    void keysWithoutPropertiesAreEmpty();
    void keyStoreEntry();
    void secureMessageKeyAndSignature();

private:
    TestProvider m_provider;
};

// Qt Test calls this after each test function and data row, when the function's local handles are
// gone. A count other than zero means a context was leaked or freed once too often.
void TestKeys::cleanup()
{
    QCOMPARE(liveKeyContexts, 0);
}

void TestKeys::contextCopyKeepsProviderAndType()
{
    QObject parent;
    TestKeyContext original(&m_provider);
    original.setParent(&parent);
    std::unique_ptr<Provider::Context> copy(original.clone());
    QCOMPARE(copy->provider(), static_cast<Provider *>(&m_provider));
    QCOMPARE(copy->type(), QStringLiteral("pgpkey"));
    // A copy that inherited the parent would have two owners, the parent and the caller who asked
    // for the clone.
    QCOMPARE(copy->parent(), static_cast<QObject *>(nullptr));
    QVERIFY(copy->sameProvider(&original));

    // Same class and same name as m_provider, but another object: sameProvider() has to compare
    // the objects themselves.
    TestProvider other;
    TestKeyContext foreign(&other);
    QCOMPARE(original.sameProvider(&foreign), false);
    QCOMPARE(original.sameProvider(nullptr), false);
    original.setParent(nullptr);
}

void TestKeys::copiesShareTheContext()
{
    PGPKey a;
    QVERIFY(a.isNull());
    QCOMPARE(a.type(), QString());
    QCOMPARE(a.provider(), static_cast<Provider *>(nullptr));

    a = makeKey(&m_provider, QStringLiteral("AAAA"));
    QVERIFY(!a.isNull());
    QCOMPARE(a.type(), QStringLiteral("pgpkey"));
    QCOMPARE(a.provider(), static_cast<Provider *>(&m_provider));

    PGPKey b(a);
    // Copying the handle copies no context: both return the same pointer and the count stays at
    // one.
    QCOMPARE(b.context(), a.context());
    QCOMPARE(liveKeyContexts, 1);

    // change() replaces the context of one handle; the other keeps the old one alive.
    auto *replacement = new TestKeyContext(&m_provider);
    replacement->properties.keyId = QStringLiteral("BBBB");
    a.change(replacement);
    // a now holds BBBB, and b alone keeps AAAA alive.
    QCOMPARE(liveKeyContexts, 2);
    QCOMPARE(a.keyId(), QStringLiteral("BBBB"));
    QCOMPARE(b.keyId(), QStringLiteral("AAAA"));

    // Drops the last handle on AAAA, so the count falls from 2 to 1, and both handles share BBBB.
    b = a;
    QCOMPARE(liveKeyContexts, 1);
    // Empties only this handle. BBBB lives on through b until b is assigned a null key below.
    a.change(nullptr);
    QVERIFY(a.isNull());
    QCOMPARE(liveKeyContexts, 1);
    b = PGPKey();
    QCOMPARE(liveKeyContexts, 0);
}

void TestKeys::keyReadsItsProperties_data()
{
    QTest::addColumn<QStringList>("userIds");
    QTest::addColumn<QString>("primary");
    // Without user ids the primary one is an empty string; otherwise it is the first in the list.
    QTest::newRow("no user id") << QStringList() << QString();
    QTest::newRow("one") << QStringList{QStringLiteral("Alice <a@example.org>")}
                         << QStringLiteral("Alice <a@example.org>");
    QTest::newRow("first of two") << QStringList{QStringLiteral("Bob"), QStringLiteral("Robert")}
                                  << QStringLiteral("Bob");
}

void TestKeys::keyReadsItsProperties()
{
    QFETCH(QStringList, userIds);
    QFETCH(QString, primary);
    auto *c = new TestKeyContext(&m_provider);
    c->properties.keyId = QStringLiteral("0123456789ABCDEF");
    c->properties.userIds = userIds;
    c->properties.isSecret = true;
    c->properties.inKeyring = false;
    c->properties.isTrusted = true;
    c->properties.creationDate = QDateTime::fromSecsSinceEpoch(1000000000, QTimeZone::utc());
    c->properties.expirationDate = QDateTime::fromSecsSinceEpoch(2000000000, QTimeZone::utc());
    c->properties.fingerprint = QStringLiteral("abcdef");
    // Of the three state flags only this one is set. The other two must read false below, so a
    // getter that reads the wrong flag is caught.
    c->properties.isRevoked = true;
    PGPKey key;
    key.change(c);

    QCOMPARE(key.primaryUserId(), primary);
    QCOMPARE(key.userIds(), userIds);
    QCOMPARE(key.keyId(), QStringLiteral("0123456789ABCDEF"));
    QCOMPARE(key.isSecret(), true);
    QCOMPARE(key.inKeyring(), false);
    QCOMPARE(key.isTrusted(), true);
    QCOMPARE(key.creationDate(), QDateTime::fromSecsSinceEpoch(1000000000, QTimeZone::utc()));
    QCOMPARE(key.expirationDate(), QDateTime::fromSecsSinceEpoch(2000000000, QTimeZone::utc()));
    QCOMPARE(key.fingerprint(), QStringLiteral("abcdef"));
    QCOMPARE(key.isRevoked(), true);
    QCOMPARE(key.isExpired(), false);
    QCOMPARE(key.isDisabled(), false);
    // The key's two export methods pass on what the context's toBinary() and toAscii() return.
    QCOMPARE(key.toArray(), QByteArray("binary of 0123456789ABCDEF"));
    QCOMPARE(key.toString(), QStringLiteral("ascii of 0123456789ABCDEF"));
}

void TestKeys::keysWithoutPropertiesAreEmpty()
{
    // A null key, a key whose context has no property record and a key holding some other kind of
    // context all read as empty instead of crashing.
    PGPKey noProps;
    noProps.change(new TestKeyContext(&m_provider, false));
    PGPKey otherKind;
    // change() accepts any kind of context, so the key's getters must check what they hold before
    // they read key properties from it.
    otherKind.change(new TestEntryContext(&m_provider, PGPKey()));
    for (const PGPKey &key : {PGPKey(), noProps, otherKind}) {
        QCOMPARE(key.keyId(), QString());
        QCOMPARE(key.primaryUserId(), QString());
        QCOMPARE(key.userIds(), QStringList());
        QCOMPARE(key.isSecret(), false);
        QCOMPARE(key.inKeyring(), false);
        QCOMPARE(key.isTrusted(), false);
        QVERIFY(!key.creationDate().isValid());
        QCOMPARE(key.fingerprint(), QString());
        // Joined with "or", so the result is false only if all three flags are false.
        QCOMPARE(key.isRevoked() || key.isExpired() || key.isDisabled(), false);
    }
    QCOMPARE(PGPKey().toArray(), QByteArray());
    QCOMPARE(otherKind.toString(), QString());
}

void TestKeys::keyStoreEntry()
{
    // Without a context the entry has to answer by itself, with empty strings, null keys and "not
    // available".
    const KeyStoreEntry empty;
    QVERIFY(empty.isNull());
    QCOMPARE(empty.isAvailable(), false);
    QCOMPARE(empty.id(), QString());
    QCOMPARE(empty.toString(), QString());
    QVERIFY(empty.pgpPublicKey().isNull());
    QVERIFY(empty.pgpSecretKey().isNull());

    KeyStoreEntry entry;
    // The entry owns the entry context, which in turn holds the key. Both go when the entry is
    // destroyed, and cleanup() would notice a key context left behind.
    entry.change(new TestEntryContext(
        &m_provider, makeKey(&m_provider, QStringLiteral("CAFE"), QStringList{QStringLiteral("Carol")})));
    // type() names the kind of context, while entryType() below tells what the entry holds.
    QCOMPARE(entry.type(), QStringLiteral("keystoreentry"));
    QCOMPARE(entry.entryType(), KeyStoreEntry::TypePGPPublicKey);
    QCOMPARE(entry.isAvailable(), true); // the base's answer
    QCOMPARE(entry.id(), QStringLiteral("CAFE"));
    QCOMPARE(entry.name(), QStringLiteral("Carol"));
    QCOMPARE(entry.storeId(), QStringLiteral("store"));
    QCOMPARE(entry.storeName(), QStringLiteral("Store"));
    // toString() returns the context's serialize() text, here the prefix "entry:" and the key id.
    QCOMPARE(entry.toString(), QStringLiteral("entry:CAFE"));
    QCOMPARE(entry.pgpPublicKey().keyId(), QStringLiteral("CAFE"));
    QVERIFY(entry.pgpSecretKey().isNull()); // the base's answer
}

void TestKeys::secureMessageKeyAndSignature()
{
    SecureMessageKey key;
    QVERIFY(key.isNull());
    QCOMPARE(key.type(), SecureMessageKey::None);
    // Setting a PGP key is what moves the type from None to PGP.
    key.setPGPPublicKey(makeKey(&m_provider, QStringLiteral("1111")));
    QCOMPARE(key.type(), SecureMessageKey::PGP);
    QVERIFY(!key.isNull());
    QCOMPARE(key.pgpPublicKey().keyId(), QStringLiteral("1111"));
    QVERIFY(key.pgpSecretKey().isNull());

    // The secret key alone is enough to make the type PGP; no public key has to be set.
    SecureMessageKey secretOnly;
    secretOnly.setPGPSecretKey(makeKey(&m_provider, QStringLiteral("2222")));
    QCOMPARE(secretOnly.type(), SecureMessageKey::PGP);

    QVERIFY(SecureMessageSignature().isNull());
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1234567890, QTimeZone::utc());
    // Not null although the result is NoKey: a signature that could not be checked is still a
    // signature, unlike the default-constructed one above.
    const SecureMessageSignature sig(SecureMessageSignature::NoKey, ErrorValidityUnknown, key, when);
    QVERIFY(!sig.isNull());
    QCOMPARE(sig.identityResult(), SecureMessageSignature::NoKey);
    QCOMPARE(sig.keyValidity(), ErrorValidityUnknown);
    // The signature carries the key it was given, readable through the same getters.
    QCOMPARE(sig.key().pgpPublicKey().keyId(), QStringLiteral("1111"));
    QCOMPARE(sig.timestamp(), when);
}

QTEST_GUILESS_MAIN(TestKeys)
#include "tst_keys.moc"
