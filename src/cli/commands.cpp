// SPDX-License-Identifier: LGPL-2.1-or-later
#include "commands.h"

#include "cliargs.h"
#include "demo.h"
#include "fileio.h"
#include "format.h"
#include "messagerun.h"
#include "session.h"
#include "terminal.h"

#include <vesk/keyring.h>
#include <vesk/properties.h>

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopedPointer>
#include <QSet>

#include <cstdio>

namespace {

// Carries out the subcommands of the program, one run function each, which takes the session and
// the parsed Invocation and returns the exit code. The commands that handle messages share one
// path: check usage, open input and output, resolve keys through the Session, fill a MessageJob,
// run it, look at the outcome and commit the output last. Until that commit, an early return
// leaves the output uncommitted. The helpers follow one convention: they return false after
// setting *exitCode, which the caller passes on. Commands that work on the keyring load the key
// store before they use its entries.
void print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// toJson() yields UTF-8, which is written unchanged, whereas print() converts to the locale's
// encoding.
void printJson(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    std::fflush(stdout);
}

// Unpacks a number with one byte for each part: 0x010203 becomes "1.2.3". Bits above the lowest 24
// are ignored.
QString versionText(int v)
{
    return QStringLiteral("%1.%2.%3").arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
}

// Where a message command's result goes: -o OUT or standard output, checked before gpg runs.
// hold: keep it out of sight until the outcome is known.
bool openOutput(Session &s, const Invocation &inv, const InputFile *input, bool hold, OutputFile *out,
                int *exitCode)
{
    // The input is handed over along with the name so that OutputFile can compare the two. Export
    // has no input file and passes nullptr.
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
    // job is a copy, so setting the two pointers does not touch the caller's object. The files
    // behind them belong to the caller and must stay open during the run.
    job.input = input;
    job.output = output;
    *outcome = runMessage(s, job);
    // Tested before problem, so an interrupted run ends without an error text from here.
    if (outcome->interrupted) {
        *exitCode = ExitFailure;
        return false;
    }
    if (!outcome->problem.isEmpty()) {
        *exitCode = s.fail(outcome->problem);
        return false;
    }
    // True means only that the run came to an outcome. Whether gpg succeeded is in
    // outcome->success, which the caller must still check.
    return true;
}

// Uses the raw bytes of the argument, so that a name not valid in the locale's encoding can still
// be opened. Without a FILE argument the name is empty.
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

// Why a change of the keyring failed, as far as the key store knows.
QString whyNotWritten(const Session &s, bool removal)
{
    const QString why = s.whyKeyringUnchanged(removal);
    return why.isEmpty() ? QStringLiteral("run with -v to see why") : why;
}

// Has to come after the checks on the outcome, as it is the step that makes the result final. It
// can fail itself, so its return value is the command's exit code.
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
    // The || stops at the first failure, so error holds the text of the step that failed, and
    // readAll() is not called on a file that did not open.
    if (!in.open(name, &error) || !in.readAll(data, &error)) {
        *exitCode = s.fail(error);
        return false;
    }
    return true;
}

// The gpg the plug-in runs, as it names itself: "gpg (GnuPG) 2.2.40"; empty when its answer named
// no version.
QString gpgVersionText(const VESK::ProgramInfo &gpg)
{
    if (gpg.version.isEmpty())
        return QString();
    return gpg.name.isEmpty() ? gpg.version : gpg.name + QLatin1Char(' ') + gpg.version;
}

// A deletion cannot be undone: at a terminal the user says yes to the key shown; a script says so
// with --yes beforehand.
bool confirmDeletion(Session &s, const VESK::KeyStoreEntry &entry, bool secret)
{
    const VESK::PGPKey key = entry.pgpPublicKey();
    const QString prompt =
        QStringLiteral("%1  0x%2  %3\n     fingerprint %4\n%5 (y/N) ")
            .arg(secret ? QStringLiteral("sec") : QStringLiteral("pub"),
                 Format::escaped(Format::hexId(key.keyId())), Format::escaped(key.primaryUserId()),
                 Format::escaped(Format::hexId(key.fingerprint())),
                 secret ? QStringLiteral("Delete this key AND ITS SECRET KEY from the keyring? The secret "
                                         "key cannot be recovered.")
                        : QStringLiteral("Delete this key from the keyring?"));
    return confirmChange(s, prompt, QStringLiteral("not deleting %1").arg(Format::entryName(entry)),
                         QStringLiteral("not deleted"));
}

} // namespace

bool confirmChange(Session &s, const QString &prompt, const QString &notDoing, const QString &notDone)
{
    if (s.options().assumeYes)
        return true;
    if (!Terminal::isTerminal(0)) {
        s.fail(QStringLiteral("%1: standard input is not a terminal to ask on; use --yes").arg(notDoing));
        return false;
    }
    VESK::SecureArray answer;
    if (!Terminal::askTerminal(prompt, false, &answer) || StopSignals::pending()) {
        if (!StopSignals::pending())
            s.fail(QStringLiteral("%1 (no answer)").arg(notDone));
        return false;
    }
    const QString word = QString::fromLocal8Bit(answer.toByteArray()).trimmed().toLower();
    if (word == QLatin1String("y") || word == QLatin1String("yes"))
        return true;
    s.fail(notDone);
    return false;
}

namespace {

// Binary data garbles a terminal: a command whose result is binary refuses to write it to one,
// before gpg runs. Plaintext (decrypt) is the user's own and goes where it is sent, as with gpg.
bool refuseBinaryToTerminal(Session &s, const Invocation &inv, bool binary, int *exitCode)
{
    if (!binary || !isStandardStream(inv.rawValue("output")) || !Terminal::isTerminal(1))
        return true;
    *exitCode = s.fail(QStringLiteral("binary output to a terminal; use -o FILE or --armor"));
    return false;
}

// The shared start of encrypt and sign: the result may go where it is sent, FILE opens, and OUT
// can be written; all before a key is looked up or gpg runs.
bool openMessageFiles(Session &s, const Invocation &inv, bool binary, InputFile *input, OutputFile *out,
                      int *exitCode)
{
    // Standard output carries one thing: the JSON document, or the result.
    if (inv.has("json") && isStandardStream(inv.rawValue("output"))) {
        *exitCode = s.fail(QStringLiteral("--json prints to standard output; write the result with -o OUT"),
                           ExitUsage);
        return false;
    }
    return refuseBinaryToTerminal(s, inv, binary, exitCode) && openInput(s, inv, input, exitCode) &&
           openOutput(s, inv, input, false, out, exitCode);
}

// The keys of the job a refusal concerns, and which of their states explains it.
struct Concerned
{
    VESK::SecureMessageKeyList keys;
    bool (*explains)(const VESK::PGPKeyContextProps &) = nullptr;
};

Concerned concernedKeys(VESK::SecureMessage::Error error, const MessageJob &job)
{
    switch (error) {
    case VESK::SecureMessage::ErrorEncryptUntrusted:
        return {job.recipients, [](const VESK::PGPKeyContextProps &p) { return !p.isTrusted; }};
    case VESK::SecureMessage::ErrorEncryptExpired:
        return {job.recipients, [](const VESK::PGPKeyContextProps &p) { return p.isExpired; }};
    case VESK::SecureMessage::ErrorEncryptInvalid:
        return {job.recipients,
                [](const VESK::PGPKeyContextProps &p) { return p.isRevoked || p.isExpired || p.isDisabled; }};
    case VESK::SecureMessage::ErrorSignerExpired:
        return {job.signers, [](const VESK::PGPKeyContextProps &p) { return p.isExpired || p.isRevoked; }};
    default:
        return {};
    }
}

// Why the run failed. A refusal over a key names the keys concerned: gpg's outcome says only that
// some recipient (or the signer) was refused, so the keys whose state in the keyring explains it
// are named, and when the keyring tells none apart, all the keys of that kind that were given.
QString failureNamingKeys(Session &s, const MessageOutcome &o, const MessageJob &job)
{
    const QString text = o.failureText();
    const Concerned concerned = concernedKeys(o.error, job);
    // A text more precise than the error value's own (gpg named the key it lacks) stays as it is.
    if (concerned.keys.isEmpty() || text != Format::failure(o.error, VESK::MessageResult(), 0))
        return text;
    // The keys' state is the key store's, which a key given by fingerprint did not need so far.
    const bool listed = s.loadKeyStore();
    QStringList all, explained;
    for (const VESK::SecureMessageKey &k : concerned.keys) {
        const QString id = k.pgpPublicKey().keyId();
        const QList<VESK::KeyStoreEntry> found =
            listed ? VESK::matchingEntries(s.entries(), id) : QList<VESK::KeyStoreEntry>();
        if (found.size() != 1) {
            all << QStringLiteral("0x%1").arg(Format::escaped(Format::hexId(id)));
            continue;
        }
        all << Format::entryName(found.first());
        if (concerned.explains(Format::entryProps(found.first())))
            explained << all.last();
    }
    if (!explained.isEmpty())
        return text + QStringLiteral(": ") + explained.join(QStringLiteral(", "));
    return text + (all.size() == 1 ? QStringLiteral(": ") : QStringLiteral(": one of ")) +
           all.join(QStringLiteral(", "));
}

// The shared end of encrypt and sign: the result binary or armoured, the run, a failure told with
// the keys it concerns, and the result handed out whole.
int finishMessage(Session &s, const Invocation &inv, MessageJob job, InputFile *input, OutputFile *out)
{
    job.format = inv.has("armor") ? VESK::SecureMessage::Ascii : VESK::SecureMessage::Binary;
    MessageOutcome o;
    int code = ExitSuccess;
    if (!runOnInput(s, job, input, out, &o, &code))
        return code;
    // With --json, what gpg reported goes to standard output whatever the outcome: the keys it
    // refused matter most when it failed.
    const auto printFacts = [&](const QString &error, bool written) {
        if (!inv.has("json"))
            return;
        QJsonObject doc = Format::producedJson(o.result);
        doc.insert(QStringLiteral("written"), written);
        doc.insert(QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error));
        printJson(doc);
    };
    if (!o.success) {
        const QString why = failureNamingKeys(s, o, job);
        printFacts(why, false);
        return s.fail(why);
    }
    code = commit(s, out);
    printFacts(code == ExitSuccess ? QString() : QStringLiteral("the result was not written"),
               code == ExitSuccess);
    return code;
}

} // namespace

int runInfo(Session &s, const Invocation &)
{
    VESK::Provider *p = s.provider();
    const VESK::ProgramInfo gpg = s.keyring()->checkProgram();
    const QString gpgVersion = gpgVersionText(gpg);
    QString out;
    // A provider that keeps the base version() reports 0: say nothing rather than "0.0.0".
    const QString own =
        p->version() ? QStringLiteral(", version %1").arg(versionText(p->version())) : QString();
    out += QStringLiteral("provider     %1%2, built for VESK %3 (0x%4)\n")
               .arg(p->name(), own, versionText(p->veskVersion()), QString::number(p->veskVersion(), 16));
    out += QStringLiteral("features     %1\n").arg(p->features().join(QLatin1Char(' ')));
    out += QStringLiteral("plug-in      %1\n").arg(Format::escaped(s.pluginPath()));
    out +=
        QStringLiteral("gpg          %1\n")
            .arg(gpg.program.isEmpty() ? QStringLiteral("not found on PATH") : Format::escaped(gpg.program));
    out += QStringLiteral("gpg version  %1\n")
               .arg(!gpg.answered          ? QStringLiteral("unknown (gpg did not run)")
                    : gpgVersion.isEmpty() ? QStringLiteral("unknown (its answer names none)")
                                           : Format::escaped(gpgVersion));
    if (!gpg.home.isEmpty())
        out += QStringLiteral("GnuPG home   %1\n").arg(Format::escaped(gpg.home));
    out += QStringLiteral("host         VESK %1, vesk-pgp %2\n")
               .arg(versionText(VESK::veskVersion()), QStringLiteral(VESK_PGP_VERSION));
    s.deliverPending();
    print(out);
    if (!gpg.answered)
        return s.fail(QStringLiteral("cannot run gpg (is it installed?)"));
    return ExitSuccess;
}

int printVersion(const GlobalOptions &options)
{
    QString out = QStringLiteral("vesk-pgp %1\n").arg(QStringLiteral(VESK_PGP_VERSION));
    // The gpg the plug-in would run, as the plug-in finds it; our own version stands either way.
    Session s(QString(), options);
    if (!s.loadProvider()) {
        print(out);
        return ExitSuccess;
    }
    const VESK::ProgramInfo gpg = s.keyring()->checkProgram();
    const QString gpgVersion = gpgVersionText(gpg);
    if (gpg.program.isEmpty())
        out += QStringLiteral("runs gpg, which is not on PATH\n");
    else
        out += QStringLiteral("runs %1: %2\n")
                   .arg(Format::escaped(gpg.program), !gpg.answered ? QStringLiteral("it did not run")
                                                      : gpgVersion.isEmpty()
                                                          ? QStringLiteral("its answer names no version")
                                                          : Format::escaped(gpgVersion));
    print(out);
    return ExitSuccess;
}

int runHelp(Session &s, const Invocation &inv)
{
    if (inv.arguments.isEmpty()) {
        print(helpText(nullptr));
        return ExitSuccess;
    }
    const CommandInfo *cmd = findCommand(inv.arguments.first());
    if (!cmd)
        return s.fail(QStringLiteral("unknown command '%1'").arg(Format::escaped(inv.arguments.first())),
                      ExitUsage);
    print(helpText(cmd));
    return ExitSuccess;
}

int runDemo(Session &s, const Invocation &)
{
    return runDemoTour(s);
}

int runKeys(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    const bool secretOnly = inv.has("secret");
    QList<VESK::KeyStoreEntry> listed;
    for (const VESK::KeyStoreEntry &e : s.entries()) {
        if (!secretOnly || Format::isSecretEntry(e))
            listed << e;
    }
    // Each QUERY names keys as a KEYID anywhere else does; several name all of theirs, in the
    // keyring's order, each key once.
    QList<VESK::KeyStoreEntry> shown = inv.arguments.isEmpty() ? listed : QList<VESK::KeyStoreEntry>();
    QStringList unmatched;
    if (!inv.arguments.isEmpty()) {
        QSet<QString> named;
        for (const QString &query : inv.arguments) {
            const QList<VESK::KeyStoreEntry> found = VESK::matchingEntries(listed, query);
            if (found.isEmpty())
                unmatched << query;
            for (const VESK::KeyStoreEntry &e : found)
                named.insert(e.id());
        }
        for (const VESK::KeyStoreEntry &e : listed) {
            if (named.contains(e.id()))
                shown << e;
        }
    }
    const int code = unmatched.isEmpty() ? int(ExitSuccess) : int(ExitFailure);
    const QString unlisted = s.unlistedSecretKeys();
    if (!unlisted.isEmpty())
        s.note(QStringLiteral("secret keys not listed: %1").arg(unlisted));
    for (const QString &query : unmatched)
        s.note(QStringLiteral("no %1key matches '%2'")
                   .arg(secretOnly ? QStringLiteral("secret ") : QString(), Format::escaped(query)));
    if (inv.has("json")) {
        QJsonArray keys;
        for (const VESK::KeyStoreEntry &e : shown)
            keys.append(Format::keyJson(Format::entryProps(e)));
        QJsonObject store;
        store.insert(QStringLiteral("id"), s.keyStore()->storeId(0));
        store.insert(QStringLiteral("name"), s.keyStore()->name(0));
        store.insert(QStringLiteral("readOnly"), s.keyStore()->isReadOnly(0));
        store.insert(QStringLiteral("secretKeysListed"), s.keyStore()->secretKeysListed(0));
        QJsonObject doc;
        doc.insert(QStringLiteral("store"), store);
        doc.insert(QStringLiteral("keys"), keys);
        printJson(doc);
        return code;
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
    if (listed.isEmpty() && (!secretOnly || unlisted.isEmpty()))
        s.note(secretOnly ? QStringLiteral("no secret keys in the keyring")
                          : QStringLiteral("no keys in the keyring"));
    return code;
}

int runShow(Session &s, const Invocation &inv)
{
    QByteArray data;
    int code = ExitSuccess;
    if (!readWhole(s, inv.rawArgument(0), &data, &code))
        return code;
    const QList<VESK::PGPKey> keys = s.keyring()->readKeys(data);
    s.deliverPending();
    if (keys.isEmpty())
        return s.fail(QStringLiteral("no OpenPGP key found in the data"));
    if (inv.has("json")) {
        QJsonArray list;
        for (const VESK::PGPKey &k : keys)
            list.append(Format::keyJson(Format::propsOf(k)));
        QJsonObject doc;
        doc.insert(QStringLiteral("keys"), list);
        printJson(doc);
        return ExitSuccess;
    }
    QString out;
    for (const VESK::PGPKey &k : keys) {
        if (!out.isEmpty())
            out += QLatin1Char('\n');
        const VESK::PGPKeyContextProps p = Format::propsOf(k);
        out += Format::keyText(p, p.isSecret ? QStringLiteral("sec") : QStringLiteral("pub")) +
               QStringLiteral("     (read from the data, not in the keyring)\n");
    }
    print(out);
    return ExitSuccess;
}

int runImport(Session &s, const Invocation &inv)
{
    QByteArray data;
    int code = ExitSuccess;
    if (!readWhole(s, inv.rawArgument(0), &data, &code))
        return code;
    const VESK::ImportResult result = s.keyring()->importKeys(data);
    s.deliverPending();
    if (inv.has("json"))
        printJson(Format::importJson(result));
    else {
        const bool one = result.keys.size() == 1;
        for (const VESK::ImportedKey &k : result.keys)
            s.note(Format::importLine(k, one ? &result.counts : nullptr));
        if (result.counts.withoutUserId)
            s.note(QStringLiteral("%1 without a user id not imported")
                       .arg(result.counts.withoutUserId == 1
                                ? QStringLiteral("1 key")
                                : QStringLiteral("%1 keys").arg(result.counts.withoutUserId)));
    }
    if (!result.ok())
        return s.fail(QStringLiteral("%1 (%2)").arg(result.errorText, whyNotWritten(s, false)));
    if (result.keys.isEmpty())
        return s.fail(QStringLiteral("no key was imported"));
    return ExitSuccess;
}

int runExport(Session &s, const Invocation &inv)
{
    OutputFile out;
    int code = ExitSuccess;
    if (!refuseBinaryToTerminal(s, inv, !inv.has("armor"), &code) ||
        !openOutput(s, inv, nullptr, false, &out, &code))
        return code;
    if (!s.loadKeyStore())
        return ExitFailure;
    const bool secret = inv.has("secret");
    QList<VESK::KeyStoreEntry> entries;
    QSet<QString> named;
    for (const QString &query : inv.arguments) {
        VESK::KeyStoreEntry entry;
        if (!s.resolveKey(query, secret, &entry))
            return ExitFailure;
        if (!named.contains(entry.id()))
            entries << entry;
        named.insert(entry.id());
    }
    const VESK::ExportResult result = s.keyring()->exportKeys(entries, secret, inv.has("armor"));
    if (!result.ok()) {
        QStringList names;
        for (const VESK::KeyStoreEntry &e : entries)
            names << Format::entryName(e);
        return s.fail(QStringLiteral("%1 for %2 (run with -v to see why)")
                          .arg(result.errorText, names.join(QStringLiteral(", "))));
    }
    QString error;
    if (!out.write(result.data, &error))
        return s.fail(error);
    return commit(s, &out);
}

int runDelete(Session &s, const Invocation &inv)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    const bool secret = inv.has("secret");
    VESK::KeyStoreEntry entry;
    if (!s.resolveKey(inv.arguments.value(0), secret, &entry))
        return ExitFailure;
    if (!secret && Format::isSecretEntry(entry))
        return s.fail(QStringLiteral("%1 has its secret key in the keyring; delete both with --secret")
                          .arg(Format::entryName(entry)));
    if (!confirmDeletion(s, entry, secret))
        return ExitFailure;
    if (!s.keyring()->removeKey(entry, secret)) {
        // Stopped by the user: the stop is the whole story.
        if (StopSignals::pending())
            return ExitFailure;
        return s.fail(QStringLiteral("gpg could not delete %1 (%2)")
                          .arg(Format::entryName(entry), whyNotWritten(s, true)));
    }
    s.note((secret ? QStringLiteral("deleted %1 and its secret key") : QStringLiteral("deleted %1"))
               .arg(Format::entryName(entry)));
    return ExitSuccess;
}

int runEncrypt(Session &s, const Invocation &inv)
{
    const QStringList recipients = inv.values("recipient");
    const bool symmetric = inv.has("symmetric");
    if (recipients.isEmpty() && !symmetric)
        return s.fail(QStringLiteral("no recipient given (use -r KEYID, or -c for a passphrase)"), ExitUsage);
    if (symmetric && inv.has("sign-with"))
        return s.fail(QStringLiteral("--symmetric and --sign-with exclude each other"), ExitUsage);
    InputFile input;
    OutputFile out;
    int code = ExitSuccess;
    if (!openMessageFiles(s, inv, !inv.has("armor"), &input, &out, &code))
        return code;
    MessageJob job;
    for (const QString &r : recipients) {
        VESK::SecureMessageKey k;
        if (!s.messageKey(r, false, &k))
            return ExitFailure;
        job.recipients << k;
    }
    job.operation = VESK::MessageContext::Encrypt;
    job.symmetric = symmetric;
    if (inv.has("sign-with")) {
        VESK::SecureMessageKey k;
        if (!s.messageKey(inv.value("sign-with"), true, &k))
            return ExitFailure;
        job.signers << k;
        job.operation = VESK::MessageContext::SignAndEncrypt;
    }
    return finishMessage(s, inv, job, &input, &out);
}

int runDecrypt(Session &s, const Invocation &inv)
{
    // Standard output carries one thing: the JSON document, or the plaintext.
    if (inv.has("json") && isStandardStream(inv.rawValue("output")))
        return s.fail(QStringLiteral("--json prints to standard output; write the plaintext with -o OUT"),
                      ExitUsage);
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
    const bool json = inv.has("json");
    const auto printFacts = [&](const QString &error, bool written, bool allGood) {
        QJsonObject doc = Format::decryptionJson(o.result);
        QJsonArray sigs;
        for (const Format::Verdict &v : o.verdicts())
            sigs.append(v.json());
        doc.insert(QStringLiteral("signatures"), sigs);
        doc.insert(QStringLiteral("valid"), error.isEmpty() && allGood && !sigs.isEmpty());
        doc.insert(QStringLiteral("written"), written);
        doc.insert(QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error));
        printJson(doc);
    };
    if (!o.success) {
        // gpg says only that it found no secret key, or could not ask for the passphrase: without
        // its agent it can do neither, and the key store knows why it has none.
        const QString unlisted = s.unlistedSecretKeys();
        const QString why = !unlisted.isEmpty() && o.error == VESK::SecureMessage::ErrorUnknown
                                ? QStringLiteral("gpg could not decrypt: %1").arg(unlisted)
                                : QString();
        if (json)
            printFacts(why.isEmpty() ? o.failureText() : why, false, false);
        if (!why.isEmpty())
            return s.fail(why);
        return failOperation(s, o);
    }
    bool allGood = true;
    bool anyBad = false;
    for (const Format::Verdict &v : o.verdicts()) {
        s.note(v.oneLine());
        allGood = allGood && v.isGood();
        anyBad = anyBad || v.kind == Format::Verdict::Bad;
    }
    // A message whose signature does not match was changed: none of it is handed out.
    if (anyBad) {
        if (json)
            printFacts(QString(), false, false);
        return s.fail(QStringLiteral("the message was not written"));
    }
    code = commit(s, &out);
    if (json)
        printFacts(QString(), code == ExitSuccess, allGood);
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
    // A clear-text signature is text whatever the format.
    if (!openMessageFiles(s, inv, !inv.has("armor") && !inv.has("clear"), &input, &out, &code))
        return code;
    MessageJob job;
    for (const QString &id : inv.values("local-user")) {
        VESK::SecureMessageKey signer;
        if (!s.messageKey(id, true, &signer))
            return ExitFailure;
        job.signers << signer;
    }
    job.operation = VESK::MessageContext::Sign;
    job.signMode = inv.has("clear")    ? VESK::SecureMessage::Clearsign
                   : inv.has("detach") ? VESK::SecureMessage::Detached
                                       : VESK::SecureMessage::Message;
    return finishMessage(s, inv, job, &input, &out);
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

// Keeps the last seen list of entries and prints the difference on each update, while an event
// loop waits for a stop signal.
int runWatch(Session &s, const Invocation &)
{
    if (!s.loadKeyStore())
        return ExitFailure;
    StopSignals *stop = StopSignals::instance();
    // Without a working signal handler nothing would end the loop in an orderly way, so the
    // command does not start watching.
    if (!stop || !stop->isValid())
        return s.fail(QStringLiteral("cannot catch Ctrl-C"));
    QList<VESK::KeyStoreEntry> known = s.entries();
    s.note(QStringLiteral("watching the GnuPG keyrings (%1 keys); Ctrl-C stops").arg(known.size()));
    QEventLoop loop;
    QObject::connect(stop, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    // loop is the context object, so the connection ends when loop is destroyed. The lambda holds
    // references to local variables and must not run after this function returns.
    QObject::connect(s.keyStore(), &VESK::KeyStoreListContext::storeUpdated, &loop, [&](int) {
        const QList<VESK::KeyStoreEntry> now = s.entries();
        print(QStringLiteral("%1  keyrings changed: %2\n")
                  .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                       Format::changes(known, now)));
        // Makes the next report relative to this one; without it each change would be reported
        // again on every later update.
        known = now;
    });
    // A signal may have come before the connection above was made, and a quit() before exec() has
    // no effect. Without this test the loop would then wait for a second signal.
    if (!StopSignals::pending())
        loop.exec();
    // A stop is how watching ends: a success.
    StopSignals::clearPending();
    return ExitSuccess;
}
