// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mypgpkeycontext.h"

#include "contexthelpers.h"
#include "gpglocation.h"

#include "throwawayhome.h"

namespace gpgVESKPlugin {

namespace {

// Temporary homes of imports are <temp>/vesk_gnupg_XXXXXX: short, since agent socket paths are limited.
const char importHomePrefix[] = "vesk_gnupg_";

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
    GpgOp gpg(findGpgProgram());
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
        return cachedAscii;
    return QString::fromLocal8Bit(exportFromKeyring(true));
}

VESK::ConvertResult MyPGPKeyContext::fromBinary(const QByteArray &a)
{
    const QString program = findGpgProgram();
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

    gpg.setAsciiFormat(true);
    gpg.doExportKey(keyId);
    runAndRelay(&gpg);
    if (!gpg.success())
        return VESK::ErrorDecode;
    cachedAscii = QString::fromLocal8Bit(gpg.read());
    home.remove();

    setFromKeyEntry(key, secret, false, false);
    return VESK::ConvertGood;
}

VESK::ConvertResult MyPGPKeyContext::fromAscii(const QString &s)
{
    return fromBinary(s.toLocal8Bit());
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
    properties.fingerprint = primary.fingerprint.toLower();
    properties.inKeyring = inKeyring;
    properties.isTrusted = isTrusted;
    properties.isRevoked = entry.isRevoked;
    properties.isExpired = entry.isExpired;
    properties.isDisabled = entry.isDisabled;
    properties.ownerTrust = VESK::OwnerTrust(entry.ownerTrust);
    properties.isOnCard = false;
    for (const GpgOp::KeyPart &part : entry.parts)
        properties.isOnCard = properties.isOnCard || (isSecret && !part.cardSerial.isEmpty());
}

static_assert(int(VESK::OwnerTrust::Never) == GpgOp::OwnerTrustNever &&
                  int(VESK::OwnerTrust::Ultimate) == GpgOp::OwnerTrustUltimate,
              "the owner trust values are the same in both layers");

} // namespace gpgVESKPlugin
