// SPDX-License-Identifier: LGPL-2.1-or-later
// The round trip of roundtrip.cpp written against the provider contexts alone, without the Keyring
// and Message classes: what those classes take off a program's hands, and the call order of the
// contexts for whoever writes a class of that kind.
//
// Usage: roundtrip_contexts [KEY]

#include <vesk/contexts.h>
#include <vesk/loader.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>

// Loads the keys inside a local event loop, lists every entry and settles on one key with a secret
// part, then uses that key for the rest of the program. Encrypting, decrypting, signing and
// verifying each go through run(), which drives a freshly created context and returns its results
// by value, so the output of one step can feed the next after its context is gone. A failed step
// ends main() through fail() with exit code 1. Exit code 0 needs both the original text back and
// at least one signature, with all of them good.
static QString printable(QString s)
{
    for (QChar &c : s) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return s;
}

static int fail(const QString &what)
{
    std::fprintf(stderr, "roundtrip_contexts: %s\n", qPrintable(what));
    return 1;
}

// The last line gpg wrote on standard error, from the provider's diagnostic text.
static QString reason(const QString &diagnostics)
{
    // Searched from the end, so "gpg: a\ngpg: b\n" splits into three parts, the empty last one is
    // passed over and "b" is returned. Text in front of the marker is dropped along with its five
    // characters.
    const QStringList lines = diagnostics.split(QLatin1Char('\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        const int at = lines[i].indexOf(QLatin1String("gpg: "));
        if (at >= 0)
            return printable(lines[i].mid(at + 5));
    }
    return QStringLiteral("failed");
}

// What run() hands back. When ok is false only error is filled; when it is true, output and
// signers are filled and error stays empty.
struct Outcome
{
    bool ok = false;
    QByteArray output;
    VESK::SecureMessageSignatureList signers;
    QString error;
};

// One operation, set up by the caller: start, feed, end, wait, read.
static Outcome run(VESK::MessageContext *ctx, VESK::MessageContext::Operation op, const QByteArray &in)
{
    // The same format serves all four operations, so what encrypting or signing produces is read
    // back in the form it was written.
    ctx->start(VESK::SecureMessage::Ascii, op);
    ctx->update(in);
    ctx->end();
    ctx->waitForFinished(-1);
    Outcome o;
    o.ok = ctx->success();
    if (!o.ok) {
        // errorCode() 0 is a wrong passphrase, not "no error", and 9 covers everything else.
        o.error = ctx->errorCode() == VESK::SecureMessage::ErrorPassphrase
                      ? QStringLiteral("wrong passphrase")
                      : reason(ctx->diagnosticText());
        return o;
    }
    o.output = ctx->read();
    o.signers = ctx->signers();
    return o;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    QString error;
    std::unique_ptr<VESK::Provider> provider(
        VESK::ProviderLoader::load(QStringLiteral(VESK_PLUGIN_DIR), &error));
    if (!provider)
        return fail(error);

    // The cast gives null for a null object as well as for one of another type, so the one check
    // below covers both.
    std::unique_ptr<VESK::KeyStoreListContext> list(
        qobject_cast<VESK::KeyStoreListContext *>(provider->createContext(QStringLiteral("keystorelist"))));
    if (!list)
        return fail(QStringLiteral("the plug-in offers no key store"));
    QEventLoop loop;
    QObject::connect(list.get(), &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
    // Bounds the wait to 30 seconds. The loop ends the same way for either signal, so the store
    // list is what tells success from failure afterwards.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    list->start();
    loop.exec();
    if (list->keyStores().isEmpty())
        return fail(QStringLiteral("cannot load the keys"));

    QString who = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QList<VESK::KeyStoreEntry> entries;
    for (int store : list->keyStores()) {
        for (VESK::KeyStoreEntryContext *c : list->entryList(store)) {
            VESK::KeyStoreEntry entry;
            entry.change(c);
            entries += entry;
        }
    }
    VESK::KeyStoreEntry chosen;
    int matches = 0;
    for (const VESK::KeyStoreEntry &entry : entries) {
        std::printf("%s %s\n", qPrintable(entry.id()), qPrintable(printable(entry.name())));
        if (entry.entryType() != VESK::KeyStoreEntry::TypePGPSecretKey)
            continue;
        // Without an argument the first entry with a secret part supplies the search text, and
        // then has to pass the same match as the others.
        if (who.isEmpty())
            who = entry.id();
        const VESK::PGPKey key = entry.pgpPublicKey();
        // Ids match by their end, so "ab12" finds a key id ending in "AB12", while user ids match
        // anywhere. A key counts once however many of its user ids match.
        bool match = key.keyId().endsWith(who, Qt::CaseInsensitive) ||
                     key.fingerprint().endsWith(who, Qt::CaseInsensitive);
        for (const QString &uid : key.userIds())
            match = match || uid.contains(who, Qt::CaseInsensitive);
        if (match) {
            chosen = entry;
            ++matches;
        }
    }
    // Two matches fail just as none does, so an ambiguous name never picks a key by list order.
    if (matches != 1)
        return fail(QStringLiteral("no single key with a secret part matches '%1'").arg(who));

    std::unique_ptr<VESK::SMSContext> sms(
        qobject_cast<VESK::SMSContext *>(provider->createContext(QStringLiteral("openpgp"))));
    if (!sms)
        return fail(QStringLiteral("the plug-in offers no OpenPGP messages"));
    VESK::SecureMessageKey recipient;
    recipient.setPGPPublicKey(chosen.pgpPublicKey());
    VESK::SecureMessageKey signer;
    signer.setPGPSecretKey(chosen.pgpSecretKey());
    const QByteArray text = "Hello from the round trip example.\n";

    // A message context serves one operation: a new one for each.
    std::unique_ptr<VESK::MessageContext> ctx(sms->createMessage());
    ctx->prepareEncrypt({recipient});
    const Outcome encrypted = run(ctx.get(), VESK::MessageContext::Encrypt, text);
    if (!encrypted.ok)
        return fail(encrypted.error);
    ctx.reset(sms->createMessage());
    const Outcome decrypted = run(ctx.get(), VESK::MessageContext::Decrypt, encrypted.output);
    if (!decrypted.ok)
        return fail(decrypted.error);
    std::printf("encrypted to %s and decrypted: %s\n", qPrintable(chosen.pgpPublicKey().keyId()),
                decrypted.output == text ? "the same text" : "ANOTHER TEXT");

    ctx.reset(sms->createMessage());
    ctx->prepareSign({signer}, VESK::SecureMessage::Clearsign, false, false);
    const Outcome signedText = run(ctx.get(), VESK::MessageContext::Sign, text);
    if (!signedText.ok)
        return fail(signedText.error);
    ctx.reset(sms->createMessage());
    ctx->prepareVerify(QByteArray());
    // A clear-signed message carries its text along with the signature, so this output is the
    // whole input.
    const Outcome verified = run(ctx.get(), VESK::MessageContext::Verify, signedText.output);
    if (!verified.ok)
        return fail(verified.error);
    // success() is true for a bad signature too: the verdict is in each signer.
    bool allGood = !verified.signers.isEmpty();
    for (const VESK::SecureMessageSignature &s : verified.signers) {
        const bool good = s.identityResult() == VESK::SecureMessageSignature::Valid &&
                          s.keyValidity() == VESK::ValidityGood;
        allGood = allGood && good;
        // A valid signature from a key whose validity is not good prints "not verified", not "bad
        // signature".
        std::printf("signed by %s: %s\n", qPrintable(s.key().pgpPublicKey().keyId()),
                    good                                                                   ? "good signature"
                    : s.identityResult() == VESK::SecureMessageSignature::InvalidSignature ? "bad signature"
                                                                                           : "not verified");
    }

    // A differing text was only printed above; here it turns into exit code 1.
    return decrypted.output == text && allGood ? 0 : 1;
}
