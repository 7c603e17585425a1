// SPDX-License-Identifier: LGPL-2.1-or-later
// GpgAction's operation types: the type table and the command lines it builds.
#include "agentkeylist.h"
#include "gpgaction.h"
#include "gpgaction_p.h"

namespace gpgVESKPlugin {

namespace {

QString keyIdArgument(const QString &id)
{
    return QStringLiteral("0x") + id;
}

// A listing of some keys names each by an id or fingerprint of any of its parts; gpg then lists the
// whole keys.
void addListedKey(const GpgAction::Request &request, QStringList *args)
{
    for (const QString &id : request.listedKeyIds)
        *args += keyIdArgument(id);
}

void addKeyIds(const QStringList &ids, QStringList *args)
{
    for (const QString &id : ids)
        *args += keyIdArgument(id);
}

void addRecipients(const GpgAction::Request &request, QStringList *args)
{
    for (const QString &id : request.recipientIds) {
        *args += QStringLiteral("--recipient");
        *args += keyIdArgument(id);
    }
}

// gpg 2.2 silently signs with some other secret key when the "--default-key" one is unusable
// (expired, unknown); "--local-user" makes it fail instead.
void addSigner(const GpgAction::Request &request, QStringList *args)
{
    *args += QStringLiteral("--default-key");
    *args += keyIdArgument(request.signingKeyId);
    *args += QStringLiteral("--local-user");
    *args += keyIdArgument(request.signingKeyId);
    for (const QString &id : request.additionalSignerIds) {
        *args += QStringLiteral("--local-user");
        *args += keyIdArgument(id);
    }
}

// Every passphrase of a key management run comes to the command channel, whatever the user's
// configuration says; a key made without protection gets the empty passphrase, asked for nothing.
void addKeyPassphraseMode(const GpgAction::Request &request, QStringList *args)
{
    *args << QStringLiteral("--pinentry-mode") << QStringLiteral("loopback");
    if (!request.protectKey)
        *args << QStringLiteral("--batch") << QStringLiteral("--passphrase") << QString();
}

void addKeyCommand(const GpgAction::Request &request, const QString &command, QStringList *args)
{
    *args << command << request.keyFingerprint << request.keyOperands;
}

QStringList listingArguments()
{
    return {QStringLiteral("--fixed-list-mode"), QStringLiteral("--with-colons"),
            QStringLiteral("--with-fingerprint"), QStringLiteral("--with-fingerprint")};
}

using Args = QStringList *;
using Req = const GpgAction::Request &;
constexpr auto Plain = GPGProc::PlainMode;
constexpr auto Status = GPGProc::StatusMode;
constexpr auto Never = GpgAction::Never;
constexpr auto Always = GpgAction::Always;
constexpr auto Armoured = GpgAction::WhenArmoured;

// One row per operation type, in the order of GpgOp::Type. Columns: type, mode, accepts input,
// input on the auxiliary channel, buffered output, output conversion, input conversion, signing,
// how the end is judged, data written before the run and its conversion, the operation's own
// arguments.
constexpr GpgAction::TypeTraits typeTable[] = {
    {GpgOp::CheckVersion, Plain, false, false, true, Always, Never, false, GpgAction::VersionCheck, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--version"); }},
    {GpgOp::SecretRingFile, Plain, false, false, true, Always, Never, false, GpgAction::KeyringPath, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--list-secret-keys"); }},
    {GpgOp::PublicRingFile, Plain, false, false, true, Always, Never, false, GpgAction::KeyringPath, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--list-public-keys"); }},
    {GpgOp::ListSecretKeys, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing, nullptr,
     Never,
     [](Req request, Args args) {
         *args += listingArguments() << QStringLiteral("--list-secret-keys");
         addListedKey(request, args);
     }},
    {GpgOp::ListPublicKeys, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing, nullptr,
     Never,
     [](Req request, Args args) {
         *args += listingArguments() << QStringLiteral("--list-public-keys");
         addListedKey(request, args);
     }},
    {GpgOp::Encrypt, Status, true, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--encrypt");
         addRecipients(request, args);
     }},
    {GpgOp::Decrypt, Status, true, false, false, Never, Armoured, false, GpgAction::Decryption, nullptr,
     Never, [](Req, Args args) { *args += QStringLiteral("--decrypt"); }},
    {GpgOp::Sign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--sign");
     }},
    {GpgOp::SignEncrypt, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--sign");
         *args += QStringLiteral("--encrypt");
         addRecipients(request, args);
     }},
    {GpgOp::ClearSign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--clearsign");
     }},
    {GpgOp::DetachedSign, Status, true, false, false, Armoured, Never, true, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         addSigner(request, args);
         *args += QStringLiteral("--detach-sign");
     }},
    // gpg writes nothing out; gpg-sq writes the signed text of an inline or clear-signed message,
    // which goes on as it comes, as a decryption's does.
    {GpgOp::Verify, Status, true, false, false, Never, Armoured, false, GpgAction::Verification, nullptr,
     Never, [](Req, Args args) { *args << QStringLiteral("--verify") << QStringLiteral("-"); }},
    // The signature goes to standard input, the signed data, never converted, to the auxiliary
    // channel that the runner puts in place of "-&?".
    {GpgOp::DetachedVerify, Status, true, true, true, Never, Never, false, GpgAction::Verification,
     &GpgAction::Request::detachedSignature, Armoured,
     [](Req, Args args) {
         *args << QStringLiteral("--verify") << QStringLiteral("-") << QStringLiteral("-&?");
     }},
    {GpgOp::ImportKey, Plain, false, false, true, Always, Armoured, false, GpgAction::ByExitCode,
     &GpgAction::Request::importData, Armoured, [](Req, Args args) { *args += QStringLiteral("--import"); }},
    {GpgOp::ExportKey, Plain, false, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request,
        Args args) { *args << QStringLiteral("--export") << keyIdArgument(request.exportKeyId); }},
    {GpgOp::DeleteKey, Plain, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--batch") << QStringLiteral("--delete-key")
               << keyIdArgument(request.deleteKeyId);
     }},
    {GpgOp::ListPublicKeysWithKeygrips, Plain, false, false, true, Always, Never, false, GpgAction::KeyListing,
     nullptr, Never,
     [](Req, Args args) {
         *args += listingArguments() << QStringLiteral("--with-keygrip") << QStringLiteral("--list-public-keys");
     }},
    // gpg-connect-agent, not gpg: one command per argument, answered in order. Whether the connection
    // is restricted comes first (a forwarded agent hides its keys), then every key the agent holds.
    {GpgOp::ListAgentKeys, GPGProc::ToolMode, false, false, true, Always, Never, false, GpgAction::AgentKeyList,
     nullptr, Never,
     [](Req request, Args args) {
         if (request.agentNoAutostart)
             *args += QStringLiteral("--no-autostart");
         *args << agentKeyListCommands();
     }},
    {GpgOp::ImportKeys, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode,
     &GpgAction::Request::importData, Armoured,
     [](Req, Args args) { *args << QStringLiteral("--batch") << QStringLiteral("--import"); }},
    {GpgOp::ExportKeys, Status, false, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--export");
         addKeyIds(request.exportKeyIds, args);
     }},
    {GpgOp::ExportSecretKeys, Status, false, false, false, Armoured, Never, false, GpgAction::ByExitCode,
     nullptr, Never,
     [](Req request, Args args) {
         *args += QStringLiteral("--export-secret-keys");
         addKeyIds(request.exportKeyIds, args);
     }},
    // Without "--yes" the agent asks through its own pinentry whether the secret key may go.
    {GpgOp::DeleteSecretAndPublicKey, Plain, false, false, true, Never, Never, false, GpgAction::ByExitCode,
     nullptr, Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--batch") << QStringLiteral("--yes")
               << QStringLiteral("--delete-secret-and-public-key") << keyIdArgument(request.deleteKeyId);
     }},
    // The user id and the operands ("ALGO USAGE EXPIRE") travel in keyOperands, with no fingerprint.
    {GpgOp::GenerateKey, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         addKeyPassphraseMode(request, args);
         *args << QStringLiteral("--quick-generate-key") << request.keyOperands;
     }},
    {GpgOp::AddSubkey, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         addKeyPassphraseMode(request, args);
         addKeyCommand(request, QStringLiteral("--quick-add-key"), args);
     }},
    // gpg 2.2 has no batch command for one key's owner trust: "FPR:LEVEL:" lines on standard input.
    {GpgOp::SetOwnerTrust, Plain, false, false, true, Never, Never, false, GpgAction::ByExitCode,
     &GpgAction::Request::importData, Never,
     [](Req, Args args) { *args += QStringLiteral("--import-ownertrust"); }},
    {GpgOp::CertifyKey, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--local-user") << keyIdArgument(request.signingKeyId);
         addKeyCommand(request,
                       request.localCertification ? QStringLiteral("--quick-lsign-key")
                                                  : QStringLiteral("--quick-sign-key"),
                       args);
     }},
    {GpgOp::SetExpiry, Status, false, false, true, Never, Never, false, GpgAction::ByExitCode, nullptr, Never,
     [](Req request, Args args) { addKeyCommand(request, QStringLiteral("--quick-set-expire"), args); }},
    // Interactive in gpg 2.2 and 2.4: its questions are answered from the request's prompt answers.
    {GpgOp::GenerateRevocation, Status, false, false, false, Armoured, Never, false, GpgAction::SomeOutput,
     nullptr, Never,
     [](Req request, Args args) { *args << QStringLiteral("--gen-revoke") << request.keyFingerprint; }},
    {GpgOp::SymmetricEncrypt, Status, true, false, false, Armoured, Never, false, GpgAction::ByExitCode, nullptr,
     Never,
     [](Req request, Args args) {
         *args << QStringLiteral("--pinentry-mode") << QStringLiteral("loopback") << QStringLiteral("--symmetric");
         if (!request.recipientIds.isEmpty()) {
             *args += QStringLiteral("--encrypt");
             addRecipients(request, args);
         }
     }},
};

constexpr int tableSize = int(sizeof(typeTable) / sizeof(typeTable[0]));

constexpr bool rowsInTypeOrder()
{
    for (int i = 0; i < tableSize; ++i) {
        if (typeTable[i].type != GpgOp::Type(i))
            return false;
    }
    return true;
}

static_assert(tableSize == GpgOp::TypeCount, "the type table has one row per GpgOp::Type");
static_assert(rowsInTypeOrder(), "row n of the type table is the GpgOp::Type of value n");

#ifdef Q_OS_WIN
bool convertLineEndings = true;
#else
bool convertLineEndings = false;
#endif

} // namespace

bool converts(GpgAction::Conversion c, bool armoured)
{
    return convertLineEndings && (c == GpgAction::Always || (c == GpgAction::WhenArmoured && armoured));
}

// The options every run shares, then the type's own arguments.
QStringList commandLine(const GpgAction::Request &request, const GpgAction::TypeTraits &traits)
{
    // Another GnuPG program shares only the home with gpg.
    const bool gpgRun = traits.mode != GPGProc::ToolMode;
    QStringList args;
    if (request.asciiFormat && gpgRun)
        args += QStringLiteral("--armor");
    if (request.disableAgent && gpgRun)
        args += QStringLiteral("--no-use-agent");
    if (request.alwaysTrust && gpgRun)
        args += QStringLiteral("--always-trust");
    if (!request.publicKeyringFile.isEmpty() && !request.secretKeyringFile.isEmpty() && gpgRun) {
        args += QStringLiteral("--no-default-keyring");
        args += QStringLiteral("--keyring");
        args += request.publicKeyringFile;
        args += QStringLiteral("--secret-keyring");
        args += request.secretKeyringFile;
    }
    if (!request.homeDir.isEmpty()) {
        args += QStringLiteral("--homedir");
        args += request.homeDir;
    }

    if (!request.pipedPassphraseKeyId.isEmpty() && traits.mode == GPGProc::StatusMode) {
        args += QStringLiteral("--pinentry-mode");
        args += QStringLiteral("loopback");
        args += QStringLiteral("--passphrase-fd");
        args += QStringLiteral("-&secret");
    }

    traits.arguments(request, &args);
    return args;
}

bool GpgAction::lineEndingConversion()
{
    return convertLineEndings;
}

void GpgAction::setLineEndingConversion(bool on)
{
    convertLineEndings = on;
}

int GpgAction::typeCount()
{
    return tableSize;
}

const GpgAction::TypeTraits &GpgAction::traitsOf(GpgOp::Type type)
{
    const int n = int(type);
    Q_ASSERT(n >= 0 && n < tableSize && typeTable[n].type == type);
    return typeTable[n];
}

} // namespace gpgVESKPlugin
