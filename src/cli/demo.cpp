// SPDX-License-Identifier: LGPL-2.1-or-later
#include "demo.h"

#include "cliargs.h"
#include "fileio.h"
#include "format.h"
#include "messagerun.h"
#include "passwordhandler.h"
#include "session.h"
#include "throwawayhome.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTime>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <utility>

namespace {

// Runs an OpenPGP tour in a throwaway GnuPG home and reports whether its steps did what was
// expected. run() has gpg make the keys of three people, points GNUPGHOME at the new home, loads
// the key store and then takes ten steps through the session. The steps share state in Demo and
// rely on their order: the encrypted text, the clear-signed text and the exported key made by one
// step are input for later ones. Passphrase questions are answered by a callback from the people's
// records, and key store notices are counted to confirm a deletion and an import.
constexpr int NoticeTimeoutMs = 15000;

// Prints one line to standard output in the local encoding; without an argument, an empty line.
// Trailing spaces are cut because the padded columns of summary() would otherwise leave them, for
// example after the heading row, whose last column is empty.
void out(QString line = QString())
{
    while (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so that progress shows before a slow gpg run even when standard output
    // is a pipe or a file.
    std::fflush(stdout);
}

// One of the people in the tour. The constructor of Demo gives name, uid and passphrase; keyId and
// fingerprint stay empty until createKey() reads them from gpg's listing, so nothing may look a
// person up in the key store before setUp() has succeeded.
struct Person
{
    QString name;
    QString uid;
    QString passphrase; // empty: the key is not protected
    QString keyId;
    QString fingerprint;
};

using gnupgHome::ThrowawayHome;

// Makes home a GnuPG home for the demo: passphrases entered through gpg's command channel and no
// caching of them. Throwaway keys: a light passphrase protection keeps key creation fast, and no key
// server is ever asked.
bool makeDemoHome(const ThrowawayHome &home)
{
    // Both files have to be in place before the first gpg command on this home, because gpg-agent
    // reads its configuration when it starts. With a cache lifetime of 0, a later step that needs
    // a secret key asks for the passphrase again, which signAndEncrypt() checks.
    return home.writeFile(QStringLiteral("gpg.conf"), "pinentry-mode loopback\nauto-key-locate local\n") &&
           home.writeFile(QStringLiteral("gpg-agent.conf"), "default-cache-ttl 0\ns2k-count 65536\n");
}

// Creates the key of p with one gpg run, then lists it with a second one to learn its key ID and
// fingerprint. If either run fails, *error gets a text with what the first run wrote to standard
// error.
bool createKey(const ThrowawayHome &home, Person *p, QString *error)
{
    QByteArray err;
    // --passphrase takes effect because makeDemoHome() set the loopback pinentry mode. An empty
    // passphrase, as for Carol, gives a key without protection.
    const int rc = home.gpg(QStringList() << QStringLiteral("--quiet") << QStringLiteral("--passphrase")
                                          << p->passphrase << QStringLiteral("--quick-gen-key") << p->uid
                                          << QStringLiteral("future-default") << QStringLiteral("default")
                                          << QStringLiteral("never"),
                            QByteArray(), nullptr, &err);
    QByteArray listing;
    // The "=" before the user ID asks gpg for an exact match instead of a substring match.
    if (rc != 0 || home.gpg(QStringList() << QStringLiteral("--with-colons") << QStringLiteral("--list-keys")
                                          << QLatin1Char('=') + p->uid,
                            QByteArray(), &listing) != 0) {
        *error = QStringLiteral("gpg could not create the key of %1: %2")
                     .arg(p->name, QString::fromLocal8Bit(err).trimmed());
        return false;
    }
    for (const QByteArray &line : listing.split('\n')) {
        // Fields of the colon listing are counted from 0 here: a "pub" record has the key ID at
        // index 4, an "fpr" record the fingerprint at index 9. value() gives an empty field for a
        // short line, such as the empty piece after the last newline.
        const QList<QByteArray> f = line.split(':');
        if (f.value(0) == "pub" && p->keyId.isEmpty())
            p->keyId = QString::fromLatin1(f.value(4));
        else if (f.value(0) == "fpr" && p->fingerprint.isEmpty())
            p->fingerprint = QString::fromLatin1(f.value(9));
    }
    return !p->keyId.isEmpty();
}

// What a step hands back to step(). The verdict is ok alone: expected and result are texts for
// people and are not compared. Since ok starts as false, a step that returns early counts as
// failed.
struct StepResult
{
    QString expected;
    QString result;
    bool ok = false;
};

// Holds the state of one tour. It is a QObject so that it can be the context of the key store's
// signal connection. It keeps a reference to the session, which has to outlive it.
class Demo : public QObject
{
public:
    explicit Demo(Session &session) : m_session(session)
    {
        m_alice = {QStringLiteral("Alice"), QStringLiteral("Alice Demo <alice@example.net>"),
                   QStringLiteral("alice's secret"), QString(), QString()};
        m_bob = {QStringLiteral("Bob"), QStringLiteral("Bob Demo <bob@example.net>"),
                 QStringLiteral("bob's secret"), QString(), QString()};
        m_carol = {QStringLiteral("Carol"), QStringLiteral("Carol Demo <carol@example.net>"), QString(),
                   QString(), QString()};
    }

    int run();

private:
    bool setUp(const ThrowawayHome &home, const ThrowawayHome &carolHome);
    void step(const QString &title, const QString &label, const std::function<StepResult()> &body);
    void summary() const;

    StepResult listKeys();
    StepResult signAndEncrypt();
    StepResult decryptAndVerify();
    StepResult signAndVerify(VESK::SecureMessage::SignMode mode);
    StepResult tamperedMessage();
    StepResult exportKey();
    StepResult readKey();
    StepResult deleteKey();
    StepResult importKey();

    bool answerPrompt(const VESK::Event &e, VESK::SecureArray *password);
    QStringList takePrompts();
    MessageOutcome runJob(MessageJob job, const QByteArray &input);
    VESK::KeyStoreEntry entry(const Person &p) const;
    VESK::SecureMessageKey key(const Person &p) const;
    // Waits for a change notice of the key store after which done() holds; prints the notice.
    bool waitForNotice(const QList<VESK::KeyStoreEntry> &before, const std::function<bool()> &done);
    bool signedBy(const MessageOutcome &o, const Person &p) const;

    Session &m_session;
    Person m_alice, m_bob, m_carol;
    // Guards m_prompts, which the passphrase callback fills and the steps empty, possibly on
    // different threads.
    QMutex m_promptMutex;
    QStringList m_prompts;
    // Notices since the last reset. No lock is needed: the slot that raises it has this object as
    // its context and so runs in its thread, the one that also resets and reads it.
    int m_notices = 0;
    // tamperedMessage() needs the words "at noon" in this text; without them it finds nothing to
    // change and fails.
    QByteArray m_plaintext = "Meet me at the old mill at noon.\nBring the map.\n";
    QByteArray m_ciphertext;
    QByteArray m_clearSigned;
    QByteArray m_exportedKey;

    // A line of the summary table. title holds the short label given to step(), not the long
    // heading printed while the step runs.
    struct Row
    {
        QString title;
        StepResult r;
    };
    QList<Row> m_rows;
};

// Answers a passphrase question by matching the key ID of the event's key store entry to one of
// the three people. A null entry, an unknown key or a person without a passphrase, such as Carol,
// is declined by returning false, and nothing is recorded. The people are read without a lock
// because setUp() has filled them in before the callback is installed and nothing changes them
// afterwards.
bool Demo::answerPrompt(const VESK::Event &e, VESK::SecureArray *password)
{
    const VESK::KeyStoreEntry entry = e.keyStoreEntry();
    const Person *who = nullptr;
    for (const Person *p : {&m_alice, &m_bob, &m_carol}) {
        if (!entry.isNull() && entry.id().compare(p->keyId, Qt::CaseInsensitive) == 0)
            who = p;
    }
    const QString key = TerminalPasswordHandler::describeKey(entry);
    if (!who || who->passphrase.isEmpty()) {
        out(QStringLiteral("      passphrase asked for %1: declined by the demo").arg(key));
        return false;
    }
    out(QStringLiteral("      passphrase asked for %1: answered by the demo").arg(key));
    *password = VESK::SecureArray(who->passphrase.toUtf8());
    // Locked only for the list, after the printing is done. Only answered questions are recorded,
    // by name.
    QMutexLocker lock(&m_promptMutex);
    m_prompts << who->name;
    return true;
}

// Returns the names recorded since the last call and empties the list under the same lock, so that
// an answer arriving in between is neither lost nor counted twice. Steps that don't look at the
// names call it too, to leave none behind for the next step.
QStringList Demo::takePrompts()
{
    QMutexLocker lock(&m_promptMutex);
    QStringList p = m_prompts;
    m_prompts.clear();
    return p;
}

// Runs a job on bytes in memory. job is a copy, so the caller's job never gets the pointer to the
// local buffer, which is valid only until this method returns. keepInMemory is set because the
// steps read the output and signature from the outcome.
MessageOutcome Demo::runJob(MessageJob job, const QByteArray &input)
{
    InputFile buffer;
    buffer.openBytes(input);
    job.input = &buffer;
    job.keepInMemory = true;
    return runMessage(m_session, job);
}

// Finds a person's entry by key ID, ignoring case, or returns a null entry. It goes through
// m_session.entries() on each call, which lets deleteKey() and importKey() use it as the condition
// they wait for.
VESK::KeyStoreEntry Demo::entry(const Person &p) const
{
    for (const VESK::KeyStoreEntry &e : m_session.entries()) {
        if (e.id().compare(p.keyId, Qt::CaseInsensitive) == 0)
            return e;
    }
    return VESK::KeyStoreEntry();
}

// Puts the public and secret key of a person's entry into one message key, usable as recipient or
// signer. Without an entry the message key stays empty, and the job that uses it has to report the
// failure.
VESK::SecureMessageKey Demo::key(const Person &p) const
{
    const VESK::KeyStoreEntry e = entry(p);
    VESK::SecureMessageKey k;
    if (!e.isNull()) {
        k.setPGPPublicKey(e.pgpPublicKey());
        k.setPGPSecretKey(e.pgpSecretKey());
    }
    return k;
}

// True only if the operation succeeded with exactly one signature, that signature is good and it
// comes from p's key. Two good signatures would not pass. The size test comes before first(),
// which must not be called on an empty list.
bool Demo::signedBy(const MessageOutcome &o, const Person &p) const
{
    const QList<Format::Verdict> v = Format::verdictsOf(o.result.signers);
    return o.success && v.size() == 1 && v.first().isGood() &&
           v.first().keyId.compare(p.keyId, Qt::CaseInsensitive) == 0;
}

// The caller takes before, sets m_notices to 0 and only then changes the keyring, in that order,
// since the notice may already arrive during the change. A notice alone is not enough: while
// done() is false the wait goes on for a later one. Returns false when the time runs out.
bool Demo::waitForNotice(const QList<VESK::KeyStoreEntry> &before, const std::function<bool()> &done)
{
    QEventLoop loop;
    bool satisfied = false;
    auto check = [&] {
        if (m_notices == 0 || !done())
            return;
        out(QStringLiteral("      key store notice at %1: %2")
                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                     Format::changes(before, m_session.entries())));
        satisfied = true;
        loop.quit();
    };
    const QMetaObject::Connection c =
        connect(m_session.keyStore(), &VESK::KeyStoreListContext::storeUpdated, &loop, [&](int) { check(); });
    // The loop is the timer's context, so a timer still pending when this method returns is
    // dropped with it. 15000 ms gives the 15 seconds named in the message below.
    QTimer::singleShot(NoticeTimeoutMs, &loop, &QEventLoop::quit);
    // Catches a notice that came before the connection above was made. In that case quit() has no
    // effect, as the loop is not running yet, and exec() must be skipped or it would wait for the
    // timer.
    check();
    if (!satisfied)
        loop.exec();
    // The connected lambda refers to local variables, so the connection has to end before they do.
    disconnect(c);
    if (!satisfied)
        out(QStringLiteral("      no key store notice within %1 seconds").arg(NoticeTimeoutMs / 1000));
    return satisfied;
}

// Passes only for exactly three entries, with a secret key for Alice and Bob and the public key
// alone for Carol. A fourth key would mean that the store is not showing just the throwaway home.
StepResult Demo::listKeys()
{
    StepResult r;
    r.expected = QStringLiteral("Alice, Bob sec; Carol");
    const QList<VESK::KeyStoreEntry> list = m_session.entries();
    int secret = 0;
    out(QStringLiteral("      %1 \"%2\"")
            .arg(m_session.keyStore()->name(0), m_session.keyStore()->storeId(0)));
    for (const VESK::KeyStoreEntry &e : list) {
        out(QStringLiteral("      %1  %2")
                .arg(Format::isSecretEntry(e) ? QStringLiteral("sec") : QStringLiteral("pub"),
                     Format::entryName(e)));
        secret += Format::isSecretEntry(e) ? 1 : 0;
    }
    const VESK::KeyStoreEntry a = entry(m_alice), b = entry(m_bob), c = entry(m_carol);
    r.ok = list.size() == 3 && Format::isSecretEntry(a) && Format::isSecretEntry(b) && !c.isNull() &&
           !Format::isSecretEntry(c);
    r.result = QStringLiteral("%1 keys, %2 secret").arg(list.size()).arg(secret);
    return r;
}

StepResult Demo::signAndEncrypt()
{
    StepResult r;
    r.expected = QStringLiteral("Alice asked; armour");
    out(QStringLiteral("      message: \"%1\"")
            .arg(QString::fromUtf8(m_plaintext).trimmed().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    MessageJob job;
    job.operation = VESK::MessageContext::SignAndEncrypt;
    job.format = VESK::SecureMessage::Ascii;
    job.recipients << key(m_bob);
    job.signers << key(m_alice);
    const MessageOutcome o = runJob(job, m_plaintext);
    // Taken before the success test, so that a failed job leaves no names behind either.
    const QStringList prompts = takePrompts();
    if (!o.success) {
        r.result = o.failureText();
        return r;
    }
    m_ciphertext = o.output;
    out(QStringLiteral("      %1 bytes: %2")
            .arg(o.output.size())
            .arg(QString::fromLatin1(o.output.left(o.output.indexOf('\n')))));
    // Armoured output is not enough: Alice must also have been asked, which shows that the
    // passphrase went through the callback.
    r.ok = o.output.startsWith("-----BEGIN PGP MESSAGE-----") && prompts.contains(m_alice.name);
    r.result = QStringLiteral("%1 asked; %2 bytes")
                   .arg(prompts.join(QStringLiteral(", ")), QString::number(o.output.size()));
    return r;
}

// Decrypts what signAndEncrypt() stored; the signature inside is checked in the same operation.
// The text must match byte for byte, including the final newline, and the one signature must be
// Alice's. If the earlier step failed, the input is empty.
StepResult Demo::decryptAndVerify()
{
    StepResult r;
    r.expected = QStringLiteral("text back; good sig.");
    MessageJob job;
    job.operation = VESK::MessageContext::Decrypt;
    const MessageOutcome o = runJob(job, m_ciphertext);
    takePrompts();
    if (!o.success) {
        r.result = o.failureText();
        return r;
    }
    out(QStringLiteral("      plaintext: \"%1\"")
            .arg(QString::fromUtf8(o.output).trimmed().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    for (const Format::Verdict &v : o.verdicts())
        out(QStringLiteral("      %1").arg(v.oneLine()));
    const bool same = o.output == m_plaintext;
    r.ok = same && signedBy(o, m_alice);
    r.result = QStringLiteral("%1; %2").arg(
        same ? QStringLiteral("text back") : QStringLiteral("text differs"),
        signedBy(o, m_alice) ? QStringLiteral("good sig.") : QStringLiteral("no good sig."));
    return r;
}

// Signs the plaintext as Alice, then verifies the result with a second job. A detached signature
// comes back in the outcome's signature and is verified against the original text; a clear-signed
// text comes back as output and is itself the input to verify.
StepResult Demo::signAndVerify(VESK::SecureMessage::SignMode mode)
{
    const bool detached = mode == VESK::SecureMessage::Detached;
    StepResult r;
    r.expected = QStringLiteral("good sig. by Alice");
    MessageJob sign;
    sign.operation = VESK::MessageContext::Sign;
    sign.signMode = mode;
    sign.format = VESK::SecureMessage::Ascii;
    sign.signers << key(m_alice);
    const MessageOutcome s = runJob(sign, m_plaintext);
    takePrompts();
    const QByteArray made = detached ? s.signature : s.output;
    if (!s.success || made.isEmpty()) {
        r.result = QStringLiteral("signing: ") + s.failureText();
        return r;
    }
    out(QStringLiteral("      %1 bytes of %2")
            .arg(made.size())
            .arg(detached ? QStringLiteral("detached signature") : QStringLiteral("clear-signed text")));
    MessageJob verify;
    verify.operation = VESK::MessageContext::Verify;
    if (detached)
        verify.detachedSignature = made;
    else
        m_clearSigned = made;
    const MessageOutcome v = runJob(verify, detached ? m_plaintext : made);
    for (const Format::Verdict &verdict : v.verdicts())
        out(QStringLiteral("      %1").arg(verdict.oneLine()));
    r.ok = signedBy(v, m_alice);
    r.result = r.ok ? QStringLiteral("good sig. by Alice")
                    : (v.success ? QStringLiteral("no good signature") : v.failureText());
    return r;
}

// Changes the signed words but leaves the signature block as it was, so the signature no longer
// fits the text. If the replacement changes nothing, for instance because clear-signing failed,
// the step fails instead of verifying an unchanged text.
StepResult Demo::tamperedMessage()
{
    StepResult r;
    r.expected = QStringLiteral("BAD signature");
    QByteArray tampered = m_clearSigned;
    tampered.replace("at noon", "at midnight");
    if (tampered == m_clearSigned) {
        r.result = QStringLiteral("no clear-signed text to change");
        return r;
    }
    out(QStringLiteral("      changed \"at noon\" to \"at midnight\" in the clear-signed text"));
    MessageJob verify;
    verify.operation = VESK::MessageContext::Verify;
    const MessageOutcome v = runJob(verify, tampered);
    const QList<Format::Verdict> verdicts = v.verdicts();
    for (const Format::Verdict &verdict : verdicts)
        out(QStringLiteral("      %1").arg(verdict.oneLine()));
    bool good = false, bad = false;
    for (const Format::Verdict &verdict : verdicts) {
        good = good || verdict.isGood();
        bad = bad || verdict.kind == Format::Verdict::Bad;
    }
    // Requires a verdict of Bad and no good one. An operation that merely fails, without any
    // verdict, does not count as a detected change.
    r.ok = bad && !good;
    r.result = bad ? QStringLiteral("BAD signature")
                   : (good ? QStringLiteral("accepted as good!") : v.failureText());
    return r;
}

// Stores Carol's armoured public key for readKey() and importKey(). With no entry for her, the
// bytes are empty, the header test fails and the result reads "0 bytes armoured".
StepResult Demo::exportKey()
{
    StepResult r;
    r.expected = QStringLiteral("armoured key");
    const VESK::KeyStoreEntry c = entry(m_carol);
    m_exportedKey = c.isNull() ? QByteArray() : c.pgpPublicKey().toString().toLocal8Bit();
    r.ok = m_exportedKey.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----");
    r.result = QStringLiteral("%1 bytes armoured").arg(m_exportedKey.size());
    if (r.ok)
        out(QStringLiteral("      %1 bytes: %2")
                .arg(m_exportedKey.size())
                .arg(QString::fromLatin1(m_exportedKey.left(m_exportedKey.indexOf('\n')))));
    return r;
}

StepResult Demo::readKey()
{
    StepResult r;
    r.expected = QStringLiteral("Carol, not in keyring");
    const VESK::PGPKey key = m_session.keyring()->readKeys(m_exportedKey).value(0);
    if (key.isNull()) {
        r.result = QStringLiteral("no key read");
        return r;
    }
    const VESK::PGPKeyContextProps props = Format::propsOf(key);
    const VESK::PGPKeyContextProps *p = &props;
    for (const QString &line :
         Format::keyText(*p, QStringLiteral("pub")).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out(QStringLiteral("      ") + line);
    // Carol's key is still in the keyring at this point, so inKeyring being false shows that the
    // properties describe the key read from the bytes and not the entry in the store.
    r.ok = p->keyId.compare(m_carol.keyId, Qt::CaseInsensitive) == 0 && p->userIds.contains(m_carol.uid) &&
           !p->inKeyring && p->fingerprint.compare(m_carol.fingerprint, Qt::CaseInsensitive) == 0;
    r.result = QStringLiteral("%1, %2").arg(
        r.ok ? m_carol.name : QStringLiteral("0x") + Format::hexId(p->keyId),
        p->inKeyring ? QStringLiteral("in keyring") : QStringLiteral("not in keyring"));
    return r;
}

// Deletes Carol's key and passes only when a notice has come and her entry is gone; success of
// removeEntry() alone is not enough. "no notice" therefore also covers a notice after which the
// entry was still there.
StepResult Demo::deleteKey()
{
    StepResult r;
    r.expected = QStringLiteral("notice: Carol gone");
    const QList<VESK::KeyStoreEntry> before = m_session.entries();
    m_notices = 0;
    if (!m_session.keyStore()->removeEntry(0, m_carol.keyId)) {
        const QString why = m_session.whyKeyringUnchanged(true);
        r.result = why.isEmpty() ? QStringLiteral("gpg did not delete it")
                                 : QStringLiteral("gpg did not delete it: %1").arg(why);
        return r;
    }
    out(QStringLiteral("      deleted 0x%1 from the keyring").arg(m_carol.keyId));
    r.ok = waitForNotice(before, [this] { return entry(m_carol).isNull(); });
    r.result = r.ok ? QStringLiteral("notice: Carol gone") : QStringLiteral("no notice");
    return r;
}

// Brings Carol's key back from the bytes of exportKey(). writeEntry() must return her key ID, and
// then a notice must come with her entry present. Had the deletion failed, her entry would be
// there from the start and the notice alone would decide.
StepResult Demo::importKey()
{
    StepResult r;
    r.expected = QStringLiteral("notice: Carol added");
    const VESK::PGPKey key = m_session.keyring()->readKeys(m_exportedKey).value(0);
    if (key.isNull()) {
        r.result = QStringLiteral("no key read");
        return r;
    }
    const QList<VESK::KeyStoreEntry> before = m_session.entries();
    m_notices = 0;
    const QString id = m_session.keyStore()->writeEntry(0, key);
    if (id.compare(m_carol.keyId, Qt::CaseInsensitive) != 0) {
        r.result = QStringLiteral("gpg did not import it");
        return r;
    }
    out(QStringLiteral("      imported 0x%1").arg(Format::hexId(id)));
    r.ok = waitForNotice(before, [this] { return !entry(m_carol).isNull(); });
    r.result = r.ok ? QStringLiteral("notice: Carol added") : QStringLiteral("no notice");
    return r;
}

// Prints the heading, runs body and records its result under label. The number comes from the rows
// so far, so the first step gets 0 + 1 = 1. A failed step does not end the tour; later ones still
// run.
void Demo::step(const QString &title, const QString &label, const std::function<StepResult()> &body)
{
    out();
    out(QStringLiteral("%1. %2").arg(m_rows.size() + 1, 2).arg(title));
    const StepResult r = body();
    out(QStringLiteral("      => %1: %2")
            .arg(r.ok ? QStringLiteral("OK") : QStringLiteral("FAIL"), r.result));
    m_rows << Row{label, r};
}

void Demo::summary() const
{
    // The starting widths are the lengths of the headings "Step", "Expected" and "Result", so a
    // column never gets narrower than its heading. Negative widths in arg() below align to the
    // left.
    int wTitle = 4, wExpected = 8, wResult = 6;
    for (const Row &row : m_rows) {
        wTitle = qMax(wTitle, int(row.title.size()));
        wExpected = qMax(wExpected, int(row.r.expected.size()));
        wResult = qMax(wResult, int(row.r.result.size()));
    }
    const QString format = QStringLiteral(" %1  %2  %3  %4  %5");
    out();
    out(QStringLiteral("Summary"));
    out(format.arg(QStringLiteral("#"), 2)
            .arg(QStringLiteral("Step"), -wTitle)
            .arg(QStringLiteral("Expected"), -wExpected)
            .arg(QStringLiteral("Result"), -wResult)
            .arg(QString()));
    // The 12 is four gaps of two spaces plus the four letters of "FAIL"; the 2 is the number
    // column. With the smallest widths, that is 2 + 4 + 8 + 6 + 12 = 32 dashes. A change to format
    // has to be matched here.
    out(QStringLiteral(" ") + QString(2 + wTitle + wExpected + wResult + 12, QLatin1Char('-')));
    int i = 0;
    for (const Row &row : m_rows) {
        out(format.arg(++i, 2)
                .arg(row.title, -wTitle)
                .arg(row.r.expected, -wExpected)
                .arg(row.r.result, -wResult)
                .arg(row.r.ok ? QStringLiteral("OK") : QStringLiteral("FAIL")));
    }
}

// Prepares both homes and creates the keys with gpg directly, before the plug-in's key store is
// loaded. On failure it reports through m_session.fail() and returns false, which run() turns into
// the exit code.
bool Demo::setUp(const ThrowawayHome &home, const ThrowawayHome &carolHome)
{
    out(QStringLiteral("vesk-pgp demo: OpenPGP through the vesk-gnupg plug-in, in a throwaway GnuPG home"));
    out();
    out(QStringLiteral("Setting up (with gpg itself)"));
    if (!makeDemoHome(home) || !makeDemoHome(carolHome)) {
        m_session.fail(QStringLiteral("cannot set up the GnuPG home %1").arg(home.path()));
        return false;
    }
    out(QStringLiteral("      GnuPG home  %1 (private; passphrases through the plug-in)").arg(home.path()));
    QString error;
    for (Person *p : {&m_alice, &m_bob}) {
        if (!createKey(home, p, &error)) {
            m_session.fail(error);
            return false;
        }
        out(QStringLiteral("      %1  0x%2 %3, passphrase protected")
                .arg(p->name, -10)
                .arg(p->keyId, p->uid));
    }
    // Carol is someone else: her key is made on "her machine" and only the public part comes over.
    QByteArray carolKey;
    // The order matters: createKey() fills in the fingerprint that the export uses, and the export
    // fills carolKey, which gpg then imports from its input. Only createKey() sets error, so a
    // failed export or import gets the general text below.
    if (!createKey(carolHome, &m_carol, &error) ||
        carolHome.gpg(QStringList() << QStringLiteral("--armor") << QStringLiteral("--export")
                                    << m_carol.fingerprint,
                      QByteArray(), &carolKey) != 0 ||
        home.gpg(QStringList() << QStringLiteral("--quiet") << QStringLiteral("--import"), carolKey) != 0) {
        m_session.fail(error.isEmpty() ? QStringLiteral("cannot make Carol's key") : error);
        return false;
    }
    out(QStringLiteral("      %1  0x%2 %3, public key only")
            .arg(m_carol.name, -10)
            .arg(m_carol.keyId, m_carol.uid));
    return true;
}

int Demo::run()
{
    // Carol's home stands for her own machine.
    ThrowawayHome home(QStringLiteral("vpd-"));
    ThrowawayHome carolHome(QStringLiteral("vpd-"));
    if (!home.isValid() || !carolHome.isValid())
        return m_session.fail(QStringLiteral("cannot make a temporary folder in %1").arg(QDir::tempPath()));
    if (!setUp(home, carolHome))
        return ExitFailure;
    // Must come before loadKeyStore(), so that gpg works on the throwaway keyring and not on the
    // user's own. It changes the environment of the whole process.
    qputenv("GNUPGHOME", QFile::encodeName(home.path()));

    auto *handler = new VESK::CallbackHandler;
    handler->setPasswordCallback(
        [this](const VESK::Event &e, VESK::SecureArray *pw) { return answerPrompt(e, pw); });
    // Declared after the two homes and so destroyed before them. It is in place before the key
    // store loads, so that a passphrase question finds the callback ready.
    HandlerThread prompts(handler);

    out();
    out(QStringLiteral("Through the plug-in (%1)").arg(m_session.pluginPath()));
    if (!m_session.loadKeyStore())
        return ExitFailure;
    // Connected before waitForNotice() makes its own connection. Qt calls slots in the order of
    // connection, so m_notices is already raised when the check there reads it.
    connect(m_session.keyStore(), &VESK::KeyStoreListContext::storeUpdated, this,
            [this](int) { ++m_notices; });

    step(QStringLiteral("The key store lists the keys"), QStringLiteral("key store listing"),
         [this] { return listKeys(); });
    step(QStringLiteral("Alice signs and encrypts a message to Bob"), QStringLiteral("sign and encrypt"),
         [this] { return signAndEncrypt(); });
    step(QStringLiteral("Bob decrypts it and checks Alice's signature"), QStringLiteral("decrypt and verify"),
         [this] { return decryptAndVerify(); });
    step(QStringLiteral("Alice makes a clear-text signature; it is verified"),
         QStringLiteral("clear-text signature"),
         [this] { return signAndVerify(VESK::SecureMessage::Clearsign); });
    step(QStringLiteral("Alice makes a detached signature; it is verified"),
         QStringLiteral("detached signature"),
         [this] { return signAndVerify(VESK::SecureMessage::Detached); });
    step(QStringLiteral("A tampered message is rejected"), QStringLiteral("tampered message"),
         [this] { return tamperedMessage(); });
    step(QStringLiteral("Carol's key is exported from the key store"), QStringLiteral("export"),
         [this] { return exportKey(); });
    step(QStringLiteral("The export is read into a key context"), QStringLiteral("read into key context"),
         [this] { return readKey(); });
    step(QStringLiteral("Carol's key is deleted from the keyring"), QStringLiteral("delete"),
         [this] { return deleteKey(); });
    step(QStringLiteral("The exported key is imported again"), QStringLiteral("import and notice"),
         [this] { return importKey(); });

    summary();
    // One failed step is enough for a failing exit code, which lets a script use the tour as a
    // test.
    int failed = 0;
    for (const Row &row : m_rows)
        failed += row.r.ok ? 0 : 1;
    out();
    out(failed == 0 ? QStringLiteral("All %1 steps did what they should.").arg(m_rows.size())
                    : QStringLiteral("%1 of %2 steps FAILED.").arg(failed).arg(m_rows.size()));
    out(QStringLiteral("The throwaway home is removed and its gpg-agent stopped."));
    return failed == 0 ? ExitSuccess : ExitFailure;
}

} // namespace

int runDemoTour(Session &session)
{
    Demo demo(session);
    return demo.run();
}
