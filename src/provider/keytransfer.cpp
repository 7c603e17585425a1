// SPDX-License-Identifier: LGPL-2.1-or-later
// Keys into and out of the user's keyring as whole key data: every key of imported data with what
// the import did to it, several keys (or their secret keys) in one export, and a key deleted with
// its secret key.
#include "contexthelpers.h"
#include "gpglocation.h"
#include "keylookup.h"
#include "mykeystorelist.h"

#include <vesk/askers.h>

#include <QSet>

namespace gpgVESKPlugin {

namespace {

// The change flags and problem reasons are gpg's numbers in both layers: they pass as they are.
static_assert(int(VESK::KeyImportRecord::NewKey) == GpgOp::ImportRecord::NewKey &&
                  int(VESK::KeyImportRecord::NewUserIds) == GpgOp::ImportRecord::NewUserIds &&
                  int(VESK::KeyImportRecord::NewSignatures) == GpgOp::ImportRecord::NewSignatures &&
                  int(VESK::KeyImportRecord::NewSubkeys) == GpgOp::ImportRecord::NewSubkeys,
              "import change flags");
static_assert(int(VESK::KeyImportRecord::NoProblem) == GpgOp::ImportRecord::NoProblem &&
                  int(VESK::KeyImportRecord::ProblemInvalidKey) ==
                      GpgOp::ImportRecord::ProblemInvalidCertificate &&
                  int(VESK::KeyImportRecord::ProblemStoring) == GpgOp::ImportRecord::ProblemStoring,
              "import problem reasons");

VESK::KeyImportRecord hostRecord(const GpgOp::ImportRecord &r)
{
    VESK::KeyImportRecord out;
    out.fingerprint = r.fingerprint;
    out.changes = r.changes;
    out.secretKey = r.secretKey;
    out.secretKeyNew = r.secretKeyNew;
    out.problem = r.problem;
    return out;
}

VESK::KeyImportCounts hostCounts(const GpgOp::ImportCounts &c)
{
    VESK::KeyImportCounts out;
    out.considered = c.considered;
    out.withoutUserId = c.withoutUserId;
    out.imported = c.imported;
    out.unchanged = c.unchanged;
    out.newUserIds = c.newUserIds;
    out.newSubkeys = c.newSubkeys;
    out.newSignatures = c.newSignatures;
    out.newRevocations = c.newRevocations;
    out.secretRead = c.secretRead;
    out.secretImported = c.secretImported;
    out.secretUnchanged = c.secretUnchanged;
    out.notImported = c.notImported;
    return out;
}

} // namespace

// The keys an import stored, listed from the keyring by fingerprint, up to 1,000 in a run (some
// 42 KB of command line): reading them from the data instead would make gpg check the whole data
// once more, which costs half the import or all of it (a key with thousands of user ids takes
// seconds; listing it from the keyring takes milliseconds). A key whose secret key the data held is
// a secret one.
QList<VESK::PGPKey> MyKeyStoreList::storedKeys(const QStringList &fingerprints,
                                               const QList<GpgOp::ImportRecord> &records)
{
    const qsizetype perRun = 1000;
    QSet<QString> withSecret;
    for (const GpgOp::ImportRecord &r : records) {
        if (r.secretKey)
            withSecret.insert(r.fingerprint.toUpper());
    }
    QList<VESK::PGPKey> out;
    for (qsizetype at = 0; at < fingerprints.size(); at += perRun) {
        GpgOp op(QString(), nullptr);
        useOptions(&op, optionsInUse());
        op.doListPublicKeys(fingerprints.mid(at, perRun));
        waitUntilFinished(&op);
        relayDiagnosticText(op.readDiagnosticText());
        if (!op.success())
            continue;
        const QList<GpgOp::KeyEntry> listed = op.keys();
        for (const GpgOp::KeyEntry &entry : listed) {
            if (entry.parts.isEmpty())
                continue;
            const bool secret = withSecret.contains(entry.parts.first().fingerprint.toUpper());
            out += keyOf(entry, secret, optionsInUse(), provider());
        }
    }
    return out;
}

VESK::KeyImportProps MyKeyStoreList::importKeys(int, const QByteArray &data)
{
    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doImportKeys(data);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());

    VESK::KeyImportProps props;
    props.success = op.success();
    props.noKeyData = op.errorCode() == GpgOp::ErrorFormat;
    const QList<GpgOp::ImportRecord> records = op.imports();
    QStringList stored;
    for (const GpgOp::ImportRecord &r : records) {
        props.keys += hostRecord(r);
        if (r.problem == GpgOp::ImportRecord::NoProblem && !r.fingerprint.isEmpty())
            stored += r.fingerprint;
    }
    props.counts = hostCounts(op.importCounts());
    props.storedKeys = storedKeys(stored, records);
    return props;
}

VESK::KeyExportProps MyKeyStoreList::exportEntries(int, const QStringList &entryIds, bool secret, bool ascii)
{
    VESK::KeyExportProps props;
    QStringList fingerprints;
    for (const QString &id : entryIds) {
        const QString fingerprint = fingerprintOf(id);
        // A key the store does not list is not exported in part.
        if (fingerprint.isEmpty())
            return props;
        fingerprints += fingerprint;
    }
    if (fingerprints.isEmpty())
        return props;

    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.setAsciiFormat(ascii);
    if (secret)
        op.doExportSecretKeys(fingerprints);
    else
        op.doExportKeys(fingerprints);

    VESK::PasswordAsker asker;
    QByteArray data;
    bool running = true;
    while (running) {
        const GpgOp::Event e = op.waitForEvent(-1);
        switch (e.type) {
        case GpgOp::Event::EventNone:
        case GpgOp::Event::Finished:
            running = false;
            break;
        case GpgOp::Event::ReadyRead:
            appendGrowing(&data, op.read());
            break;
        case GpgOp::Event::NeedPassphrase: {
            // gpg names the part it unlocks, a subkey too; the user knows the key by its entry.
            const VESK::PGPKey key = secretKeyByAnyId(e.keyId);
            VESK::KeyStoreEntry entry;
            if (VESK::KeyStoreEntryContext *c = entryForPrimaryId(key.isNull() ? e.keyId : key.keyId()))
                entry.change(c);
            asker.ask(VESK::Event::StylePassphrase,
                      VESK::KeyStoreInfo(VESK::KeyStore::PGPKeyring, storeId(0), name(0)), entry, nullptr);
            asker.waitForResponse();
            if (!asker.accepted()) {
                // Nothing of a declined export is handed out: gpg is stopped.
                props.passphraseDeclined = true;
                op.reset();
                running = false;
                break;
            }
            op.submitPassphrase(asker.password());
            break;
        }
        case GpgOp::Event::NeedCard:
            // A key on a card cannot be exported; gpg's question gets no answer.
            op.reset();
            running = false;
            break;
        case GpgOp::Event::BytesWritten:
        case GpgOp::Event::ReadyReadDiagnosticText:
            break;
        }
    }
    appendGrowing(&data, op.read());
    relayDiagnosticText(op.readDiagnosticText());

    props.passphraseWrong = op.errorCode() == GpgOp::ErrorPassphrase;
    props.exported = op.exportedFingerprints();
    // gpg exits 0 when it found some of the keys only (or, for secret keys, none): every key asked
    // for must have been written.
    bool all = !props.passphraseDeclined && op.success();
    for (const QString &f : std::as_const(fingerprints))
        all = all && props.exported.contains(f, Qt::CaseInsensitive);
    props.success = all;
    if (all)
        props.data = data;
    return props;
}

bool MyKeyStoreList::removeEntryAndSecretKey(int, const QString &entryId)
{
    // gpg deletes a secret key in batch mode only when the key is named by its full fingerprint.
    const QString fingerprint = fingerprintOf(entryId);
    if (fingerprint.isEmpty())
        return false;
    GpgOp op(QString(), nullptr);
    useOptions(&op, optionsInUse());
    op.doDeleteSecretAndPublicKey(fingerprint);
    waitUntilFinished(&op);
    relayDiagnosticText(op.readDiagnosticText());
    return op.success();
}

} // namespace gpgVESKPlugin
