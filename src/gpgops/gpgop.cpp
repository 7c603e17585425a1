// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gpgop.h"

#include "gpgop_p.h"

#include <safetimer.h>

#include <QFileInfo>
#include <QMetaEnum>
#include <QStandardPaths>

namespace gpgVESKPlugin {

namespace {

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

void GpgOp::Private::reset(ResetLevel level)
{
    if (action) {
        // The action may be the sender of the signal being handled: it goes from the event loop,
        // and its teardown ends a gpg that still runs.
        detachAndDeleteLater(this, action);
        action = nullptr;
    }

    if (level >= ResetWithResults) {
        actionResult = GpgOp::Result();
        keptOutput.clear();
        diagnosticText.clear();
        eventQueue.clear();
    }

    if (level >= ResetWithOptions) {
        asciiFormat = false;
        disableAgent = false;
        alwaysTrust = false;
        publicKeyringFile.clear();
        secretKeyringFile.clear();
        homeDir.clear();
        outputLimit = GpgOp::defaultOutputLimit();
    }
}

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

    GpgAction::Request &r = action->request;
    r.program = program;
    r.type = opType;
    r.asciiFormat = asciiFormat;
    r.disableAgent = disableAgent;
    r.alwaysTrust = alwaysTrust;
    r.publicKeyringFile = publicKeyringFile;
    r.secretKeyringFile = secretKeyringFile;
    r.homeDir = homeDir;
    r.outputLimit = outputLimit;
}

void GpgOp::Private::postEvent(const GpgOp::Event &e)
{
    eventQueue += e;
    synchronizer.conditionMet();
}

void GpgOp::Private::act_readyRead()
{
    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::ReadyRead;
        postEvent(e);
    } else {
        Q_EMIT owner->readyRead();
    }
}

void GpgOp::Private::act_bytesWritten(int bytes)
{
    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::BytesWritten;
        e.written = bytes;
        postEvent(e);
    } else {
        Q_EMIT owner->bytesWritten(bytes);
    }
}

void GpgOp::Private::act_needPassphrase(const QString &keyId)
{
    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::NeedPassphrase;
        e.keyId = keyId;
        postEvent(e);
    } else {
        Q_EMIT owner->needPassphrase(keyId);
    }
}

void GpgOp::Private::act_needCard()
{
    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::NeedCard;
        postEvent(e);
    } else {
        Q_EMIT owner->needCard();
    }
}

void GpgOp::Private::act_readyReadDiagnosticText()
{
    diagnosticText += action->readDiagnosticText();
    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::ReadyReadDiagnosticText;
        postEvent(e);
    } else {
        Q_EMIT owner->readyReadDiagnosticText();
    }
}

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

    reset(ResetActionOnly);

    if (waiting) {
        GpgOp::Event e;
        e.type = GpgOp::Event::Finished;
        postEvent(e);
    } else {
        Q_EMIT owner->finished();
    }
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

void GpgOp::setAsciiFormat(bool b)
{
    d->asciiFormat = b;
}

void GpgOp::setDisableAgent(bool b)
{
    d->disableAgent = b;
}

void GpgOp::setAlwaysTrust(bool b)
{
    d->alwaysTrust = b;
}

void GpgOp::setKeyrings(const QString &publicKeyringFile, const QString &secretKeyringFile)
{
    d->publicKeyringFile = publicKeyringFile;
    d->secretKeyringFile = secretKeyringFile;
}

void GpgOp::setHomeDir(const QString &dir)
{
    d->homeDir = dir;
}

void GpgOp::setOutputLimit(qint64 bytes)
{
    d->outputLimit = bytes;
}

qint64 GpgOp::defaultOutputLimit()
{
    // Generous for any message a user reads in memory, and far below what makes an allocation fail.
    return qint64(1) << 30;
}

void GpgOp::doCheckVersion()
{
    d->makeAction(CheckVersion);
    d->action->start();
}

void GpgOp::doSecretRingFile()
{
    d->makeAction(SecretRingFile);
    d->action->start();
}

void GpgOp::doPublicRingFile()
{
    d->makeAction(PublicRingFile);
    d->action->start();
}

void GpgOp::doListSecretKeys()
{
    d->makeAction(ListSecretKeys);
    d->action->start();
}

void GpgOp::doListPublicKeys()
{
    d->makeAction(ListPublicKeys);
    d->action->start();
}

void GpgOp::doEncrypt(const QStringList &recipientIds)
{
    d->makeAction(Encrypt);
    d->action->request.recipientIds = recipientIds;
    d->action->start();
}

void GpgOp::doDecrypt()
{
    d->makeAction(Decrypt);
    d->action->start();
}

void GpgOp::doSign(const QString &signingKeyId)
{
    d->makeAction(Sign);
    d->action->request.signingKeyId = signingKeyId;
    d->action->start();
}

void GpgOp::doSignEncrypt(const QString &signingKeyId, const QStringList &recipientIds)
{
    d->makeAction(SignEncrypt);
    d->action->request.signingKeyId = signingKeyId;
    d->action->request.recipientIds = recipientIds;
    d->action->start();
}

void GpgOp::doClearSign(const QString &signingKeyId)
{
    d->makeAction(ClearSign);
    d->action->request.signingKeyId = signingKeyId;
    d->action->start();
}

void GpgOp::doDetachedSign(const QString &signingKeyId)
{
    d->makeAction(DetachedSign);
    d->action->request.signingKeyId = signingKeyId;
    d->action->start();
}

void GpgOp::doVerify()
{
    d->makeAction(Verify);
    d->action->start();
}

void GpgOp::doDetachedVerify(const QByteArray &detachedSignature)
{
    d->makeAction(DetachedVerify);
    d->action->request.detachedSignature = detachedSignature;
    d->action->start();
}

void GpgOp::doImportKey(const QByteArray &importData)
{
    d->makeAction(ImportKey);
    d->action->request.importData = importData;
    d->action->start();
}

void GpgOp::doExportKey(const QString &exportKeyId)
{
    d->makeAction(ExportKey);
    d->action->request.exportKeyId = exportKeyId;
    d->action->start();
}

void GpgOp::doDeleteKey(const QString &deleteKeyId)
{
    d->makeAction(DeleteKey);
    d->action->request.deleteKeyId = deleteKeyId;
    d->action->start();
}

void GpgOp::doListPublicKeysWithKeygrips()
{
    d->makeAction(ListPublicKeysWithKeygrips);
    d->action->start();
}

void GpgOp::doListAgentKeys()
{
    d->makeAction(ListAgentKeys);
    d->action->request.program = agentProgram(d->program);
    d->action->start();
}

QString GpgOp::agentProgram(const QString &gpgProgram)
{
    QString gpg = gpgProgram;
    // A bare name is run from PATH, and the tools of that installation are beside it.
    if (!gpg.contains(QLatin1Char('/')) && !gpg.contains(QLatin1Char('\\')))
        gpg = QStandardPaths::findExecutable(gpg);
    if (gpg.isEmpty())
        return QString();
#ifdef Q_OS_WIN
    const QLatin1String name("/gpg-connect-agent.exe");
#else
    const QLatin1String name("/gpg-connect-agent");
#endif
    return QFileInfo(gpg).path() + name;
}

void GpgOp::submitPassphrase(const VESK::SecureArray &passphrase)
{
    if (d->action)
        d->action->submitPassphrase(passphrase);
}

void GpgOp::cardOkay()
{
    if (d->action)
        d->action->cardOkay();
}

QByteArray GpgOp::read()
{
    if (d->action)
        return d->action->read();
    const QByteArray a = d->keptOutput;
    d->keptOutput.clear();
    return a;
}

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

QString GpgOp::readDiagnosticText()
{
    const QString s = d->diagnosticText;
    d->diagnosticText.clear();
    return s;
}

GpgOp::Event GpgOp::waitForEvent(int msecs)
{
    if (!d->eventQueue.isEmpty())
        return d->eventQueue.takeFirst();
    if (!d->action)
        return Event();

    d->waiting = true;
    d->synchronizer.waitForCondition(msecs);
    d->waiting = false;

    if (d->eventQueue.isEmpty())
        return Event();
    return d->eventQueue.takeFirst();
}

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

QHash<QString, QString> GpgOp::agentCardSerials() const
{
    return d->actionResult.agentCardSerials;
}

} // namespace gpgVESKPlugin
