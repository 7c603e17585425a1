// SPDX-License-Identifier: LGPL-2.1-or-later
#include "format.h"

#include "passwordhandler.h"

#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

namespace {

// gpg's error numbers are source << 24 | code; these are the codes of gpg-error.
enum GpgErrorCode {
    GpgNoPublicKey = 9,
    GpgBadPassphrase = 11,
    GpgNoSecretKey = 17,
    GpgUnusablePublicKey = 53,
    GpgNoData = 58,
    GpgCancelled = 99,
    GpgNoPassphrase = 177
};

// gpg's status lines, as the plug-in records them in the diagnostic text: "{KEYWORD args}".
QStringList statusLines(const QString &diagnostics, const QString &keyword)
{
    QStringList found;
    const QRegularExpression re(
        QStringLiteral("^\\{%1(?: (.*))?\\}$").arg(QRegularExpression::escape(keyword)),
        QRegularExpression::MultilineOption);
    auto it = re.globalMatch(diagnostics);
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

bool hasStatus(const QString &diagnostics, const QString &keyword)
{
    return !statusLines(diagnostics, keyword).isEmpty();
}

// The code part of the first FAILURE or ERROR line, 0 when there is none.
int gpgErrorCode(const QString &diagnostics)
{
    for (const QString &keyword : {QStringLiteral("ERROR"), QStringLiteral("FAILURE")}) {
        for (const QString &args : statusLines(diagnostics, keyword)) {
            const QStringList words = args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool ok = false;
            const qulonglong value = words.value(1).toULongLong(&ok);
            if (ok && (value & 0xFFFF) != 0 && value != 0xFFFFFFFFull)
                return int(value & 0xFFFF);
        }
    }
    return 0;
}

QString signerText(const QString &keyId, const QString &userId)
{
    if (keyId.isEmpty())
        return QStringLiteral("an unknown signer");
    return userId.isEmpty() ? QStringLiteral("0x%1").arg(keyId)
                            : QStringLiteral("0x%1 (%2)").arg(keyId, userId);
}

} // namespace

namespace Format {

QString date(const QDateTime &dt)
{
    return dt.isValid() ? dt.toUTC().date().toString(Qt::ISODate) : QStringLiteral("never");
}

QString timestamp(const QDateTime &dt)
{
    return dt.isValid() ? dt.toUTC().toString(Qt::ISODate) : QString();
}

QString hexId(const QString &id)
{
    return id.toUpper();
}

VESK::PGPKeyContextProps propsOf(const VESK::PGPKey &key)
{
    VESK::PGPKeyContextProps p;
    if (key.isNull())
        return p;
    p.keyId = key.keyId();
    p.userIds = key.userIds();
    p.isSecret = key.isSecret();
    p.creationDate = key.creationDate();
    p.expirationDate = key.expirationDate();
    p.fingerprint = key.fingerprint();
    p.inKeyring = key.inKeyring();
    p.isTrusted = key.isTrusted();
    return p;
}

QString entryName(const VESK::KeyStoreEntry &e)
{
    return QStringLiteral("0x%1 (%2)").arg(hexId(e.id()), e.name());
}

bool isSecretEntry(const VESK::KeyStoreEntry &e)
{
    return e.entryType() == VESK::KeyStoreEntry::TypePGPSecretKey;
}

VESK::PGPKeyContextProps entryProps(const VESK::KeyStoreEntry &e)
{
    VESK::PGPKeyContextProps p = propsOf(e.pgpPublicKey());
    p.isSecret = isSecretEntry(e);
    return p;
}

QString entryText(const VESK::KeyStoreEntry &e)
{
    return keyText(entryProps(e), isSecretEntry(e) ? QStringLiteral("sec") : QStringLiteral("pub"));
}

QString changes(const QList<VESK::KeyStoreEntry> &before, const QList<VESK::KeyStoreEntry> &after)
{
    QMap<QString, VESK::KeyStoreEntry> old, now;
    for (const VESK::KeyStoreEntry &e : before)
        old.insert(e.id(), e);
    for (const VESK::KeyStoreEntry &e : after)
        now.insert(e.id(), e);
    QStringList added, removed, changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!old.contains(it.key()))
            added << entryName(it.value());
        else if (entryText(old.value(it.key())) != entryText(it.value()))
            changed << entryName(it.value());
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
        if (!now.contains(it.key()))
            removed << entryName(it.value());
    }
    QStringList parts;
    if (!added.isEmpty())
        parts << QStringLiteral("added ") + added.join(QStringLiteral(", "));
    if (!removed.isEmpty())
        parts << QStringLiteral("removed ") + removed.join(QStringLiteral(", "));
    if (!changed.isEmpty())
        parts << QStringLiteral("changed ") + changed.join(QStringLiteral(", "));
    return parts.isEmpty() ? QStringLiteral("no keys added or removed") : parts.join(QStringLiteral("; "));
}

QString keyText(const VESK::PGPKeyContextProps &props, const QString &marker)
{
    const bool expired =
        props.expirationDate.isValid() && props.expirationDate < QDateTime::currentDateTimeUtc();
    QString out =
        QStringLiteral("%1  0x%2  created %3  %4 %5")
            .arg(marker, hexId(props.keyId), date(props.creationDate),
                 expired ? QStringLiteral("expired") : QStringLiteral("expires"), date(props.expirationDate));
    // Trust is the keyring's view of a key; a key read from data has none.
    if (props.inKeyring)
        out += props.isTrusted ? QStringLiteral("  trusted") : QStringLiteral("  not trusted");
    out += QLatin1Char('\n');
    out += QStringLiteral("     fingerprint %1\n").arg(hexId(props.fingerprint));
    for (const QString &uid : props.userIds)
        out += QStringLiteral("     user id     %1\n").arg(uid);
    return out;
}

QJsonObject keyJson(const VESK::PGPKeyContextProps &props)
{
    QJsonObject o;
    o.insert(QStringLiteral("keyId"), hexId(props.keyId));
    o.insert(QStringLiteral("fingerprint"), hexId(props.fingerprint));
    o.insert(QStringLiteral("secret"), props.isSecret);
    o.insert(QStringLiteral("trusted"), props.isTrusted);
    o.insert(QStringLiteral("inKeyring"), props.inKeyring);
    o.insert(QStringLiteral("created"), timestamp(props.creationDate));
    o.insert(QStringLiteral("expires"),
             props.expirationDate.isValid() ? QJsonValue(timestamp(props.expirationDate)) : QJsonValue());
    o.insert(QStringLiteral("userIds"), QJsonArray::fromStringList(props.userIds));
    return o;
}

QString Verdict::words() const
{
    switch (kind) {
    case Good:
        return QStringLiteral("good signature");
    case Bad:
        return QStringLiteral("BAD signature");
    case InvalidKey:
        return QStringLiteral("signature by an unusable key");
    case UnknownKey:
        break;
    }
    return QStringLiteral("signature by unknown key 0x%1").arg(keyId);
}

QString Verdict::oneLine() const
{
    QString s = words();
    if (kind != UnknownKey)
        s += QStringLiteral(" from ") + signerText(keyId, userId);
    if (time.isValid())
        s += QStringLiteral(", made ") + timestamp(time);
    return s;
}

QString Verdict::details() const
{
    QString s = words() + QLatin1Char('\n');
    s += QStringLiteral("  signer   0x%1\n").arg(keyId);
    if (!userId.isEmpty())
        s += QStringLiteral("  user id  %1\n").arg(userId);
    if (time.isValid())
        s += QStringLiteral("  time     %1\n").arg(timestamp(time));
    return s;
}

QJsonObject Verdict::json() const
{
    static const char *const names[] = {"good", "bad", "unknown-key", "invalid-key"};
    QJsonObject o;
    o.insert(QStringLiteral("verdict"), QLatin1String(names[kind]));
    o.insert(QStringLiteral("keyId"), keyId);
    o.insert(QStringLiteral("userId"), userId.isEmpty() ? QJsonValue() : QJsonValue(userId));
    o.insert(QStringLiteral("time"), time.isValid() ? QJsonValue(timestamp(time)) : QJsonValue());
    return o;
}

QList<Verdict> verdictsOf(const VESK::SecureMessageSignatureList &signers)
{
    QList<Verdict> out;
    for (const VESK::SecureMessageSignature &sig : signers) {
        Verdict v;
        switch (sig.identityResult()) {
        case VESK::SecureMessageSignature::Valid:
            v.kind = Verdict::Good;
            break;
        case VESK::SecureMessageSignature::InvalidSignature:
            v.kind = Verdict::Bad;
            break;
        case VESK::SecureMessageSignature::InvalidKey:
            v.kind = Verdict::InvalidKey;
            break;
        case VESK::SecureMessageSignature::NoKey:
            v.kind = Verdict::UnknownKey;
            break;
        }
        const VESK::PGPKey key = sig.key().pgpPublicKey();
        v.keyId = hexId(key.keyId());
        v.userId = key.isNull() ? QString() : key.primaryUserId();
        v.time = sig.timestamp();
        out << v;
    }
    return out;
}

QList<Verdict> verdictsFromDiagnostics(const QString &diagnostics)
{
    QList<Verdict> out;
    for (const QString &args : statusLines(diagnostics, QStringLiteral("BADSIG"))) {
        Verdict v;
        v.kind = Verdict::Bad;
        v.keyId = hexId(args.section(QLatin1Char(' '), 0, 0));
        v.userId = args.section(QLatin1Char(' '), 1);
        out << v;
    }
    for (const QString &args : statusLines(diagnostics, QStringLiteral("ERRSIG"))) {
        const QStringList f = args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Verdict v;
        v.kind = f.value(5) == QLatin1String("9") ? Verdict::UnknownKey : Verdict::InvalidKey;
        v.keyId = hexId(f.value(0));
        bool ok = false;
        const qint64 secs = f.value(4).toLongLong(&ok);
        if (ok && secs > 0)
            v.time = QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc());
        out << v;
    }
    return out;
}

QString failure(VESK::SecureMessage::Error error, const QString &diagnostics, int declined)
{
    switch (error) {
    case VESK::SecureMessage::ErrorPassphrase:
        return QStringLiteral("bad passphrase");
    case VESK::SecureMessage::ErrorFormat:
        return QStringLiteral("not OpenPGP data");
    case VESK::SecureMessage::ErrorSignerExpired:
        return QStringLiteral("signing key expired");
    case VESK::SecureMessage::ErrorEncryptExpired:
        return QStringLiteral("recipient key expired");
    case VESK::SecureMessage::ErrorEncryptUntrusted:
        return QStringLiteral("recipient not trusted (use --always-trust)");
    case VESK::SecureMessage::ErrorEncryptInvalid:
        return QStringLiteral("recipient key not usable for encryption");
    default:
        break;
    }
    if (declined & TerminalPasswordHandler::DeclinedCard)
        return QStringLiteral("no card given (the card request was declined)");
    if (declined & TerminalPasswordHandler::DeclinedPassphrase)
        return QStringLiteral("no passphrase given");
    if (diagnostics.contains(QLatin1String("GPG Process Error: FailedToStart")))
        return QStringLiteral("could not run gpg (is it installed?)");
    const QList<Verdict> verdicts = verdictsFromDiagnostics(diagnostics);
    if (!verdicts.isEmpty())
        return verdicts.first().oneLine();
    switch (gpgErrorCode(diagnostics)) {
    case GpgBadPassphrase:
        return QStringLiteral("bad passphrase");
    case GpgNoPassphrase:
        return QStringLiteral("no passphrase given");
    case GpgCancelled:
        return QStringLiteral("cancelled");
    case GpgNoSecretKey:
        return QStringLiteral("no secret key");
    case GpgNoPublicKey:
        return QStringLiteral("no public key");
    case GpgUnusablePublicKey:
        return QStringLiteral("key not usable");
    case GpgNoData:
        return QStringLiteral("not OpenPGP data");
    default:
        break;
    }
    if (hasStatus(diagnostics, QStringLiteral("NO_SECKEY")) &&
        !hasStatus(diagnostics, QStringLiteral("DECRYPTION_OKAY")))
        return QStringLiteral("no secret key");
    if (hasStatus(diagnostics, QStringLiteral("NODATA")))
        return QStringLiteral("not OpenPGP data");
    if (hasStatus(diagnostics, QStringLiteral("BADMDC")) ||
        hasStatus(diagnostics, QStringLiteral("DECRYPTION_FAILED")))
        return QStringLiteral("decryption failed (the message is damaged or was tampered with)");
    return QStringLiteral("failed (run with -v to see gpg's messages)");
}

} // namespace Format
