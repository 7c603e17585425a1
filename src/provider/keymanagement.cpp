// SPDX-License-Identifier: LGPL-2.1-or-later
// Key management on the user's keys: generation, owner trust, certification, expiry, revocation.
// Each call runs gpg on GpgOps of its own, so that no listing or reload of the list is dropped.
#include "contexthelpers.h"
#include "gpgop.h"
#include "mykeystoreentry.h"
#include "mykeystorelist.h"

#include <vesk/askers.h>

#include <QMetaObject>
#include <QRegularExpression>

namespace gpgVESKPlugin {

namespace {

// The primary key's algorithm in gpg's words, and the encryption subkey's; an empty subkey: gpg
// makes one itself (its "default" makes a primary key and an encryption subkey in one run).
struct AlgorithmNames
{
    const char *primary;
    const char *subkey;
};

AlgorithmNames algorithmNames(VESK::KeyAlgorithm a)
{
    switch (a) {
    case VESK::KeyAlgorithm::Ed25519:
        return {"ed25519", "cv25519"};
    case VESK::KeyAlgorithm::Rsa3072:
        return {"rsa3072", "rsa3072"};
    case VESK::KeyAlgorithm::Rsa4096:
        return {"rsa4096", "rsa4096"};
    case VESK::KeyAlgorithm::Default:
        break;
    }
    return {"default", ""};
}

GpgOp::OwnerTrust ownerTrustOf(VESK::OwnerTrust t)
{
    switch (t) {
    case VESK::OwnerTrust::Never:
        return GpgOp::OwnerTrustNever;
    case VESK::OwnerTrust::Marginal:
        return GpgOp::OwnerTrustMarginal;
    case VESK::OwnerTrust::Full:
        return GpgOp::OwnerTrustFull;
    case VESK::OwnerTrust::Ultimate:
        return GpgOp::OwnerTrustUltimate;
    case VESK::OwnerTrust::Undefined:
        break;
    }
    return GpgOp::OwnerTrustUndefined;
}

// Text that goes on gpg's command line as an operand: an option's leading dash or a control
// character would be read as something else.
bool isPlainOperand(const QString &s)
{
    if (s.trimmed().isEmpty() || s.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : s) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool isFingerprint(const QString &s)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{40}$|^[0-9A-Fa-f]{64}$"));
    return hex.match(s).hasMatch();
}

VESK::KeyOperationResult refused(const QString &why)
{
    VESK::KeyOperationResult r;
    r.errorText = why;
    return r;
}

// The store and, when listed, the key's entry, as a prompt shows them.
void describeForPrompt(MyKeyStoreList *list, const QString &fingerprint, VESK::KeyStoreInfo *info,
                       VESK::KeyStoreEntry *entry)
{
    *info = VESK::KeyStoreInfo(VESK::KeyStore::PGPKeyring, list->storeId(0), list->name(0));
    const VESK::PGPKey key = list->secretKeyByAnyId(fingerprint.right(16).toUpper());
    if (key.isNull())
        return;
    if (VESK::KeyStoreEntryContext *c = list->entryFromSerialized(serializedEntryString(key.keyId())))
        entry->change(c);
}

// One gpg run to its end. Every passphrase gpg asks is answered with known when it is given (the
// new key's, during generation), otherwise asked through the host for the key named by fingerprint.
class KeyRun
{
public:
    KeyRun(MyKeyStoreList *list, VESK::KeyOperationResult *result) : list(list), result(result) {}

    bool run(GpgOp &op, const VESK::SecureArray *known, const QString &fingerprint = QString())
    {
        for (;;) {
            const GpgOp::Event e = op.waitForEvent(-1);
            switch (e.type) {
            case GpgOp::Event::NeedPassphrase:
                if (known) {
                    op.submitPassphrase(*known);
                    break;
                }
                if (!ask(VESK::Event::StylePassphrase, fingerprint)) {
                    op.reset();
                    return false;
                }
                op.submitPassphrase(asker.password());
                break;
            case GpgOp::Event::NeedCard:
                // No card prompt here: the run ends as declined.
                op.reset();
                result->passphraseDeclined = true;
                result->diagnosticText += QStringLiteral("the card request was declined\n");
                return false;
            case GpgOp::Event::EventNone:
            case GpgOp::Event::Finished:
                result->diagnosticText += op.readDiagnosticText();
                result->programNotStarted = result->programNotStarted || op.lastResult().gpgNotStarted;
                return op.success();
            case GpgOp::Event::ReadyRead:
            case GpgOp::Event::BytesWritten:
            case GpgOp::Event::ReadyReadDiagnosticText:
                break;
            }
        }
    }

    // Asks for a passphrase through the host; false, and the result says so, when declined.
    bool ask(VESK::Event::PasswordStyle style, const QString &fingerprint)
    {
        VESK::KeyStoreInfo info;
        VESK::KeyStoreEntry entry;
        describeForPrompt(list, fingerprint, &info, &entry);
        asker.ask(style, info, entry, nullptr);
        asker.waitForResponse();
        if (asker.accepted() && !asker.password().isEmpty())
            return true;
        result->passphraseDeclined = true;
        result->diagnosticText += QStringLiteral("the passphrase request was declined\n");
        return false;
    }

    VESK::PasswordAsker asker;

private:
    MyKeyStoreList *const list;
    VESK::KeyOperationResult *const result;
};

} // namespace

void MyKeyStoreList::reloadAfterKeyChange()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            ++secretRing.changes;
            markPublicRingDirty();
        },
        Qt::QueuedConnection);
}

VESK::KeyOperationResult MyKeyStoreList::generateKey(const VESK::KeyGenerationSpec &wanted)
{
    if (!isPlainOperand(wanted.userId))
        return refused(QStringLiteral("the user id is empty or not plain text"));
    if (!VESK::isValidExpiry(wanted.expiry))
        return refused(
            QStringLiteral("the expiry is not \"never\" or a count of days, weeks, months or years"));

    VESK::KeyOperationResult result;
    KeyRun run(this, &result);
    // The new passphrase is asked once, before gpg runs; gpg asks it for the new key and then to
    // unlock that key (for its revocation certificate and its subkey).
    VESK::SecureArray passphrase;
    if (wanted.protect) {
        if (!run.ask(VESK::Event::StylePassword, QString()))
            return result;
        passphrase = run.asker.password();
    }
    const AlgorithmNames names = algorithmNames(wanted.algorithm);
    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doGenerateKey(wanted.userId, QLatin1String(names.primary), wanted.expiry, wanted.protect);
    const bool made = run.run(op, &passphrase);
    result.fingerprint = op.createdFingerprint();
    if (made && !result.fingerprint.isEmpty() && *names.subkey) {
        GpgOp sub(QString(), nullptr);
        useOptions(&sub, optionsInUse());
        sub.doAddSubkey(result.fingerprint, QLatin1String(names.subkey), wanted.expiry, wanted.protect);
        result.ok = run.run(sub, &passphrase);
        if (!result.ok)
            result.errorText =
                QStringLiteral("the key %1 was made, but not its encryption subkey").arg(result.fingerprint);
    } else {
        result.ok = made && !result.fingerprint.isEmpty();
    }
    if (!result.fingerprint.isEmpty())
        reloadAfterKeyChange();
    return result;
}

VESK::KeyOperationResult MyKeyStoreList::setOwnerTrust(const QString &fingerprint, VESK::OwnerTrust trust)
{
    if (!isFingerprint(fingerprint))
        return refused(QStringLiteral("not a fingerprint: %1").arg(fingerprint));
    VESK::KeyOperationResult result;
    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doSetOwnerTrust(fingerprint.toUpper(), ownerTrustOf(trust));
    result.ok = KeyRun(this, &result).run(op, nullptr, fingerprint);
    if (result.ok)
        reloadAfterKeyChange();
    return result;
}

VESK::KeyOperationResult MyKeyStoreList::certifyKey(const QString &fingerprint,
                                                    const QString &signerFingerprint,
                                                    const QStringList &userIds, bool local)
{
    if (!isFingerprint(fingerprint) || !isFingerprint(signerFingerprint))
        return refused(QStringLiteral("a key is not named by its fingerprint"));
    for (const QString &uid : userIds) {
        if (!isPlainOperand(uid))
            return refused(QStringLiteral("a user id is empty or not plain text"));
    }
    VESK::KeyOperationResult result;
    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doCertifyKey(signerFingerprint.right(16), fingerprint, userIds, local);
    result.ok = KeyRun(this, &result).run(op, nullptr, signerFingerprint);
    if (result.ok)
        reloadAfterKeyChange();
    return result;
}

VESK::KeyOperationResult MyKeyStoreList::setKeyExpiry(const QString &fingerprint, const QString &expiry)
{
    if (!isFingerprint(fingerprint))
        return refused(QStringLiteral("not a fingerprint: %1").arg(fingerprint));
    if (!VESK::isValidExpiry(expiry))
        return refused(
            QStringLiteral("the expiry is not \"never\" or a count of days, weeks, months or years"));
    VESK::KeyOperationResult result;
    KeyRun run(this, &result);
    GpgOp primary(QString(), nullptr);
    useOptions(&primary, optionsInUse());
    primary.doSetExpiry(fingerprint, expiry, false);
    // gpg 2.2 and 2.4 set the primary key's expiry and the subkeys' in separate runs ("*": every
    // subkey; a key without subkeys is left as it is, with exit code 0).
    result.ok = run.run(primary, nullptr, fingerprint);
    if (result.ok) {
        GpgOp subkeys(QString(), nullptr);
        useOptions(&subkeys, optionsInUse());
        subkeys.doSetExpiry(fingerprint, expiry, true);
        result.ok = run.run(subkeys, nullptr, fingerprint);
        if (!result.ok)
            result.errorText = QStringLiteral("the primary key's expiry was set, but not its subkeys'");
    }
    if (result.ok || !result.errorText.isEmpty())
        reloadAfterKeyChange();
    return result;
}

VESK::KeyOperationResult MyKeyStoreList::revokeKey(const QString &fingerprint, VESK::RevocationReason reason,
                                                   const QString &description)
{
    if (!isFingerprint(fingerprint))
        return refused(QStringLiteral("not a fingerprint: %1").arg(fingerprint));
    // Each line of the description answers one of gpg's questions; an empty one would end it.
    QStringList lines;
    for (const QString &line : description.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines += line.trimmed();
    }
    VESK::KeyOperationResult result;
    KeyRun run(this, &result);
    GpgOp make(QString(), nullptr);
    useOptions(&make, optionsInUse());
    make.setAsciiFormat(true);
    make.doGenerateRevocation(fingerprint, int(reason), lines);
    if (!run.run(make, nullptr, fingerprint))
        return result;
    const QByteArray certificate = make.read();
    GpgOp import(QString(), nullptr);
    useOptions(&import, optionsInUse());
    import.doImportKey(certificate);
    result.ok = run.run(import, nullptr);
    if (result.ok)
        reloadAfterKeyChange();
    return result;
}

// The host answers these with a failure when a list has no override: each one is ours.
template <typename Signature>
using OwnMember = Overrides<MyKeyStoreList, VESK::KeyStoreListContext, Signature>;
using Result = VESK::KeyOperationResult;
static_assert(OwnMember<Result(const VESK::KeyGenerationSpec &)>::in(&MyKeyStoreList::generateKey),
              "generateKey");
static_assert(OwnMember<Result(const QString &, VESK::OwnerTrust)>::in(&MyKeyStoreList::setOwnerTrust),
              "setOwnerTrust");
static_assert(OwnMember<Result(const QString &, const QString &, const QStringList &, bool)>::in(
                  &MyKeyStoreList::certifyKey),
              "certifyKey");
static_assert(OwnMember<Result(const QString &, const QString &)>::in(&MyKeyStoreList::setKeyExpiry),
              "setKeyExpiry");
static_assert(OwnMember<Result(const QString &, VESK::RevocationReason, const QString &)>::in(
                  &MyKeyStoreList::revokeKey),
              "revokeKey");

} // namespace gpgVESKPlugin
