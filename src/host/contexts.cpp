// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/contexts.h"

#include <memory>

namespace VESK {

// Provides the default behaviour of the provider-side contexts for keys, key stores and messages.
// Most members ignore their arguments and return an empty object, a null pointer or a fixed
// answer, so a caller gets a well-formed "nothing here" instead of a failure. The operations that
// manage keys share one helper that returns an error text instead. Real work is done only where a
// key is parsed into a fresh copy and where a reason code is turned into words. No state is kept:
// the setters discard what they are given.
PGPKeyContext::PGPKeyContext(Provider *p) : Provider::Context(p, QStringLiteral("pgpkey"))
{
}

// Parses into a clone, so this object keeps its own key. The result holds one key, or none when
// the data does not convert; the caller has to delete it.
QList<PGPKeyContext *> PGPKeyContext::allFromBinary(const QByteArray &a) const
{
    std::unique_ptr<Provider::Context> copy(clone());
    // The cast gives null when the clone is of another class; the unique_ptr then deletes the
    // clone on return.
    auto *key = qobject_cast<PGPKeyContext *>(copy.get());
    if (!key || key->fromBinary(a) != ConvertGood)
        return {};
    // Ownership is given up only after the conversion succeeded, so the early return above cannot
    // leak the clone.
    copy.release();
    return {key};
}

KeyStoreEntryContext::KeyStoreEntryContext(Provider *p)
    : Provider::Context(p, QStringLiteral("keystoreentry"))
{
}

bool KeyStoreEntryContext::isAvailable() const
{
    return true;
}

// This and the three getters below return default-constructed objects, so a caller has to check
// the result itself to learn that the entry holds no such item.
KeyBundle KeyStoreEntryContext::keyBundle() const
{
    return KeyBundle();
}

Certificate KeyStoreEntryContext::certificate() const
{
    return Certificate();
}

CRL KeyStoreEntryContext::crl() const
{
    return CRL();
}

PGPKey KeyStoreEntryContext::pgpSecretKey() const
{
    return PGPKey();
}

PGPKey KeyStoreEntryContext::pgpPublicKey() const
{
    return PGPKey();
}

// Reports success at once, without any unlocking step.
bool KeyStoreEntryContext::ensureAccess()
{
    return true;
}

KeyStoreListContext::KeyStoreListContext(Provider *p) : Provider::Context(p, QStringLiteral("keystorelist"))
{
}

void KeyStoreListContext::start()
{
}

// The default start() does nothing, so there is no load that could have failed.
KeyStoreListContext::LoadError KeyStoreListContext::loadError() const
{
    return LoadError::None;
}

ProgramInfo KeyStoreListContext::checkProgram()
{
    return ProgramInfo();
}

void KeyStoreListContext::setUpdatesEnabled(bool enabled)
{
    Q_UNUSED(enabled);
}

// The answer is the same for each store id. It does not promise that a write works: the
// writeEntry() defaults below still store nothing.
bool KeyStoreListContext::isReadOnly(int id) const
{
    Q_UNUSED(id);
    return false;
}

bool KeyStoreListContext::secretKeysListed(int id) const
{
    Q_UNUSED(id);
    return true;
}

// Likewise only a general answer; the default removeEntry() returns false for each entry.
bool KeyStoreListContext::canRemoveEntries(int id) const
{
    Q_UNUSED(id);
    return true;
}

// Callers must be ready for null here and from entryFromSerialized().
KeyStoreEntryContext *KeyStoreListContext::entry(int id, const QString &entryId)
{
    Q_UNUSED(id);
    Q_UNUSED(entryId);
    return nullptr;
}

KeyStoreEntryContext *KeyStoreListContext::entryFromSerialized(const QString &serialized)
{
    Q_UNUSED(serialized);
    return nullptr;
}

// The four overloads return a null string, which stands in place of an entry id and means that
// nothing was written.
QString KeyStoreListContext::writeEntry(int id, const KeyBundle &kb)
{
    Q_UNUSED(id);
    Q_UNUSED(kb);
    return QString();
}

QString KeyStoreListContext::writeEntry(int id, const Certificate &cert)
{
    Q_UNUSED(id);
    Q_UNUSED(cert);
    return QString();
}

QString KeyStoreListContext::writeEntry(int id, const CRL &crl)
{
    Q_UNUSED(id);
    Q_UNUSED(crl);
    return QString();
}

QString KeyStoreListContext::writeEntry(int id, const PGPKey &key)
{
    Q_UNUSED(id);
    Q_UNUSED(key);
    return QString();
}

bool KeyStoreListContext::removeEntry(int id, const QString &entryId)
{
    Q_UNUSED(id);
    Q_UNUSED(entryId);
    return false;
}

namespace {

// Sets only the error text; the other fields keep the defaults of KeyOperationResult. The five key
// operations below share it, so they all report the same message.
KeyOperationResult unsupportedKeyOperation()
{
    KeyOperationResult r;
    r.errorText = QStringLiteral("the provider does not manage keys");
    return r;
}

} // namespace

KeyOperationResult KeyStoreListContext::generateKey(const KeyGenerationSpec &)
{
    return unsupportedKeyOperation();
}

KeyOperationResult KeyStoreListContext::setOwnerTrust(const QString &, OwnerTrust)
{
    return unsupportedKeyOperation();
}

KeyOperationResult KeyStoreListContext::certifyKey(const QString &, const QString &, const QStringList &,
                                                   bool)
{
    return unsupportedKeyOperation();
}

KeyOperationResult KeyStoreListContext::setKeyExpiry(const QString &, const QString &)
{
    return unsupportedKeyOperation();
}

KeyOperationResult KeyStoreListContext::revokeKey(const QString &, RevocationReason, const QString &)
{
    return unsupportedKeyOperation();
}

// The data is not looked at. The result is default-constructed, without the error text that the
// key operations above give.
KeyImportProps KeyStoreListContext::importKeys(int id, const QByteArray &data)
{
    Q_UNUSED(id);
    Q_UNUSED(data);
    return KeyImportProps();
}

KeyExportProps KeyStoreListContext::exportEntries(int id, const QStringList &entryIds, bool secret,
                                                  bool ascii)
{
    Q_UNUSED(id);
    Q_UNUSED(entryIds);
    Q_UNUSED(secret);
    Q_UNUSED(ascii);
    return KeyExportProps();
}

// Neither the entry nor its secret key is touched, and false says so.
bool KeyStoreListContext::removeEntryAndSecretKey(int id, const QString &entryId)
{
    Q_UNUSED(id);
    Q_UNUSED(entryId);
    return false;
}

SMSContext::SMSContext(Provider *p, const QString &type) : Provider::Context(p, type)
{
}

// The list is dropped, as in the two setters that follow, so nothing can be read back from this
// class later.
void SMSContext::setTrustedCertificates(const QList<Certificate> &trusted)
{
    Q_UNUSED(trusted);
}

void SMSContext::setUntrustedCertificates(const QList<Certificate> &untrusted)
{
    Q_UNUSED(untrusted);
}

void SMSContext::setPrivateKeys(const SecureMessageKeyList &keys)
{
    Q_UNUSED(keys);
}

MessageContext::MessageContext(Provider *p, const QString &type) : Provider::Context(p, type)
{
}

// Switching symmetric mode off succeeds because there is nothing to undo; asking for it returns
// false. So false gives true, and true gives false.
bool MessageContext::prepareSymmetric(bool on)
{
    return !on;
}

void MessageContext::setStreamOutput(bool)
{
}

// A default-constructed value, whatever has been processed so far.
MessageFacts MessageContext::facts() const
{
    return MessageFacts();
}

// The code is used directly as the index, so the order of the table matters: 0 gives "no specific
// reason", 5 gives "key expired" and 14, the last, the syntax error. A new text may only be added
// at the end.
QString MessageInvalidKey::reasonText() const
{
    // gpg's reason codes of INV_RECP and INV_SGNR.
    static const char *const texts[] = {"no specific reason",
                                        "not found",
                                        "ambiguous key name",
                                        "wrong key usage",
                                        "key revoked",
                                        "key expired",
                                        "no CRL known",
                                        "CRL too old",
                                        "policy mismatch",
                                        "not a secret key",
                                        "key not trusted",
                                        "missing certificate",
                                        "missing issuer certificate",
                                        "key disabled",
                                        "syntax error in the key name"};
    // The bound follows the table's size, now 15. A negative or larger code is shown as a number,
    // so 15 becomes "reason 15". The cast to int keeps the comparison signed.
    if (reason < 0 || reason >= int(sizeof(texts) / sizeof(texts[0])))
        return QStringLiteral("reason %1").arg(reason);
    return QLatin1String(texts[reason]);
}

// The request is ignored and the caller is not told, since there is no return value.
void MessageContext::setAlwaysTrust(bool on)
{
    Q_UNUSED(on);
}

} // namespace VESK
