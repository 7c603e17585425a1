// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keycommands.h"

#include "cliargs.h"
#include "commands.h"
#include "format.h"
#include "passwordhandler.h"
#include "session.h"

#include <vesk/keyring.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

namespace {

// The keyring of one command, loaded.
std::unique_ptr<VESK::Keyring> openKeyring(Session &s)
{
    auto keyring = std::make_unique<VESK::Keyring>(s.provider());
    // Connected before waitForReady() so that diagnostics emitted while the keyring loads are
    // shown too. With the session as context object, Qt drops the connection if the session is
    // destroyed first.
    QObject::connect(keyring.get(), &VESK::Keyring::diagnosticText, &s,
                     [&s](const QString &text) { s.showDiagnostics(text); });
    // A null return means the failure has already been reported through the session, so callers
    // only have to return ExitFailure.
    if (!keyring->waitForReady()) {
        s.fail(keyring->errorText());
        return nullptr;
    }
    return keyring;
}

// The one entry a user's KEYID names; with secret, it must hold the secret key.
bool resolve(Session &s, const VESK::Keyring &keyring, const QString &query, bool secret,
             VESK::KeyStoreEntry *entry)
{
    // Exactly one match is accepted, so a change never lands on a key picked merely by its place
    // in the listing. The entry behind the pointer is written only on success; on a false return
    // the message has already been given.
    const QList<VESK::KeyStoreEntry> found = keyring.find(query);
    if (found.isEmpty()) {
        s.fail(QStringLiteral("no key matches '%1'").arg(Format::escaped(query)));
        return false;
    }
    // The query is substituted last, after the count, so a "%1" or "%2" typed by the user is not
    // taken for a placeholder.
    if (found.size() > 1) {
        s.fail(QStringLiteral("%1 keys match '%2'; give more of the fingerprint")
                   .arg(found.size())
                   .arg(Format::escaped(query)));
        return false;
    }
    if (secret && !Format::isSecretEntry(found.first())) {
        s.fail(QStringLiteral("%1 has no secret key in the keyring").arg(Format::entryName(found.first())));
        return false;
    }
    *entry = found.first();
    return true;
}

// Reports an operation that returned !ok and gives the exit code for it. The text in what opens
// the message, for example "the expiry was not set: " followed by the escaped error text.
int failed(Session &s, const VESK::KeyOperationResult &r, const QString &what)
{
    s.showDiagnostics(r.diagnosticText);
    // The session is asked what was declined only when the result says a passphrase was. If the
    // no-terminal bit is not among the answers, the general message below is used.
    if (r.passphraseDeclined && (s.takeDeclined() & TerminalPasswordHandler::DeclinedNoTerminal))
        return s.fail(
            QStringLiteral("%1: no terminal to ask the passphrase on; use --passphrase-fd N").arg(what));
    // Both values go into one arg() call, because what may hold a user id: with chained calls, a
    // "%2" inside it would be replaced by the error text.
    return s.fail(QStringLiteral("%1: %2").arg(what, Format::escaped(r.errorText)));
}

// The key as the keyring now lists it, as text or --json.
int printKey(Session &s, const VESK::Keyring &keyring, const QString &fingerprint, const Invocation &inv)
{
    // Looks the key up again instead of using the caller's entry, which was taken before the
    // change. The commands call this after the operation has succeeded, so a failure here means
    // only that the key could not be shown, not that the change was undone.
    const QList<VESK::KeyStoreEntry> found = keyring.find(fingerprint);
    if (found.size() != 1)
        return s.fail(QStringLiteral("the key %1 is not in the listing").arg(Format::escaped(fingerprint)));
    if (inv.has("json")) {
        const QByteArray json =
            QJsonDocument(Format::keyJson(Format::entryProps(found.first()))).toJson(QJsonDocument::Indented);
        std::fputs(json.constData(), stdout);
    } else {
        // The text form is written in the locale's encoding, whereas the JSON above is UTF-8. The
        // temporary byte array lives until the end of the statement, which keeps constData() valid
        // for fputs().
        std::fputs(Format::entryText(found.first()).toLocal8Bit().constData(), stdout);
    }
    std::fflush(stdout);
    return ExitSuccess;
}

} // namespace

// The options are checked before the keyring is opened, so a wrong one ends in ExitUsage without
// loading anything. The fingerprint in the result then leads printKey() to the new key.
int runGenerate(Session &s, const Invocation &inv)
{
    VESK::KeyGenerationSpec wanted;
    wanted.userId = inv.arguments.value(0);
    const QString algo = inv.has("algo") ? inv.value("algo") : QStringLiteral("default");
    if (algo == QLatin1String("default"))
        wanted.algorithm = VESK::KeyAlgorithm::Default;
    else if (algo == QLatin1String("ed25519"))
        wanted.algorithm = VESK::KeyAlgorithm::Ed25519;
    else if (algo == QLatin1String("rsa3072"))
        wanted.algorithm = VESK::KeyAlgorithm::Rsa3072;
    else if (algo == QLatin1String("rsa4096"))
        wanted.algorithm = VESK::KeyAlgorithm::Rsa4096;
    else
        return s.fail(QStringLiteral("--algo: one of default, ed25519, rsa3072, rsa4096"), ExitUsage);
    // Without --expires the key gets "2y", which passes through the same check as a value from the
    // user.
    wanted.expiry = inv.has("expires") ? inv.value("expires") : QStringLiteral("2y");
    if (!VESK::isValidExpiry(wanted.expiry))
        return s.fail(QStringLiteral("--expires: \"never\" or a count with d, w, m or y (e.g. 2y)"),
                      ExitUsage);
    wanted.protect = !inv.has("no-passphrase");
    std::unique_ptr<VESK::Keyring> keyring = openKeyring(s);
    if (!keyring)
        return ExitFailure;
    const VESK::KeyOperationResult r = keyring->generateKey(wanted);
    if (!r.ok)
        return failed(s, r, QStringLiteral("no key was made"));
    return printKey(s, *keyring, r.fingerprint, inv);
}

int runTrust(Session &s, const Invocation &inv)
{
    // Maps the command's words to owner trust values. The comparison is case-sensitive, so "full"
    // finds its row while "Full" runs to the end of the table and is a usage error.
    static const struct
    {
        const char *word;
        VESK::OwnerTrust trust;
    } levels[] = {{"undefined", VESK::OwnerTrust::Undefined},
                  {"never", VESK::OwnerTrust::Never},
                  {"marginal", VESK::OwnerTrust::Marginal},
                  {"full", VESK::OwnerTrust::Full},
                  {"ultimate", VESK::OwnerTrust::Ultimate}};
    const QString word = inv.arguments.value(1);
    const auto *level = std::find_if(std::begin(levels), std::end(levels),
                                     [&word](const auto &l) { return word == QLatin1String(l.word); });
    if (level == std::end(levels))
        return s.fail(QStringLiteral("the trust is one of undefined, never, marginal, full, ultimate"),
                      ExitUsage);
    std::unique_ptr<VESK::Keyring> keyring = openKeyring(s);
    VESK::KeyStoreEntry entry;
    // The null test has to come first, since resolve() is handed the dereferenced keyring. A
    // public key is enough here, hence false for secret.
    if (!keyring || !resolve(s, *keyring, inv.arguments.value(0), false, &entry))
        return ExitFailure;
    const VESK::PGPKey key = entry.pgpPublicKey();
    const VESK::KeyOperationResult r = keyring->setOwnerTrust(key, level->trust);
    if (!r.ok)
        return failed(s, r, QStringLiteral("the owner trust was not set"));
    return printKey(s, *keyring, key.fingerprint(), inv);
}

int runCertify(Session &s, const Invocation &inv)
{
    std::unique_ptr<VESK::Keyring> keyring = openKeyring(s);
    VESK::KeyStoreEntry entry;
    if (!keyring || !resolve(s, *keyring, inv.arguments.value(0), false, &entry))
        return ExitFailure;
    // The signer is either the key named with --local-user, which must have its secret part, or
    // the sole secret key in the keyring.
    VESK::KeyStoreEntry signer;
    if (inv.has("local-user")) {
        if (!resolve(s, *keyring, inv.value("local-user"), true, &signer))
            return ExitFailure;
    } else {
        QList<VESK::KeyStoreEntry> own;
        for (const VESK::KeyStoreEntry &e : keyring->entries()) {
            if (Format::isSecretEntry(e))
                own += e;
        }
        // Both none and several are refused: with two secret keys the message starts "2 secret
        // keys in the keyring", and no signer is guessed.
        if (own.size() != 1)
            return s.fail(
                QStringLiteral("%1 secret keys in the keyring: name the certifying key with -u KEYID")
                    .arg(own.size()),
                ExitUsage);
        signer = own.first();
    }
    const VESK::PGPKey key = entry.pgpPublicKey();
    const VESK::KeyOperationResult r =
        keyring->certify(key, signer.pgpSecretKey(), inv.values("uid"), inv.has("local"));
    if (!r.ok)
        return failed(s, r, QStringLiteral("%1 was not certified").arg(Format::entryName(entry)));
    return printKey(s, *keyring, key.fingerprint(), inv);
}

int runExpire(Session &s, const Invocation &inv)
{
    const QString expiry = inv.arguments.value(1);
    if (!VESK::isValidExpiry(expiry))
        return s.fail(QStringLiteral("the expiry is \"never\" or a count with d, w, m or y (e.g. 1y)"),
                      ExitUsage);
    std::unique_ptr<VESK::Keyring> keyring = openKeyring(s);
    VESK::KeyStoreEntry entry;
    if (!keyring || !resolve(s, *keyring, inv.arguments.value(0), true, &entry))
        return ExitFailure;
    // Completes the question below: "never" gives "Make ... and its subkeys never expire?", and
    // "1y" gives "... expire in 1y?".
    const QString when = expiry == QLatin1String("never") ? QStringLiteral("never expire")
                                                          : QStringLiteral("expire in %1").arg(expiry);
    // Nothing has been changed up to this point, so returning here when the change is not
    // confirmed leaves the key as it was.
    if (!confirmChange(
            s, QStringLiteral("Make %1 and its subkeys %2? (y/N) ").arg(Format::entryName(entry), when),
            QStringLiteral("not changing the expiry of %1").arg(Format::entryName(entry)),
            QStringLiteral("the expiry was not changed")))
        return ExitFailure;
    const VESK::PGPKey key = entry.pgpPublicKey();
    const VESK::KeyOperationResult r = keyring->setExpiry(key, expiry);
    if (!r.ok)
        return failed(s, r, QStringLiteral("the expiry was not set"));
    return printKey(s, *keyring, key.fingerprint(), inv);
}

int runRevoke(Session &s, const Invocation &inv)
{
    // The reason stays Unspecified when --reason is absent or says "unspecified". The has() test
    // in the last branch tells an omitted option from an unknown word, and only the latter is a
    // usage error.
    VESK::RevocationReason reason = VESK::RevocationReason::Unspecified;
    const QString word = inv.value("reason");
    if (word == QLatin1String("compromised"))
        reason = VESK::RevocationReason::Compromised;
    else if (word == QLatin1String("superseded"))
        reason = VESK::RevocationReason::Superseded;
    else if (word == QLatin1String("retired"))
        reason = VESK::RevocationReason::NoLongerUsed;
    else if (inv.has("reason") && word != QLatin1String("unspecified"))
        return s.fail(QStringLiteral("--reason: one of unspecified, compromised, superseded, retired"),
                      ExitUsage);
    std::unique_ptr<VESK::Keyring> keyring = openKeyring(s);
    VESK::KeyStoreEntry entry;
    if (!keyring || !resolve(s, *keyring, inv.arguments.value(0), true, &entry))
        return ExitFailure;
    // The question comes after resolve(), so it names the exact key found, and before revoke(), so
    // without a confirmation the key is untouched.
    if (!confirmChange(s, QStringLiteral("Revoke %1 for good? (y/N) ").arg(Format::entryName(entry)),
                       QStringLiteral("not revoking %1").arg(Format::entryName(entry)),
                       QStringLiteral("not revoked")))
        return ExitFailure;
    const VESK::PGPKey key = entry.pgpPublicKey();
    const VESK::KeyOperationResult r = keyring->revoke(key, reason, inv.value("comment"));
    if (!r.ok)
        return failed(s, r, QStringLiteral("%1 was not revoked").arg(Format::entryName(entry)));
    return printKey(s, *keyring, key.fingerprint(), inv);
}
