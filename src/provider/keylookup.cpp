// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keylookup.h"

#include "contexthelpers.h"
#include "gpgop.h"
#include "mykeystoreentry.h"
#include "mykeystorelist.h"
#include "mypgpkeycontext.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace gpgVESKPlugin {

namespace {

// One key's listing takes gpg well under a second; a keyring locked by another program or an agent
// that hangs must not keep a prompt or a result waiting for long.
const int listingTimeLimitMs = 10000;
// Far more than the listing of one key with many user ids and subkeys.
const qint64 listingOutputLimit = qint64(4) << 20;

bool namesPart(const GpgOp::KeyEntry &record, const QString &id)
{
    for (const GpgOp::KeyPart &part : record.parts) {
        if (part.id.compare(id, Qt::CaseInsensitive) == 0 ||
            part.fingerprint.compare(id, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The record of the key with this id from gpg's listing of that key alone, or false.
bool listOneKey(const QString &id, bool secret, const VESK::ProviderOptions &options, GpgOp::KeyEntry *out)
{
    // Only an id goes to gpg: anything else would be taken for a user id to search for.
    static const QRegularExpression hexId(QStringLiteral("^[0-9A-Fa-f]{16,40}$"));
    if (!hexId.match(id).hasMatch())
        return false;
    GpgOp op(QString(), nullptr);
    useOptions(&op, options);
    op.setOutputLimit(listingOutputLimit);
    if (secret)
        op.doListSecretKeys(id);
    else
        op.doListPublicKeys(id);
    const QDeadlineTimer deadline(listingTimeLimitMs);
    for (;;) {
        const GpgOp::Event event = op.waitForEvent(int(deadline.remainingTime()));
        if (event.type == GpgOp::Event::Finished)
            break;
        if (event.type == GpgOp::Event::EventNone) {
            op.reset(); // ran out of time: its gpg is stopped
            return false;
        }
    }
    relayDiagnosticText(op.readDiagnosticText());
    if (!op.success())
        return false;
    for (const GpgOp::KeyEntry &record : op.keys()) {
        if (namesPart(record, id)) {
            *out = record;
            return true;
        }
    }
    return false;
}

VESK::PGPKey findKey(const QString &id, bool secret, const VESK::ProviderOptions &options, VESK::Provider *p)
{
    if (id.isEmpty())
        return VESK::PGPKey();
    {
        const CurrentKeyStoreList list;
        if (list && list->listsWith(options))
            return secret ? list->secretKeyByAnyId(id) : list->publicKeyByAnyId(id);
    }
    GpgOp::KeyEntry record;
    if (!listOneKey(id, secret, options, &record))
        return VESK::PGPKey();
    return keyOf(record, secret, options, p);
}

} // namespace

VESK::PGPKey keyOf(const GpgOp::KeyEntry &record, bool secret, const VESK::ProviderOptions &options,
                   VESK::Provider *p)
{
    auto *kc = new MyPGPKeyContext(p);
    kc->setFromKeyEntry(record, secret, true, secret ? true : record.isTrusted);
    kc->setOptions(options); // exported from the home it was listed in
    VESK::PGPKey key;
    key.change(kc);
    return key;
}

QString keyringStoreId()
{
    return QStringLiteral("vesk-gnupg");
}

QString keyringStoreName()
{
    return QStringLiteral("GnuPG Keyring");
}

VESK::PGPKey findSecretKey(const QString &id, const VESK::ProviderOptions &options, VESK::Provider *p)
{
    return findKey(id, true, options, p);
}

VESK::PGPKey findPublicKey(const QString &id, const VESK::ProviderOptions &options, VESK::Provider *p)
{
    return findKey(id, false, options, p);
}

VESK::KeyStoreEntryContext *findEntry(const QString &keyId, const VESK::ProviderOptions &options,
                                      VESK::Provider *p)
{
    if (keyId.isEmpty())
        return nullptr;
    {
        const CurrentKeyStoreList list;
        if (list && list->listsWith(options))
            return list->entryFromSerialized(serializedEntryString(keyId));
    }
    GpgOp::KeyEntry publicRecord;
    if (!listOneKey(keyId, false, options, &publicRecord))
        return nullptr;
    GpgOp::KeyEntry secretRecord;
    const bool held = listOneKey(keyId, true, options, &secretRecord);
    auto *entry = new MyKeyStoreEntry(keyOf(publicRecord, false, options, p),
                                      held ? keyOf(secretRecord, true, options, p) : VESK::PGPKey(), p);
    entry->storeIdString = keyringStoreId();
    entry->storeNameString = keyringStoreName();
    return entry;
}

} // namespace gpgVESKPlugin
