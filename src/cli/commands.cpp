// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "cliargs.h"
#include "format.h"
#include "messagerun.h"
#include "session.h"
#include "terminal.h"

#include <vesk/properties.h>

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopedPointer>
#include <QStandardPaths>

#include <cstdio>

namespace {

void print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void printJson(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    std::fflush(stdout);
}

QString versionText(int v)
{
    return QStringLiteral("%1.%2.%3").arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

// Runs the job on the FILE argument, or standard input. False, with *exitCode set, when the input
// cannot be read.
bool runOnInput(Session &s, const Invocation &inv, MessageJob job, MessageOutcome *outcome, int *exitCode)
{
    QIODevice *device = nullptr;
    QString error;
    if (!openInput(inv.arguments.value(0), &device, &job.inputSize, &error)) {
        *exitCode = s.fail(error);
        return false;
    }
    QScopedPointer<QIODevice> input(device);
    job.input = device;
    *outcome = runMessage(s, job);
    return true;
}

VESK::SecureMessageKey recipientKey(const VESK::KeyStoreEntry &e)
{
    VESK::SecureMessageKey k;
    k.setPGPPublicKey(e.pgpPublicKey());
    return k;
}

VESK::SecureMessageKey signerKey(const VESK::KeyStoreEntry &e)
{
    VESK::SecureMessageKey k;
    k.setPGPPublicKey(e.pgpPublicKey());
    k.setPGPSecretKey(e.pgpSecretKey());
    return k;
}

int failOperation(Session &s, const MessageOutcome &o)
{
    return s.fail(o.failureText());
}

int writeResult(Session &s, const Invocation &inv, const QByteArray &data)
{
    QString error;
    if (!writeOutput(inv.value("output"), data, &error))
        return s.fail(error);
    return ExitSuccess;
}

QString gpgVersionLine(QString *home)
{
    QProcess gpg;
    gpg.start(QStringLiteral("gpg"), QStringList()
                                         << QStringLiteral("--no-tty") << QStringLiteral("--version"));
    if (!gpg.waitForFinished(30000) || gpg.exitStatus() != QProcess::NormalExit || gpg.exitCode() != 0)
        return QString();
    const QStringList lines = QString::fromLocal8Bit(gpg.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &l : lines) {
        if (l.startsWith(QLatin1String("Home: ")))
            *home = l.mid(6).trimmed();
    }
    return lines.value(0).trimmed();
}

} // namespace

int runInfo(Session &s, const Invocation &)
{
    VESK::Provider *p = s.provider();
    QString home;
    const QString gpgPath = QStandardPaths::findExecutable(QStringLiteral("gpg"));
    const QString version = gpgPath.isEmpty() ? QString() : gpgVersionLine(&home);
    QString out;
    // A provider that keeps the base version() reports 0: say nothing rather than "0.0.0".
    const QString own =
        p->version() ? QStringLiteral(", version %1").arg(versionText(p->version())) : QString();
    out += QStringLiteral("provider     %1%2, built for VESK %3 (0x%4)\n")
               .arg(p->name(), own, versionText(p->veskVersion()), QString::number(p->veskVersion(), 16));
    out += QStringLiteral("features     %1\n").arg(p->features().join(QLatin1Char(' ')));
    out += QStringLiteral("plug-in      %1\n").arg(s.pluginPath());
    out += QStringLiteral("gpg          %1\n")
               .arg(gpgPath.isEmpty() ? QStringLiteral("not found on PATH") : gpgPath);
    out += QStringLiteral("gpg version  %1\n")
               .arg(version.isEmpty() ? QStringLiteral("unknown (gpg did not run)") : version);
    if (!home.isEmpty())
        out += QStringLiteral("GnuPG home   %1\n").arg(home);
    out += QStringLiteral("host         VESK %1, vesk-pgp %2\n")
               .arg(versionText(VESK::veskVersion()), QStringLiteral(VESK_PGP_VERSION));
    print(out);
    if (version.isEmpty())
        return s.fail(QStringLiteral("cannot run gpg (is it installed?)"));
    return ExitSuccess;
}

int runKeys(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    const bool secretOnly = inv.has("secret");
    QList<VESK::KeyStoreEntry> shown;
    for (const VESK::KeyStoreEntry &e : s.entries()) {
        if (!secretOnly || Format::isSecretEntry(e))
            shown << e;
    }
    if (inv.has("json")) {
        QJsonArray keys;
        for (const VESK::KeyStoreEntry &e : shown)
            keys.append(Format::keyJson(Format::entryProps(e)));
        QJsonObject store;
        store.insert(QStringLiteral("id"), s.keyStore()->storeId(0));
        store.insert(QStringLiteral("name"), s.keyStore()->name(0));
        QJsonObject doc;
        doc.insert(QStringLiteral("store"), store);
        doc.insert(QStringLiteral("keys"), keys);
        printJson(doc);
        return ExitSuccess;
    }
    QString out;
    for (const VESK::KeyStoreEntry &e : shown) {
        if (!out.isEmpty())
            out += QLatin1Char('\n');
        out += Format::entryText(e);
    }
    print(out);
    if (shown.isEmpty())
        s.note(secretOnly ? QStringLiteral("no secret keys in the keyring")
                          : QStringLiteral("no keys in the keyring"));
    return ExitSuccess;
}

int runShow(Session &s, const Invocation &inv)
{
    QByteArray data;
    QString error;
    if (!readAll(inv.arguments.value(0), &data, &error))
        return s.fail(error);
    if (s.options().verbose && !s.loadKeyStore()) // the key store relays gpg's diagnostic text
        return ExitFailure;
    QScopedPointer<VESK::PGPKeyContext> key(s.readKey(data));
    if (!key)
        return s.fail(QStringLiteral("no OpenPGP key found in the data"));
    const VESK::PGPKeyContextProps *p = key->props();
    print(Format::keyText(*p, p->isSecret ? QStringLiteral("sec") : QStringLiteral("pub")) +
          QStringLiteral("     (read from the data, not in the keyring)\n"));
    return ExitSuccess;
}

int runImport(Session &s, const Invocation &inv)
{
    QByteArray data;
    QString error;
    if (!readAll(inv.arguments.value(0), &data, &error))
        return s.fail(error);
    if (!s.loadKeyStore())
        return ExitFailure;
    VESK::PGPKeyContext *ctx = s.readKey(data);
    if (!ctx)
        return s.fail(QStringLiteral("no OpenPGP key found in the data"));
    VESK::PGPKey key;
    key.change(ctx);
    bool known = false;
    for (const VESK::KeyStoreEntry &e : s.entries())
        known = known || e.id() == key.keyId();
    const QString id = s.keyStore()->writeEntry(0, key);
    if (id.isEmpty())
        return s.fail(QStringLiteral("gpg could not import 0x%1 (run with -v to see why)")
                          .arg(Format::hexId(key.keyId())));
    s.note(QStringLiteral("imported 0x%1 (%2)%3")
               .arg(Format::hexId(id), key.primaryUserId(),
                    known ? QStringLiteral(", which was already in the keyring") : QString()));
    return ExitSuccess;
}

int runExport(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    VESK::KeyStoreEntry entry;
    if (!s.resolveKey(inv.arguments.value(0), false, &entry))
        return ExitFailure;
    const VESK::PGPKey key = entry.pgpPublicKey();
    const QByteArray data = inv.has("armor") ? key.toString().toLocal8Bit() : key.toArray();
    if (data.isEmpty())
        return s.fail(QStringLiteral("gpg exported nothing for %1 (run with -v to see why)")
                          .arg(Format::entryName(entry)));
    return writeResult(s, inv, data);
}

int runDelete(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    VESK::KeyStoreEntry entry;
    if (!s.resolveKey(inv.arguments.value(0), false, &entry))
        return ExitFailure;
    if (Format::isSecretEntry(entry))
        return s.fail(
            QStringLiteral(
                "%1 has its secret key in the keyring; delete that with gpg --delete-secret-keys first")
                .arg(Format::entryName(entry)));
    if (!s.keyStore()->removeEntry(0, entry.id()))
        return s.fail(
            QStringLiteral("gpg could not delete %1 (run with -v to see why)").arg(Format::entryName(entry)));
    s.note(QStringLiteral("deleted %1").arg(Format::entryName(entry)));
    return ExitSuccess;
}

int runEncrypt(Session &s, const Invocation &inv)
{
    const QStringList recipients = inv.values("recipient");
    if (recipients.isEmpty())
        return s.fail(QStringLiteral("no recipient given (use -r KEYID)"), ExitUsage);
    if (!s.loadKeyStore())
        return ExitFailure;
    MessageJob job;
    for (const QString &r : recipients) {
        VESK::KeyStoreEntry e;
        if (!s.resolveKey(r, false, &e))
            return ExitFailure;
        job.recipients << recipientKey(e);
    }
    job.operation = VESK::MessageContext::Encrypt;
    if (inv.has("sign-with")) {
        VESK::KeyStoreEntry e;
        if (!s.resolveKey(inv.value("sign-with"), true, &e))
            return ExitFailure;
        job.signers << signerKey(e);
        job.operation = VESK::MessageContext::SignAndEncrypt;
    }
    job.format = inv.has("armor") ? VESK::SecureMessage::Ascii : VESK::SecureMessage::Binary;
    MessageOutcome o;
    int code = ExitSuccess;
    if (!runOnInput(s, inv, job, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    return writeResult(s, inv, o.output);
}

int runDecrypt(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    MessageJob job;
    job.operation = VESK::MessageContext::Decrypt;
    MessageOutcome o;
    int code = ExitSuccess;
    if (!runOnInput(s, inv, job, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    bool allGood = true;
    bool anyBad = false;
    for (const Format::Verdict &v : Format::verdictsOf(o.signers)) {
        s.note(v.oneLine());
        allGood = allGood && v.isGood();
        anyBad = anyBad || v.kind == Format::Verdict::Bad;
    }
    // A message whose signature does not match was changed: none of it is handed out.
    if (anyBad)
        return s.fail(QStringLiteral("the message was not written"));
    code = writeResult(s, inv, o.output);
    return code == ExitSuccess && !allGood ? int(ExitFailure) : code;
}

int runSign(Session &s, const Invocation &inv)
{
    if (!inv.has("local-user"))
        return s.fail(QStringLiteral("no signing key given (use -u KEYID)"), ExitUsage);
    if (inv.has("clear") && inv.has("detach"))
        return s.fail(QStringLiteral("--clear and --detach exclude each other"), ExitUsage);
    if (!s.loadKeyStore())
        return ExitFailure;
    VESK::KeyStoreEntry e;
    if (!s.resolveKey(inv.value("local-user"), true, &e))
        return ExitFailure;
    MessageJob job;
    job.operation = VESK::MessageContext::Sign;
    job.signers << signerKey(e);
    job.signMode = inv.has("clear")    ? VESK::SecureMessage::Clearsign
                   : inv.has("detach") ? VESK::SecureMessage::Detached
                                       : VESK::SecureMessage::Message;
    job.format = inv.has("armor") ? VESK::SecureMessage::Ascii : VESK::SecureMessage::Binary;
    MessageOutcome o;
    int code = ExitSuccess;
    if (!runOnInput(s, inv, job, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    return writeResult(s, inv, job.signMode == VESK::SecureMessage::Detached ? o.signature : o.output);
}

int runVerify(Session &s, const Invocation &inv)
{
    MessageJob job;
    job.operation = VESK::MessageContext::Verify;
    if (inv.has("signature")) {
        QString error;
        if (!readAll(inv.value("signature"), &job.detachedSignature, &error))
            return s.fail(error);
        if (job.detachedSignature.isEmpty())
            return s.fail(QStringLiteral("the signature file %1 is empty").arg(inv.value("signature")));
    }
    if (!s.loadKeyStore())
        return ExitFailure;
    MessageOutcome o;
    int code = ExitSuccess;
    if (!runOnInput(s, inv, job, &o, &code))
        return code;

    const QList<Format::Verdict> verdicts = o.verdicts();
    QString error;
    if (!o.success && verdicts.isEmpty())
        error = o.failureText();
    else if (verdicts.isEmpty())
        error = QStringLiteral("no signature found");
    bool allGood = error.isEmpty();
    for (const Format::Verdict &v : verdicts)
        allGood = allGood && v.isGood();

    if (inv.has("json")) {
        QJsonArray sigs;
        for (const Format::Verdict &v : verdicts)
            sigs.append(v.json());
        QJsonObject doc;
        doc.insert(QStringLiteral("valid"), allGood);
        doc.insert(QStringLiteral("signatures"), sigs);
        doc.insert(QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error));
        printJson(doc);
    } else {
        QString out;
        for (const Format::Verdict &v : verdicts)
            out += v.details();
        print(out);
    }
    if (!error.isEmpty())
        return s.fail(error);
    for (const Format::Verdict &v : verdicts) {
        if (!v.isGood())
            s.note(v.oneLine());
    }
    return allGood ? ExitSuccess : ExitFailure;
}

int runWatch(Session &s, const Invocation &)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    StopSignals stop;
    if (!stop.isValid())
        return s.fail(QStringLiteral("cannot catch Ctrl-C"));
    QList<VESK::KeyStoreEntry> known = s.entries();
    s.note(QStringLiteral("watching the GnuPG keyrings (%1 keys); Ctrl-C stops").arg(known.size()));
    QEventLoop loop;
    QObject::connect(&stop, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    QObject::connect(s.keyStore(), &VESK::KeyStoreListContext::storeUpdated, &loop, [&](int) {
        const QList<VESK::KeyStoreEntry> now = s.entries();
        print(QStringLiteral("%1  keyrings changed: %2\n")
                  .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                       Format::changes(known, now)));
        known = now;
    });
    loop.exec();
    return ExitSuccess;
}
