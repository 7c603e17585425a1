// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keylookup.h"

#include "agentkeylist.h"
#include "contexthelpers.h"
#include "gpgop.h"
#include "mykeystoreentry.h"
#include "mykeystorelist.h"
#include "mypgpkeycontext.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <functional>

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

// Runs op to its end within the listing's time limit; false when it ran out of time or failed.
bool finishInTime(GpgOp *op)
{
    const QDeadlineTimer deadline(listingTimeLimitMs);
    for (;;) {
        const GpgOp::Event event = op->waitForEvent(int(deadline.remainingTime()));
        if (event.type == GpgOp::Event::Finished)
            break;
        if (event.type == GpgOp::Event::EventNone) {
            op->reset(); // ran out of time: its gpg is stopped
            return false;
        }
    }
    relayDiagnosticText(op->readDiagnosticText());
    return op->success();
}

// Runs work in a thread of its own and waits for it without an event loop: a message context decides
// this in start(), where a wait that delivered the thread's events would let the host's input reach
// a run not yet started.
class ApartThread : public QThread
{
public:
    explicit ApartThread(const std::function<void()> &work) : m_work(work) {}

protected:
    void run() override { m_work(); }

private:
    const std::function<void()> &m_work;
};

void runApart(const std::function<void()> &work)
{
    ApartThread thread(work);
    thread.start();
    thread.wait();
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
    if (!finishInTime(&op))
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

namespace {

QMutex checkedMutex;
// Whether each program, by the name the options give it, is gpg-sq: from its version checks.
QHash<QString, bool> checkedPrograms;

// From the key store list or an earlier check; false when neither knows.
bool knownSequoia(const VESK::ProviderOptions &options, const QString &program, bool *sequoia)
{
    {
        const CurrentKeyStoreList list;
        if (list && list->listsWith(options)) {
            *sequoia = list->gpgIsSequoiaChameleon();
            return true;
        }
    }
    QMutexLocker locker(&checkedMutex);
    const auto it = checkedPrograms.constFind(program);
    if (it == checkedPrograms.constEnd())
        return false;
    *sequoia = it.value();
    return true;
}

} // namespace

bool gpgKnownAsSequoiaChameleon(const VESK::ProviderOptions &options)
{
    bool sequoia = false;
    return knownSequoia(options, gpgProgramFor(options), &sequoia) && sequoia;
}

bool gpgIsSequoiaChameleon(const VESK::ProviderOptions &options)
{
    const QString program = gpgProgramFor(options);
    bool sequoia = false;
    if (knownSequoia(options, program, &sequoia))
        return sequoia;
    bool checked = false;
    runApart([&] {
        GpgOp op(program, nullptr);
        op.doCheckVersion();
        checked = finishInTime(&op);
        sequoia = op.lastResult().sequoiaChameleon;
    });
    if (!checked)
        return false; // not known: the usual path, which the run's own failure then explains
    QMutexLocker locker(&checkedMutex);
    checkedPrograms.insert(program, sequoia);
    return sequoia;
}

bool protectedSecretKeys(const VESK::ProviderOptions &options, QList<GpgOp::KeyEntry> *keys,
                         QStringList *protectedGrips)
{
    keys->clear();
    protectedGrips->clear();
    bool ok = false;
    runApart([&] {
        GpgOp agent(QString(), nullptr);
        useOptions(&agent, options);
        // gpg-sq ships no agent tool of its own: it uses GnuPG's agent, whose gpg-connect-agent is
        // installed beside gpg-sq itself, not beside a link to it named gpg.
        QString gpg = gpgProgramFor(options);
        if (gpg.isEmpty())
            gpg = QStringLiteral("gpg");
        if (!gpg.contains(QLatin1Char('/')))
            gpg = QStandardPaths::findExecutable(gpg);
        const QString installed = gpg.isEmpty() ? QString() : QFileInfo(gpg).canonicalFilePath();
        if (!installed.isEmpty())
            agent.setProgram(installed);
        agent.doListAgentKeys();
        if (!finishInTime(&agent))
            return;
        const QStringList grips = agent.lastResult().agentProtectedKeygrips;
        ok = true;
        if (grips.isEmpty())
            return;
        GpgOp listing(QString(), nullptr);
        useOptions(&listing, options);
        listing.doListPublicKeysWithKeygrips();
        if (!finishInTime(&listing)) {
            ok = false;
            return;
        }
        *keys = keysHeldByAgent(listing.keys(), grips);
        *protectedGrips = grips;
    });
    return ok;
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
