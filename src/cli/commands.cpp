// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "cliargs.h"
#include "fileio.h"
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

// Where a message command's result goes: -o OUT or standard output, checked before gpg runs.
// hold: keep it out of sight until the outcome is known.
bool openOutput(Session &s, const Invocation &inv, const InputFile *input, bool hold, OutputFile *out,
                int *exitCode)
{
    OutputFile::Options options;
    options.overwrite = s.options().overwrite;
    options.holdUntilCommit = hold;
    options.input = input;
    QString error;
    if (!out->open(inv.rawValue("output"), options, &error)) {
        *exitCode = s.fail(error);
        return false;
    }
    return true;
}

// Runs the job on the FILE argument, or standard input, into output (nullptr: dropped). False,
// with *exitCode set, when the run did not come to an outcome: the input could not be read, the
// output not written, or a stop signal came.
bool runOnInput(Session &s, MessageJob job, InputFile *input, OutputFile *output, MessageOutcome *outcome,
                int *exitCode)
{
    job.input = input;
    job.output = output;
    *outcome = runMessage(s, job);
    if (outcome->interrupted) {
        *exitCode = ExitFailure;
        return false;
    }
    if (!outcome->problem.isEmpty()) {
        *exitCode = s.fail(outcome->problem);
        return false;
    }
    return true;
}

bool openInput(Session &s, const Invocation &inv, InputFile *input, int *exitCode)
{
    QString error;
    if (!input->open(inv.rawArgument(0), &error)) {
        *exitCode = s.fail(error);
        return false;
    }
    return true;
}

// What gpg said of the signatures stays beside the failure (a malformed message that carried one).
int failOperation(Session &s, const MessageOutcome &o)
{
    const QString why = o.failureText();
    for (const Format::Verdict &v : o.verdicts()) {
        if (v.oneLine() != why)
            s.note(v.oneLine());
    }
    return s.fail(why);
}

int commit(Session &s, OutputFile *out)
{
    QString error;
    if (!out->commit(&error))
        return s.fail(error);
    return ExitSuccess;
}

// Reads the whole of FILE (or standard input): key data and signatures, which are small.
bool readWhole(Session &s, const QByteArray &name, QByteArray *data, int *exitCode)
{
    InputFile in;
    QString error;
    if (!in.open(name, &error) || !in.readAll(data, &error)) {
        *exitCode = s.fail(error);
        return false;
    }
    return true;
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
    out += QStringLiteral("plug-in      %1\n").arg(Format::escaped(s.pluginPath()));
    out += QStringLiteral("gpg          %1\n")
               .arg(gpgPath.isEmpty() ? QStringLiteral("not found on PATH") : Format::escaped(gpgPath));
    out +=
        QStringLiteral("gpg version  %1\n")
            .arg(version.isEmpty() ? QStringLiteral("unknown (gpg did not run)") : Format::escaped(version));
    if (!home.isEmpty())
        out += QStringLiteral("GnuPG home   %1\n").arg(Format::escaped(home));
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
    // Written key by key through stdio's buffer: the text of a large keyring is never made whole.
    bool first = true;
    for (const VESK::KeyStoreEntry &e : shown) {
        const QByteArray text = Format::entryText(e).toLocal8Bit();
        if (!first)
            std::fputc('\n', stdout);
        std::fputs(text.constData(), stdout);
        first = false;
    }
    std::fflush(stdout);
    if (shown.isEmpty())
        s.note(secretOnly ? QStringLiteral("no secret keys in the keyring")
                          : QStringLiteral("no keys in the keyring"));
    return ExitSuccess;
}

int runShow(Session &s, const Invocation &inv)
{
    QByteArray data;
    int code = ExitSuccess;
    if (!readWhole(s, inv.rawArgument(0), &data, &code))
        return code;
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
    int code = ExitSuccess;
    if (!readWhole(s, inv.rawArgument(0), &data, &code))
        return code;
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
                          .arg(Format::escaped(Format::hexId(key.keyId()))));
    s.note(QStringLiteral("imported 0x%1 (%2)%3")
               .arg(Format::escaped(Format::hexId(id)), Format::escaped(key.primaryUserId()),
                    known ? QStringLiteral(", which was already in the keyring") : QString()));
    return ExitSuccess;
}

int runExport(Session &s, const Invocation &inv)
{
    OutputFile out;
    int code = ExitSuccess;
    if (!openOutput(s, inv, nullptr, false, &out, &code))
        return code;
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
    QString error;
    if (!out.write(data, &error))
        return s.fail(error);
    return commit(s, &out);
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
    InputFile input;
    OutputFile out;
    int code = ExitSuccess;
    if (!openInput(s, inv, &input, &code) || !openOutput(s, inv, &input, false, &out, &code))
        return code;
    MessageJob job;
    for (const QString &r : recipients) {
        VESK::SecureMessageKey k;
        if (!s.messageKey(r, false, &k))
            return ExitFailure;
        job.recipients << k;
    }
    job.operation = VESK::MessageContext::Encrypt;
    if (inv.has("sign-with")) {
        VESK::SecureMessageKey k;
        if (!s.messageKey(inv.value("sign-with"), true, &k))
            return ExitFailure;
        job.signers << k;
        job.operation = VESK::MessageContext::SignAndEncrypt;
    }
    job.format = inv.has("armor") ? VESK::SecureMessage::Ascii : VESK::SecureMessage::Binary;
    MessageOutcome o;
    if (!runOnInput(s, job, &input, &out, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    return commit(s, &out);
}

int runDecrypt(Session &s, const Invocation &inv)
{
    InputFile input;
    OutputFile out;
    int code = ExitSuccess;
    if (!openInput(s, inv, &input, &code) || !openOutput(s, inv, &input, true, &out, &code))
        return code;
    // For the prompt, which names the key, and the signer's user id.
    if (!s.loadKeyStore())
        return ExitFailure;
    MessageJob job;
    job.operation = VESK::MessageContext::Decrypt;
    MessageOutcome o;
    if (!runOnInput(s, job, &input, &out, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    bool allGood = true;
    bool anyBad = false;
    for (const Format::Verdict &v : o.verdicts()) {
        s.note(v.oneLine());
        allGood = allGood && v.isGood();
        anyBad = anyBad || v.kind == Format::Verdict::Bad;
    }
    // A message whose signature does not match was changed: none of it is handed out.
    if (anyBad)
        return s.fail(QStringLiteral("the message was not written"));
    code = commit(s, &out);
    return code == ExitSuccess && !allGood ? int(ExitFailure) : code;
}

int runSign(Session &s, const Invocation &inv)
{
    if (!inv.has("local-user"))
        return s.fail(QStringLiteral("no signing key given (use -u KEYID)"), ExitUsage);
    if (inv.has("clear") && inv.has("detach"))
        return s.fail(QStringLiteral("--clear and --detach exclude each other"), ExitUsage);
    InputFile input;
    OutputFile out;
    int code = ExitSuccess;
    if (!openInput(s, inv, &input, &code) || !openOutput(s, inv, &input, false, &out, &code))
        return code;
    VESK::SecureMessageKey signer;
    if (!s.messageKey(inv.value("local-user"), true, &signer))
        return ExitFailure;
    MessageJob job;
    job.operation = VESK::MessageContext::Sign;
    job.signers << signer;
    job.signMode = inv.has("clear")    ? VESK::SecureMessage::Clearsign
                   : inv.has("detach") ? VESK::SecureMessage::Detached
                                       : VESK::SecureMessage::Message;
    job.format = inv.has("armor") ? VESK::SecureMessage::Ascii : VESK::SecureMessage::Binary;
    MessageOutcome o;
    if (!runOnInput(s, job, &input, &out, &o, &code))
        return code;
    if (!o.success)
        return failOperation(s, o);
    return commit(s, &out);
}

int runVerify(Session &s, const Invocation &inv)
{
    MessageJob job;
    job.operation = VESK::MessageContext::Verify;
    int code = ExitSuccess;
    if (inv.has("signature")) {
        if (!readWhole(s, inv.rawValue("signature"), &job.detachedSignature, &code))
            return code;
        if (job.detachedSignature.isEmpty())
            return s.fail(QStringLiteral("the signature file %1 is empty")
                              .arg(shownFileName(inv.rawValue("signature"), true)));
    }
    InputFile input;
    if (!openInput(s, inv, &input, &code))
        return code;
    // The message context alone: gpg needs no key before the run, and names the signer in its
    // status lines. The content is not shown, so none of it is kept.
    MessageOutcome o;
    if (!runOnInput(s, job, &input, nullptr, &o, &code))
        return code;

    const QList<Format::Verdict> verdicts = o.verdicts();
    QString error;
    if (!o.success)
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
    StopSignals *stop = StopSignals::instance();
    if (!stop || !stop->isValid())
        return s.fail(QStringLiteral("cannot catch Ctrl-C"));
    QList<VESK::KeyStoreEntry> known = s.entries();
    s.note(QStringLiteral("watching the GnuPG keyrings (%1 keys); Ctrl-C stops").arg(known.size()));
    QEventLoop loop;
    QObject::connect(stop, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    QObject::connect(s.keyStore(), &VESK::KeyStoreListContext::storeUpdated, &loop, [&](int) {
        const QList<VESK::KeyStoreEntry> now = s.entries();
        print(QStringLiteral("%1  keyrings changed: %2\n")
                  .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                       Format::changes(known, now)));
        known = now;
    });
    if (!StopSignals::pending())
        loop.exec();
    // A stop is how watching ends: a success.
    StopSignals::clearPending();
    return ExitSuccess;
}
