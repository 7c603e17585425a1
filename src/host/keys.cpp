// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/keys.h"
#include "vesk/contexts.h"

namespace VESK {

// ---------------------------------------------------------------------------------------------
// Algorithm

Algorithm::Algorithm() = default;
// A copy takes over the m_context pointer. A later change() on one of the two leaves the other
// with the context it had.
Algorithm::Algorithm(const Algorithm &from) = default;
Algorithm::~Algorithm() = default;
Algorithm &Algorithm::operator=(const Algorithm &from) = default;

// Tells only whether there is a context, not of which kind. A PGPKey holding some other kind is
// not null, yet its getters answer as for a null key.
bool Algorithm::isNull() const
{
    return m_context.isNull();
}

QString Algorithm::type() const
{
    return m_context ? m_context->type() : QString();
}

Provider *Algorithm::provider() const
{
    return m_context ? m_context->provider() : nullptr;
}

// Borrowed: the pointer is good only while this object or a copy still holds that context.
Provider::Context *Algorithm::context()
{
    return m_context.data();
}

const Provider::Context *Algorithm::context() const
{
    return m_context.data();
}

// Takes c over, so the caller must not delete it. Passing null makes the object null again.
void Algorithm::change(Provider::Context *c)
{
    // Copies made before keep the old context alive as long as they need it.
    m_context.reset(c);
}

// ---------------------------------------------------------------------------------------------
// PGPKey

PGPKey::PGPKey() = default;
PGPKey::~PGPKey() = default;

// Null both without a context and with one of another kind, so the getters below need a single
// test for either case.
const PGPKeyContext *PGPKey::keyContext() const
{
    return qobject_cast<const PGPKeyContext *>(context());
}

namespace {

// Carries a null context on as null properties. Each getter then tests p alone and falls back to a
// default value, which makes calls on a null key harmless.
const PGPKeyContextProps *propsOf(const PGPKeyContext *c)
{
    return c ? c->props() : nullptr;
}

} // namespace

// A null key answers false, the same as a public key does; isNull() tells them apart. The other
// yes-or-no getters work alike.
bool PGPKey::isSecret() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isSecret;
}

bool PGPKey::inKeyring() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->inKeyring;
}

bool PGPKey::isTrusted() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isTrusted;
}

QString PGPKey::keyId() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->keyId : QString();
}

QString PGPKey::primaryUserId() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    // The first user id in the list counts as the primary one. The list is tested first because
    // first() must not be called on an empty list.
    return p && !p->userIds.isEmpty() ? p->userIds.first() : QString();
}

QStringList PGPKey::userIds() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->userIds : QStringList();
}

QDateTime PGPKey::creationDate() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->creationDate : QDateTime();
}

// A null key gives an invalid QDateTime, so an invalid date alone does not show that a real key
// was asked.
QDateTime PGPKey::expirationDate() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->expirationDate : QDateTime();
}

QString PGPKey::fingerprint() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->fingerprint : QString();
}

QStringList PGPKey::subkeyIds() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->subkeyIds : QStringList();
}

QStringList PGPKey::subkeyFingerprints() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->subkeyFingerprints : QStringList();
}

// Bypasses the properties: the context itself writes the key out, here as bytes and in toString()
// as text. A null key gives an empty result.
QByteArray PGPKey::toArray() const
{
    const PGPKeyContext *c = keyContext();
    return c ? c->toBinary() : QByteArray();
}

QString PGPKey::toString() const
{
    const PGPKeyContext *c = keyContext();
    return c ? c->toAscii() : QString();
}

bool PGPKey::isRevoked() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isRevoked;
}

bool PGPKey::isExpired() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isExpired;
}

bool PGPKey::isDisabled() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isDisabled;
}

bool PGPKey::isOnCard() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->isOnCard;
}

PGPSubkey PGPKey::primaryKey() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->primaryKey : PGPSubkey();
}

QList<PGPSubkey> PGPKey::subkeys() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->subkeys : QList<PGPSubkey>();
}

QList<PGPUserId> PGPKey::userIdDetails() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->userIdDetails : QList<PGPUserId>();
}

// Unknown is also the answer for a null key, so it does not prove that the keyring holds the key.
PGPTrust PGPKey::ownerTrust() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->ownerTrust : PGPTrustUnknown;
}

// A set of PGPSubkey capability bits, 0 for a null key. canEncrypt() is not the same as testing
// its bit here, because that also looks at whether the key is disabled.
int PGPKey::usableCapabilities() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p ? p->usableCapabilities : 0;
}

// Leaves the decision to the properties, so that code holding only a PGPKeyContextProps applies
// the same rule.
bool PGPKey::canEncrypt() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->canEncrypt();
}

bool PGPKey::canSign() const
{
    const PGPKeyContextProps *p = propsOf(keyContext());
    return p && p->canSign();
}

// gpg refuses a disabled key as a recipient ("public key is disabled"), though the keyring still
// lists it as able to encrypt; it signs with one.
bool PGPKeyContextProps::canEncrypt() const
{
    // Both conditions must hold: with the CanEncrypt bit set and isDisabled true the answer is
    // false, though usableCapabilities still shows the bit.
    return !isDisabled && (usableCapabilities & PGPSubkey::CanEncrypt);
}

bool PGPKeyContextProps::canSign() const
{
    // Masks out one bit; any nonzero result converts to true. Other bits, such as CanEncrypt, have
    // no influence.
    return usableCapabilities & PGPSubkey::CanSign;
}

QString PGPSubkey::algorithmName() const
{
    switch (algorithm) {
    case RSA:
    case 2: // RSA for encryption only, and for signing only: no longer made
    case 3:
        return QStringLiteral("RSA");
    case ElGamal:
        return QStringLiteral("ElGamal");
    case DSA:
        return QStringLiteral("DSA");
    case ECDH:
        return QStringLiteral("ECDH");
    case ECDSA:
        return QStringLiteral("ECDSA");
    case EdDSA:
        return QStringLiteral("EdDSA");
    default:
        // An algorithm without a name here is shown by its number, so 99 gives "99" and the result
        // is never empty.
        return QString::number(algorithm);
    }
}

// ---------------------------------------------------------------------------------------------
// KeyStoreInfo

KeyStoreInfo::KeyStoreInfo() = default;

// Using this constructor is what makes the info non-null, even when id and name are empty.
KeyStoreInfo::KeyStoreInfo(KeyStore::Type type, const QString &id, const QString &name)
    : m_null(false), m_type(type), m_id(id), m_name(name)
{
}

bool KeyStoreInfo::isNull() const
{
    return m_null;
}

KeyStore::Type KeyStoreInfo::type() const
{
    return m_type;
}

QString KeyStoreInfo::id() const
{
    return m_id;
}

QString KeyStoreInfo::name() const
{
    return m_name;
}

// ---------------------------------------------------------------------------------------------
// KeyStoreEntry

KeyStoreEntry::KeyStoreEntry() = default;
KeyStoreEntry::~KeyStoreEntry() = default;

// As with PGPKey::keyContext(), null stands for no context and for one of another kind, and the
// getters below return defaults for both.
const KeyStoreEntryContext *KeyStoreEntry::entryContext() const
{
    return qobject_cast<const KeyStoreEntryContext *>(context());
}

// False for a null entry as well as for one whose context reports itself unavailable.
bool KeyStoreEntry::isAvailable() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c && c->isAvailable();
}

KeyStoreEntry::Type KeyStoreEntry::entryType() const
{
    const KeyStoreEntryContext *c = entryContext();
    // A null entry also reports TypeKeyBundle, so the type cannot be used to detect one; isNull()
    // can.
    return c ? c->type() : TypeKeyBundle;
}

QString KeyStoreEntry::name() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->name() : QString();
}

// Keyring passes this id to the list context to export or remove the entry. It is empty for a null
// entry.
QString KeyStoreEntry::id() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->id() : QString();
}

QString KeyStoreEntry::storeName() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->storeName() : QString();
}

QString KeyStoreEntry::storeId() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->storeId() : QString();
}

QString KeyStoreEntry::toString() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->serialize() : QString();
}

PGPKey KeyStoreEntry::pgpSecretKey() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->pgpSecretKey() : PGPKey();
}

// Without a context this is a null key with empty ids and user ids, so matchingEntries() can ask
// every entry without a test and such an entry matches nothing.
PGPKey KeyStoreEntry::pgpPublicKey() const
{
    const KeyStoreEntryContext *c = entryContext();
    return c ? c->pgpPublicKey() : PGPKey();
}

// ---------------------------------------------------------------------------------------------
// SecureMessageKey

SecureMessageKey::SecureMessageKey() = default;

bool SecureMessageKey::isNull() const
{
    return type() == None;
}

// Worked out from the two keys at each call, not stored. One non-null key makes it PGP, and
// setting both back to null keys makes it None again.
SecureMessageKey::Type SecureMessageKey::type() const
{
    return m_public.isNull() && m_secret.isNull() ? None : PGP;
}

PGPKey SecureMessageKey::pgpPublicKey() const
{
    return m_public;
}

PGPKey SecureMessageKey::pgpSecretKey() const
{
    return m_secret;
}

// Leaves the secret key as it is; the two halves are independent. Message fills only this one for
// a recipient and only the secret one for a signer.
void SecureMessageKey::setPGPPublicKey(const PGPKey &pub)
{
    m_public = pub;
}

void SecureMessageKey::setPGPSecretKey(const PGPKey &sec)
{
    m_secret = sec;
}

// ---------------------------------------------------------------------------------------------
// SecureMessageSignature

SecureMessageSignature::SecureMessageSignature() = default;

// Makes a non-null signature whatever the verdict: one with the result NoKey and a null key is
// still a signature that was found.
SecureMessageSignature::SecureMessageSignature(IdentityResult r, Validity v, const SecureMessageKey &key,
                                               const QDateTime &ts)
    : m_null(false), m_result(r), m_validity(v), m_key(key), m_timestamp(ts)
{
}

bool SecureMessageSignature::isNull() const
{
    return m_null;
}

// On a null signature this is just the member's initial value and not the outcome of a
// verification, so test isNull() first. The same goes for keyValidity().
SecureMessageSignature::IdentityResult SecureMessageSignature::identityResult() const
{
    return m_result;
}

Validity SecureMessageSignature::keyValidity() const
{
    return m_validity;
}

// May itself be null when the signer's key is not known, even though the signature is not.
SecureMessageKey SecureMessageSignature::key() const
{
    return m_key;
}

QDateTime SecureMessageSignature::timestamp() const
{
    return m_timestamp;
}

} // namespace VESK
