// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mypgpkeycontext.h"

#include "contexthelpers.h"
#include "gpglocation.h"

#include "throwawayhome.h"

#include <QSet>
#include <QTemporaryFile>

#include <memory>

namespace gpgVESKPlugin {

namespace {

// Temporary homes of imports are <temp>/vesk_gnupg_XXXXXX: short, since agent socket paths are limited.
const char importHomePrefix[] = "vesk_gnupg_";

// Reading key data exports every key it holds in a run of its own (some 10 ms each): data with more
// keys gives the first of them only, so that a read stays within seconds.
const int readKeysLimit = 1000;

// gpg 2.1 and later ignore the secret keyring option and would put secret keys, trust data and agent
// state into the user's home; a home of its own for each import takes them instead. Its gpg.conf
// makes every run non-interactive: "batch" imports protected secret keys without asking for their
// passphrase, and loopback mode keeps the agent from ever starting a pinentry.
bool prepareImportHome(const gnupgHome::ThrowawayHome &home)
{
    return home.isValid() && home.writeFile(QStringLiteral("gpg.conf"), "batch\npinentry-mode loopback\n");
}

void runAndRelay(GpgOp *op)
{
    waitUntilFinished(op);
    relayDiagnosticText(op->readDiagnosticText());
}

// The armour gpg writes for a public key export (no version or comment lines: gpg 2.1 and later
// write none unless configured to, and the import home is configured by us), made from the binary
// export when asked for: a second export at import time held the key once more as bytes and once
// more as text, more than three times the key's size.
QString armouredPublicKey(const QByteArray &binary)
{
    if (binary.isEmpty())
        return QString();
#ifdef Q_OS_WIN
    const QByteArray eol = "\r\n";
#else
    const QByteArray eol = "\n";
#endif
    quint32 crc = 0xB704CE;
    for (const char c : binary) {
        crc ^= quint32(quint8(c)) << 16;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    const char crcBytes[3] = {char(crc >> 16), char(crc >> 8), char(crc)};
    const QByteArray base64 = binary.toBase64();
    QByteArray out;
    out.reserve(base64.size() + base64.size() / 64 * eol.size() + 128);
    out += "-----BEGIN PGP PUBLIC KEY BLOCK-----" + eol + eol;
    for (qsizetype at = 0; at < base64.size(); at += 64)
        out += base64.mid(at, 64) + eol;
    out += "=" + QByteArray(crcBytes, 3).toBase64() + eol;
    out += "-----END PGP PUBLIC KEY BLOCK-----" + eol;
    return QString::fromLatin1(out);
}

VESK::PGPTrust hostTrust(int trust)
{
    switch (trust) {
    case GpgOp::TrustUndefined:
        return VESK::PGPTrustUndefined;
    case GpgOp::TrustNever:
        return VESK::PGPTrustNever;
    case GpgOp::TrustMarginal:
        return VESK::PGPTrustMarginal;
    case GpgOp::TrustFull:
        return VESK::PGPTrustFull;
    case GpgOp::TrustUltimate:
        return VESK::PGPTrustUltimate;
    default:
        return VESK::PGPTrustUnknown;
    }
}

int hostCaps(int caps)
{
    return (caps & GpgOp::KeyPart::CanEncrypt ? VESK::PGPSubkey::CanEncrypt : 0) |
           (caps & GpgOp::KeyPart::CanSign ? VESK::PGPSubkey::CanSign : 0) |
           (caps & GpgOp::KeyPart::CanCertify ? VESK::PGPSubkey::CanCertify : 0) |
           (caps & GpgOp::KeyPart::CanAuth ? VESK::PGPSubkey::CanAuth : 0);
}

VESK::PGPSubkey hostSubkey(const GpgOp::KeyPart &part)
{
    VESK::PGPSubkey s;
    s.keyId = part.id;
    s.fingerprint = part.fingerprint;
    s.algorithm = part.algorithm;
    s.bits = part.bits;
    s.curve = part.curve;
    s.creationDate = part.creationDate;
    s.expirationDate = part.expirationDate;
    s.capabilities = hostCaps(part.caps);
    s.isRevoked = part.isRevoked;
    s.isExpired = part.isExpired;
    s.isDisabled = part.isDisabled;
    return s;
}

} // namespace

MyPGPKeyContext::MyPGPKeyContext(VESK::Provider *p) : VESK::PGPKeyContext(p)
{
}

VESK::Provider::Context *MyPGPKeyContext::clone() const
{
    return new MyPGPKeyContext(*this);
}

const VESK::PGPKeyContextProps *MyPGPKeyContext::props() const
{
    return &properties;
}

QByteArray MyPGPKeyContext::exportFromKeyring(bool ascii) const
{
    GpgOp gpg(QString(), nullptr);
    useOptions(&gpg, options());
    gpg.setAsciiFormat(ascii);
    gpg.doExportKey(properties.keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return QByteArray();
    return gpg.read();
}

QByteArray MyPGPKeyContext::toBinary() const
{
    if (!properties.inKeyring)
        return cachedBinary;
    return exportFromKeyring(false);
}

QString MyPGPKeyContext::toAscii() const
{
    if (!properties.inKeyring)
        return armouredPublicKey(cachedBinary);
    return QString::fromLocal8Bit(exportFromKeyring(true));
}

VESK::ConvertResult MyPGPKeyContext::fromBinary(const QByteArray &a)
{
    const QString program = gpgProgramFor(options());
    // A process killed during an import leaves its home (and secret keys in it) behind; the next
    // import of any process of this user clears such leftovers.
    gnupgHome::ThrowawayHome::removeAbandoned(QLatin1String(importHomePrefix), program);
    gnupgHome::ThrowawayHome home(QLatin1String(importHomePrefix), program);
    if (!prepareImportHome(home))
        return VESK::ErrorDecode;

    // The home's own keyring takes the import: no keyring options, which not every gpg honours
    // (gpg-sq lists the home's certificates whatever --keyring names).
    GpgOp gpg(program);
    gpg.setHomeDir(home.path());

    // A failed import shows as empty listings below.
    gpg.doImportKey(a);
    runAndRelay(&gpg);

    gpg.doListPublicKeys();
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;

    GpgOp::KeyEntry key;
    bool secret = false;
    QList<GpgOp::KeyEntry> keys = gpg.keys();
    if (keys.isEmpty()) {
        gpg.doListSecretKeys();
        runAndRelay(&gpg);
        if (!gpg.success())
            return VESK::ErrorDecode;
        keys = gpg.keys();
        if (keys.isEmpty())
            return VESK::ErrorDecode;
        secret = true;
    }
    key = keys.first();
    if (key.parts.isEmpty())
        return VESK::ErrorDecode;
    const QString keyId = key.parts.first().id;
    // The exports below are of the public key: the secret keys were needed for the listings only.
    home.discardSecretKeys();

    gpg.setAsciiFormat(false);
    gpg.doExportKey(keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;
    cachedBinary = gpg.read();
    home.remove();

    setFromKeyEntry(key, secret, false, false);
    return VESK::ConvertGood;
}

VESK::ConvertResult MyPGPKeyContext::fromAscii(const QString &s)
{
    return fromBinary(s.toLocal8Bit());
}

QList<VESK::PGPKeyContext *> MyPGPKeyContext::allFromBinary(const QByteArray &a) const
{
    const QString program = gpgProgramFor(options());
    gnupgHome::ThrowawayHome::removeAbandoned(QLatin1String(importHomePrefix), program);
    gnupgHome::ThrowawayHome home(QLatin1String(importHomePrefix), program);
    if (!prepareImportHome(home))
        return {};
    GpgOp gpg(program);
    gpg.setHomeDir(home.path());
    gpg.doImportKeys(a);
    runAndRelay(&gpg);
    gpg.doListPublicKeys();
    runAndRelay(&gpg);
    const QList<GpgOp::KeyEntry> keys = gpg.keys();
    gpg.doListSecretKeys();
    runAndRelay(&gpg);
    if (keys.isEmpty() || !gpg.success())
        return {};
    QSet<QString> secretIds;
    const QList<GpgOp::KeyEntry> secretKeys = gpg.keys();
    for (const GpgOp::KeyEntry &k : secretKeys) {
        if (!k.parts.isEmpty())
            secretIds.insert(k.parts.first().id);
    }
    // The exports below are of the public keys: the secret keys were needed for the listing only.
    home.discardSecretKeys();

    if (keys.size() > readKeysLimit)
        relayDiagnosticText(QStringLiteral("the data holds %1 keys; only the first %2 are read\n")
                                .arg(keys.size())
                                .arg(readKeysLimit));
    QList<VESK::PGPKeyContext *> out;
    for (const GpgOp::KeyEntry &key : keys) {
        if (out.size() == readKeysLimit)
            break;
        if (key.parts.isEmpty())
            continue;
        const QString keyId = key.parts.first().id;
        std::unique_ptr<MyPGPKeyContext> kc(new MyPGPKeyContext(provider()));
        gpg.setAsciiFormat(false);
        gpg.doExportKey(keyId);
        runAndRelay(&gpg);
        // The armour is made from the binary export when it is asked for, as for one key.
        kc->cachedBinary = gpg.read();
        if (!gpg.success()) {
            qDeleteAll(out);
            return {};
        }
        kc->setFromKeyEntry(key, secretIds.contains(keyId), false, false);
        out += kc.release();
    }
    return out;
}

void MyPGPKeyContext::setFromKeyEntry(const GpgOp::KeyEntry &entry, bool isSecret, bool inKeyring,
                                      bool isTrusted)
{
    if (entry.parts.isEmpty())
        return;
    const GpgOp::KeyPart &primary = entry.parts.first();
    properties.keyId = primary.id;
    properties.userIds = entry.userIds;
    properties.isSecret = isSecret;
    properties.creationDate = primary.creationDate;
    properties.expirationDate = primary.expirationDate;
    properties.fingerprint = primary.fingerprint;
    properties.subkeyIds.clear();
    properties.subkeyFingerprints.clear();
    for (int n = 1; n < entry.parts.size(); ++n) {
        properties.subkeyIds += entry.parts.at(n).id;
        properties.subkeyFingerprints += entry.parts.at(n).fingerprint;
    }
    properties.inKeyring = inKeyring;
    properties.isTrusted = isTrusted;
    properties.isRevoked = entry.isRevoked;
    properties.isExpired = entry.isExpired;
    properties.isDisabled = entry.isDisabled;
    properties.isOnCard = false;
    for (const GpgOp::KeyPart &part : entry.parts)
        properties.isOnCard = properties.isOnCard || (isSecret && !part.cardSerial.isEmpty());
    properties.primaryKey = hostSubkey(primary);
    properties.subkeys.clear();
    for (qsizetype n = 1; n < entry.parts.size(); ++n)
        properties.subkeys.append(hostSubkey(entry.parts.at(n)));
    properties.userIdDetails.clear();
    for (const GpgOp::UserIdRecord &uid : entry.userIdRecords) {
        VESK::PGPUserId u;
        u.text = uid.text;
        u.validity = hostTrust(uid.validity);
        u.isRevoked = uid.isRevoked;
        u.isExpired = uid.isExpired;
        properties.userIdDetails.append(u);
    }
    properties.ownerTrust = hostTrust(entry.ownerTrust);
    properties.usableCapabilities = hostCaps(entry.usableCaps);
}

} // namespace gpgVESKPlugin
