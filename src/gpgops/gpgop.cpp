// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgop.h"

#include "gpgop_p.h"

#include <gpgproc.h>
#include <safetimer.h>

#include <QFileInfo>
#include <QMetaEnum>
#include <QStandardPaths>

namespace gpgVESKPlugin {

namespace {

// The enum must be registered with Qt's meta-object system (Q_ENUM) for fromType to compile.
// valueToKey points into static meta-object data, so the uncopied QLatin1String stays valid; a
// value that is no enumerator gives a null key and so an empty name.
template <typename Enum> QLatin1String enumName(Enum value)
{
    return QLatin1String(QMetaEnum::fromType<Enum>().valueToKey(value));
}

} // namespace

GpgOp::Private::Private(GpgOp *q, const QString &program)
    : QObject(q), synchronizer(q), owner(q), program(program)
{
    reset(ResetWithOptions);
}

GpgOp::Private::~Private()
{
    reset(ResetWithOptions);
}

// The levels are cumulative. act_finished uses the lowest, so results outlive the action;
// makeAction uses the middle one, so options from the setters carry over to the next operation;
// the public reset() clears those too. The program and opType survive every level.
void GpgOp::Private::reset(ResetLevel level)
{
    if (action) {
        // The action may be the sender of the signal being handled: it goes from the event loop.
        // Its gpg is not left to wait for that pass, which may never come (a blocking call, an
        // application that ends): its runner lets go of it now, and it is terminated at once.
        const QList<GPGProc *> runners = action->findChildren<GPGProc *>();
        for (GPGProc *runner : runners)
            runner->reset();
        detachAndDeleteLater(this, action);
        // A null action is what makes isActive() false and sends read() to keptOutput.
        action = nullptr;
    }

    if (level >= ResetWithResults) {
        actionResult = GpgOp::Result();
        keptOutput.clear();
        diagnosticText.clear();
        // Events left over from an earlier operation would otherwise be handed out by
        // waitForEvent() as if they belonged to the next one.
        eventQueue.clear();
    }

    if (level >= ResetWithOptions)
        options = GpgAction::Request();
}

// Prepares a fresh action: the previous action and its results go first, the options stay. The
// request is a copy, so a setter called during a run changes only what a later action gets.
void GpgOp::Private::makeAction(GpgOp::Type type)
{
    reset(ResetWithResults);
    opType = type;
    action = new GpgAction(this);
    connect(action, &GpgAction::readyRead, this, &Private::act_readyRead);
    connect(action, &GpgAction::bytesWritten, this, &Private::act_bytesWritten);
    connect(action, &GpgAction::needPassphrase, this, &Private::act_needPassphrase);
    connect(action, &GpgAction::needCard, this, &Private::act_needCard);
    connect(action, &GpgAction::finished, this, &Private::act_finished);
    connect(action, &GpgAction::readyReadDiagnosticText, this, &Private::act_readyReadDiagnosticText);

    // The whole request is assigned first; done after the next two lines, it would overwrite the
    // program and type.
    action->request = options;
    action->request.program = program;
    action->request.type = opType;
}

// The event is queued before the synchronizer is told, so the wait that ends finds it in the
// queue.
void GpgOp::Private::postEvent(const GpgOp::Event &e)
{
    eventQueue += e;
    synchronizer.conditionMet();
}

// Delivers an event in one of two ways: queued while waitForEvent() is waiting, emitted as a
// signal otherwise. A caller that blocks therefore does not also get the signal for the same
// event.
void GpgOp::Private::notify(const GpgOp::Event &e)
{
    if (waiting) {
        postEvent(e);
        return;
    }
    switch (e.type) {
    case GpgOp::Event::ReadyRead:
        Q_EMIT owner->readyRead();
        break;
    case GpgOp::Event::BytesWritten:
        Q_EMIT owner->bytesWritten(e.written);
        break;
    case GpgOp::Event::Finished:
        Q_EMIT owner->finished();
        break;
    case GpgOp::Event::NeedPassphrase:
        Q_EMIT owner->needPassphrase(e.keyId);
        break;
    case GpgOp::Event::NeedCard:
        Q_EMIT owner->needCard();
        break;
    case GpgOp::Event::ReadyReadDiagnosticText:
        Q_EMIT owner->readyReadDiagnosticText();
        break;
    case GpgOp::Event::EventNone:
        break;
    }
}

namespace {

GpgOp::Event notice(GpgOp::Event::Type type)
{
    GpgOp::Event e;
    e.type = type;
    return e;
}

} // namespace

void GpgOp::Private::act_readyRead()
{
    notify(notice(GpgOp::Event::ReadyRead));
}

void GpgOp::Private::act_bytesWritten(int bytes)
{
    GpgOp::Event e = notice(GpgOp::Event::BytesWritten);
    e.written = bytes;
    notify(e);
}

void GpgOp::Private::act_needPassphrase(const QString &keyId)
{
    GpgOp::Event e = notice(GpgOp::Event::NeedPassphrase);
    e.keyId = keyId;
    notify(e);
}

void GpgOp::Private::act_needCard()
{
    notify(notice(GpgOp::Event::NeedCard));
}

void GpgOp::Private::act_readyReadDiagnosticText()
{
    // The text is taken over before the notice, so a handler can fetch it at once with
    // readDiagnosticText(). That call empties the buffer, so when several such events are queued,
    // the first read may leave nothing for the later ones.
    diagnosticText += action->readDiagnosticText();
    notify(notice(GpgOp::Event::ReadyReadDiagnosticText));
}

// Everything needed from the action is copied out before it is let go: output not yet read,
// remaining diagnostics and the result. The outcome is then appended to the diagnostic text.
void GpgOp::Private::act_finished()
{
    keptOutput = action->read();
    diagnosticText += action->readDiagnosticText();
    actionResult = action->result;

    if (actionResult.success)
        diagnosticText += QStringLiteral("GpgAction success\n");
    else
        diagnosticText += QStringLiteral("GpgAction error: %1\n").arg(enumName(actionResult.errorCode));
    if (actionResult.wasSigned)
        diagnosticText +=
            QStringLiteral("wasSigned: verifyResult: %1\n").arg(enumName(actionResult.verifyResult));

    // Must follow the copying above, since it clears the action pointer, and precede the notice: a
    // handler of finished() then sees isActive() false, reads from keptOutput and can start
    // another operation without this method touching it afterwards.
    reset(ResetActionOnly);
    notify(notice(GpgOp::Event::Finished));
}

GpgOp::GpgOp(const QString &program, QObject *parent) : QObject(parent), d(new Private(this, program))
{
}

GpgOp::~GpgOp() = default;

void GpgOp::reset()
{
    d->reset(Private::ResetWithOptions);
}

bool GpgOp::isActive() const
{
    return d->action != nullptr;
}

GpgOp::Type GpgOp::op() const
{
    return d->opType;
}

void GpgOp::setProgram(const QString &program)
{
    d->program = program;
}

void GpgOp::setAsciiFormat(bool b)
{
    d->options.asciiFormat = b;
}

void GpgOp::setDisableAgent(bool b)
{
    d->options.disableAgent = b;
}

void GpgOp::setAlwaysTrust(bool b)
{
    d->options.alwaysTrust = b;
}

// Both files are needed: commandLine() adds the keyring options only if neither name is empty, so
// setting just one leaves gpg on its default keyrings.
void GpgOp::setKeyrings(const QString &publicKeyringFile, const QString &secretKeyringFile)
{
    d->options.publicKeyringFile = publicKeyringFile;
    d->options.secretKeyringFile = secretKeyringFile;
}

// Unlike the other shared options, this one is passed to gpg-connect-agent as well as to gpg.
void GpgOp::setHomeDir(const QString &dir)
{
    d->options.homeDir = dir;
}

void GpgOp::setOutputLimit(qint64 bytes)
{
    d->options.outputLimit = bytes;
}

// Each id becomes one more "--local-user" after the main signing key, in the four signing
// operations that go through addSigner(). Certifying a key ignores them.
void GpgOp::setAdditionalSigners(const QStringList &keyIds)
{
    d->options.additionalSignerIds = keyIds;
}

// A non-empty keyId makes commandLine() add loopback pinentry and "--passphrase-fd", but only for
// operations run in StatusMode; doImportKey(), for one, runs in PlainMode and is unaffected. An
// empty keyId turns this off.
void GpgOp::setPassphraseUpFront(const QString &keyId, const QStringList &partIds)
{
    d->options.pipedPassphraseKeyId = keyId;
    d->options.pipedPassphraseKeyParts = partIds;
}

// 1 << 30 is 1,073,741,824 bytes, or 1 GiB.
qint64 GpgOp::defaultOutputLimit()
{
    // Generous for any message a user reads in memory, and far below what makes an allocation fail.
    return qint64(1) << 30;
}

void GpgOp::doCheckVersion()
{
    d->start(CheckVersion);
}

void GpgOp::doSecretRingFile()
{
    d->start(SecretRingFile);
}

void GpgOp::doPublicRingFile()
{
    d->start(PublicRingFile);
}

void GpgOp::doListSecretKeys(const QString &keyId)
{
    d->start(ListSecretKeys, [&](GpgAction::Request &r) {
        // With no id the list stays empty and gpg lists all secret keys. A list holding an empty
        // string would instead reach gpg as a bare "0x".
        if (!keyId.isEmpty())
            r.listedKeyIds = QStringList{keyId};
    });
}

void GpgOp::doListPublicKeys(const QString &keyId)
{
    doListPublicKeys(keyId.isEmpty() ? QStringList() : QStringList{keyId});
}

void GpgOp::doListPublicKeys(const QStringList &keyIds)
{
    d->start(ListPublicKeys, [&](GpgAction::Request &r) { r.listedKeyIds = keyIds; });
}

// Ids come without a prefix: "ABCD1234" reaches gpg as "--recipient 0xABCD1234".
void GpgOp::doEncrypt(const QStringList &recipientIds)
{
    d->start(Encrypt, [&](GpgAction::Request &r) { r.recipientIds = recipientIds; });
}

void GpgOp::doDecrypt()
{
    d->start(Decrypt);
}

void GpgOp::doSign(const QString &signingKeyId)
{
    d->start(Sign, [&](GpgAction::Request &r) { r.signingKeyId = signingKeyId; });
}

void GpgOp::doSignEncrypt(const QString &signingKeyId, const QStringList &recipientIds)
{
    d->start(SignEncrypt, [&](GpgAction::Request &r) {
        r.signingKeyId = signingKeyId;
        r.recipientIds = recipientIds;
    });
}

void GpgOp::doClearSign(const QString &signingKeyId)
{
    d->start(ClearSign, [&](GpgAction::Request &r) { r.signingKeyId = signingKeyId; });
}

void GpgOp::doDetachedSign(const QString &signingKeyId)
{
    d->start(DetachedSign, [&](GpgAction::Request &r) { r.signingKeyId = signingKeyId; });
}

void GpgOp::doVerify()
{
    d->start(Verify);
}

// The signature is given whole here; the signed data follows through write() and endWrite().
void GpgOp::doDetachedVerify(const QByteArray &detachedSignature)
{
    d->start(DetachedVerify, [&](GpgAction::Request &r) { r.detachedSignature = detachedSignature; });
}

void GpgOp::doImportKey(const QByteArray &importData)
{
    d->start(ImportKey, [&](GpgAction::Request &r) { r.importData = importData; });
}

void GpgOp::doExportKey(const QString &exportKeyId)
{
    d->start(ExportKey, [&](GpgAction::Request &r) { r.exportKeyId = exportKeyId; });
}

// The command has "--batch" but no "--yes", and in that case gpg deletes only a key named by its
// full fingerprint.
void GpgOp::doDeleteKey(const QString &deleteKeyId)
{
    d->start(DeleteKey, [&](GpgAction::Request &r) { r.deleteKeyId = deleteKeyId; });
}

void GpgOp::doGenerateKey(const QString &userId, const QString &algorithm, const QString &expiry,
                          bool protect)
{
    d->start(GenerateKey, [&](GpgAction::Request &r) {
        // The order is that of gpg's command: with algorithm "rsa3072" and expiry "1y" the run
        // ends in "--quick-generate-key USERID rsa3072 default 1y".
        r.keyOperands = QStringList{userId, algorithm, QStringLiteral("default"), expiry};
        r.protectKey = protect;
    });
}

// The usage is fixed to "encr", so this adds encryption subkeys only. The command reads
// "--quick-add-key FPR ALGO encr EXPIRE", with the fingerprint passed on without "0x".
void GpgOp::doAddSubkey(const QString &fingerprint, const QString &algorithm, const QString &expiry,
                        bool protect)
{
    d->start(AddSubkey, [&](GpgAction::Request &r) {
        r.keyFingerprint = fingerprint;
        r.keyOperands = QStringList{algorithm, QStringLiteral("encr"), expiry};
        r.protectKey = protect;
    });
}

// The level is computed by addition, so the OwnerTrust values must keep gpg's order without gaps.
// A trust of value 3 gives level 5 and the input line "FPR:5:".
void GpgOp::doSetOwnerTrust(const QString &fingerprint, OwnerTrust trust)
{
    // gpg's levels: 2 undefined, 3 never, 4 marginal, 5 full, 6 ultimate.
    const int level = 2 + int(trust);
    d->start(SetOwnerTrust, [&](GpgAction::Request &r) {
        r.keyFingerprint = fingerprint;
        r.importData = fingerprint.toLatin1() + ':' + QByteArray::number(level) + ":\n";
    });
}

// The user ids follow the fingerprint as operands; with an empty list gpg certifies all usable
// user ids of the key. A local certification is marked non-exportable.
void GpgOp::doCertifyKey(const QString &signingKeyId, const QString &fingerprint, const QStringList &userIds,
                         bool local)
{
    d->start(CertifyKey, [&](GpgAction::Request &r) {
        r.signingKeyId = signingKeyId;
        r.keyFingerprint = fingerprint;
        r.keyOperands = userIds;
        r.localCertification = local;
    });
}

void GpgOp::doSetExpiry(const QString &fingerprint, const QString &expiry, bool subkeys)
{
    d->start(SetExpiry, [&](GpgAction::Request &r) {
        r.keyFingerprint = fingerprint;
        r.keyOperands = QStringList{expiry};
        // Without the "*" gpg sets the expiry of the primary key; with it, that of the subkeys
        // instead, so changing both takes two runs.
        if (subkeys)
            r.keyOperands += QStringLiteral("*");
    });
}

// Queues pairs of gpg prompt keyword and answer, in the order gpg asks. A description of two lines
// makes six pairs: confirmation, reason, two texts, the empty text and the final confirmation. No
// description line may itself be empty, because gpg takes that as the end of the text.
void GpgOp::doGenerateRevocation(const QString &fingerprint, int reason, const QStringList &description)
{
    d->start(GenerateRevocation, [&](GpgAction::Request &r) {
        r.keyFingerprint = fingerprint;
        r.promptAnswers += {QStringLiteral("gen_revoke.okay"), QStringLiteral("y")};
        r.promptAnswers += {QStringLiteral("ask_revocation_reason.code"), QString::number(reason)};
        // The description ends with an empty line.
        for (const QString &line : description)
            r.promptAnswers += {QStringLiteral("ask_revocation_reason.text"), line};
        r.promptAnswers += {QStringLiteral("ask_revocation_reason.text"), QString()};
        r.promptAnswers += {QStringLiteral("ask_revocation_reason.okay"), QStringLiteral("y")};
    });
}

// Without recipients only the passphrase opens the message; with them, either the passphrase or
// one of their keys does.
void GpgOp::doSymmetricEncrypt(const QStringList &recipientIds)
{
    d->start(SymmetricEncrypt, [&](GpgAction::Request &r) { r.recipientIds = recipientIds; });
}

void GpgOp::doListPublicKeysWithKeygrips()
{
    d->start(ListPublicKeysWithKeygrips);
}

void GpgOp::doListAgentKeys(bool startAgent)
{
    d->start(ListAgentKeys, [this, startAgent](GpgAction::Request &r) {
        // Replaces gpg for this request alone; the program stored for other operations stays as it
        // is.
        r.program = agentProgram(d->program);
        r.agentNoAutostart = !startAgent;
    });
}

// Finds the connect tool in gpg's own directory: "/usr/bin/gpg" gives
// "/usr/bin/gpg-connect-agent". The existence of the tool is not checked here.
QString GpgOp::agentProgram(const QString &gpgProgram)
{
    QString gpg = gpgProgram;
    // A bare name is run from PATH, and the tools of that installation are beside it.
    if (!gpg.contains(QLatin1Char('/')) && !gpg.contains(QLatin1Char('\\')))
        gpg = QStandardPaths::findExecutable(gpg);
    // Reached with an empty program name or one not found in PATH; there is then no directory to
    // build a path from.
    if (gpg.isEmpty())
        return QString();
#ifdef Q_OS_WIN
    const QLatin1String name("/gpg-connect-agent.exe");
#else
    const QLatin1String name("/gpg-connect-agent");
#endif
    // path() only cuts off the file name and follows no symbolic link, so the tool is expected
    // beside the link, not beside its target.
    return QFileInfo(gpg).path() + name;
}

// Runs in StatusMode with "--batch", where doImportKey() runs a plain "--import".
void GpgOp::doImportKeys(const QByteArray &importData)
{
    d->start(ImportKeys, [&](GpgAction::Request &r) { r.importData = importData; });
}

// An empty list leaves "--export" without names, which gpg takes as the whole public keyring.
void GpgOp::doExportKeys(const QStringList &keyIds)
{
    d->start(ExportKeys, [&](GpgAction::Request &r) { r.exportKeyIds = keyIds; });
}

// As with public keys, an empty list makes gpg export every secret key it has.
void GpgOp::doExportSecretKeys(const QStringList &keyIds)
{
    d->start(ExportSecretKeys, [&](GpgAction::Request &r) { r.exportKeyIds = keyIds; });
}

// Needs the full fingerprint: in batch mode gpg does not delete a secret key named by a shorter
// id.
void GpgOp::doDeleteSecretAndPublicKey(const QString &fingerprint)
{
    d->start(DeleteSecretAndPublicKey, [&](GpgAction::Request &r) { r.deleteKeyId = fingerprint; });
}

void GpgOp::submitPassphrase(const VESK::SecureArray &passphrase)
{
    if (d->action)
        d->action->submitPassphrase(passphrase);
}

bool GpgOp::cancelSymmetricPassphrase()
{
    return d->action && d->action->cancelSymmetricPassphrase();
}

void GpgOp::cardOkay()
{
    if (d->action)
        d->action->cardOkay();
}

// During a run the output comes from the action; afterwards the remainder kept by act_finished is
// handed out once, and a second call returns nothing.
QByteArray GpgOp::read()
{
    if (d->action)
        return d->action->read();
    const QByteArray a = d->keptOutput;
    d->keptOutput.clear();
    return a;
}

// Without a running action the data is dropped silently, so the operation has to be started first.
void GpgOp::write(const QByteArray &in)
{
    if (d->action)
        d->action->write(in);
}

void GpgOp::endWrite()
{
    if (d->action)
        d->action->endWrite();
}

// Hands the text over and empties the buffer. Text not fetched survives the end of the run but is
// cleared when the next action is made.
QString GpgOp::readDiagnosticText()
{
    const QString s = d->diagnosticText;
    d->diagnosticText.clear();
    return s;
}

GpgOp::Event GpgOp::waitForEvent(int msecs)
{
    // The queue is checked before the action because one wait can collect several events, and
    // Finished is queued when the action is already gone.
    if (!d->eventQueue.isEmpty())
        return d->eventQueue.takeFirst();
    if (!d->action)
        return Event();

    // While this is set, notify() queues events instead of emitting signals; it is cleared right
    // after the wait so that later events are emitted again.
    d->waiting = true;
    d->synchronizer.waitForCondition(msecs);
    d->waiting = false;

    // The wait ended without an event, as on a timeout. The caller gets a default Event and the
    // operation goes on running.
    if (d->eventQueue.isEmpty())
        return Event();
    return d->eventQueue.takeFirst();
}

// The result is filled in by act_finished and cleared by makeAction, so this and the getters below
// tell nothing about an operation still running.
bool GpgOp::success() const
{
    return d->actionResult.success;
}

GpgOp::Error GpgOp::errorCode() const
{
    return d->actionResult.errorCode;
}

QList<GpgOp::KeyEntry> GpgOp::keys() const
{
    return d->actionResult.keys;
}

QString GpgOp::keyringFile() const
{
    return d->actionResult.keyringFile;
}

QString GpgOp::noSecretKeyId() const
{
    return d->actionResult.noSecretKeyId;
}

bool GpgOp::wasSigned() const
{
    return d->actionResult.wasSigned;
}

QString GpgOp::signerId() const
{
    return d->actionResult.signerId;
}

QDateTime GpgOp::timestamp() const
{
    return d->actionResult.timestamp;
}

// Meaningful only when wasSigned() is true.
GpgOp::VerifyResult GpgOp::verifyResult() const
{
    return d->actionResult.verifyResult;
}

QList<GpgOp::Signature> GpgOp::signatures() const
{
    return d->actionResult.signatures;
}

QStringList GpgOp::agentKeygrips() const
{
    return d->actionResult.agentKeygrips;
}

QString GpgOp::createdFingerprint() const
{
    return d->actionResult.createdFingerprint;
}

QHash<QString, QString> GpgOp::agentCardSerials() const
{
    return d->actionResult.agentCardSerials;
}

QList<GpgOp::ImportRecord> GpgOp::imports() const
{
    return d->actionResult.imports;
}

GpgOp::ImportCounts GpgOp::importCounts() const
{
    return d->actionResult.importCounts;
}

QStringList GpgOp::exportedFingerprints() const
{
    return d->actionResult.exportedFingerprints;
}

// Returns a copy, which stays intact when a later operation or reset() clears the stored result.
GpgOp::Result GpgOp::lastResult() const
{
    return d->actionResult;
}

QString GpgOp::version() const
{
    return d->actionResult.version;
}

} // namespace gpgVESKPlugin
