// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGOP_H
#define GPGVESKPLUGIN_GPGOP_H

#include <vesk/securearray.h>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace gpgVESKPlugin {

// The one object through which the provider runs gpg: options, one starter per operation, input and
// output, prompts and their answers, the diagnostic text and the results of the last operation.
// Used asynchronously through its signals or synchronously through waitForEvent().
class GpgOp : public QObject
{
    Q_OBJECT
public:
    enum Type {
        CheckVersion = 0,
        SecretRingFile = 1,
        PublicRingFile = 2,
        ListSecretKeys = 3,
        ListPublicKeys = 4,
        Encrypt = 5,
        Decrypt = 6,
        Sign = 7,
        SignEncrypt = 8,
        ClearSign = 9,
        DetachedSign = 10,
        Verify = 11,
        DetachedVerify = 12,
        ImportKey = 13,
        ExportKey = 14,
        DeleteKey = 15,
        // The public listing with each part's keygrip, and the keygrips of the secret keys the
        // agent holds, asked of it through gpg-connect-agent: together they give the secret listing
        // without the agent round trip per key that gpg 2.2's own secret listing makes.
        ListPublicKeysWithKeygrips = 16,
        ListAgentKeys = 17,
        // Every key of the data, public and secret, each with what the import did to it (imports()).
        // In batch mode, so that a protected secret key is taken as it is, without its passphrase.
        ImportKeys = 18,
        // Several keys at once; exportedFingerprints() names those gpg wrote. The secret keys may ask
        // for their passphrases.
        ExportKeys = 19,
        ExportSecretKeys = 20,
        // A key with its secret key, by fingerprint (gpg refuses anything else in batch mode).
        DeleteSecretAndPublicKey = 21,
        // Key management: each is one gpg run on the user's keys; key generation with an
        // encryption subkey of a chosen algorithm is GenerateKey, then AddSubkey.
        GenerateKey = 22,
        AddSubkey = 23,
        SetOwnerTrust = 24,
        CertifyKey = 25,
        SetExpiry = 26,
        GenerateRevocation = 27,
        // Encryption with a passphrase, to the recipients too when there are any.
        SymmetricEncrypt = 28,
        // Not a type: the number of types. A new type goes just before it, and GpgAction's type
        // table, which is checked against it when it compiles, gets its row.
        TypeCount
    };

    enum Error {
        ErrorProcess = 0,
        ErrorPassphrase = 1,
        ErrorFormat = 2,
        ErrorSignerExpired = 3,
        ErrorEncryptExpired = 4,
        ErrorEncryptUntrusted = 5,
        ErrorEncryptInvalid = 6,
        ErrorDecryptNoKey = 7,
        ErrorUnknown = 8,
        ErrorOutputLimit = 9, // the output to be held grew beyond the limit (setOutputLimit)
        // gpg found the message itself broken (UNEXPECTED, or an ERROR or FAILURE about its
        // packets): its signatures are kept, but none of it counts.
        ErrorMalformed = 10,
        // A card key could not be used: the card (or its daemon) is not there, or its PIN was
        // refused, by gpg or by asking more often than the bound on prompts for one key.
        ErrorCard = 11
    };
    Q_ENUM(Error)

    // VerifyNoKey: gpg could not check the signature (ERRSIG); VerifyExpired: the signature itself
    // has expired (EXPSIG).
    enum VerifyResult { VerifyGood = 0, VerifyBad = 1, VerifyNoKey = 2, VerifyExpired = 3 };
    Q_ENUM(VerifyResult)

    // What gpg said about the key of a signature: its TRUST_* line (full or ultimate; marginal,
    // undefined or never), or EXPKEYSIG / REVKEYSIG. Unknown when gpg said nothing.
    enum KeyValidity {
        KeyValidityUnknown = 0,
        KeyValidityFull = 1,
        KeyValidityNotCertified = 2,
        KeyValidityExpired = 3,
        KeyValidityRevoked = 4
    };

    // A notation of a signature: NOTATION_NAME, then NOTATION_FLAGS and NOTATION_DATA (one or more
    // lines, the value cut in pieces), its name and value freed of gpg's percent escapes.
    class Notation
    {
    public:
        QString name;
        QByteArray value;
        bool critical = false;
        bool humanReadable = false;
    };

    // One signature of a verified or decrypted message, in the order gpg reported them.
    class Signature
    {
    public:
        QString signerId;
        QDateTime timestamp; // from VALIDSIG or ERRSIG; null when gpg gave none (BADSIG)
        VerifyResult verifyResult = VerifyNoKey;
        KeyValidity keyValidity = KeyValidityUnknown;

        // What the status lines say of the signature beyond its verdict. Algorithms and the class are
        // OpenPGP's numbers (0 when gpg gave none).
        QString userId;             // from the verdict line (GOODSIG, BADSIG, ...), unescaped
        QString fingerprint;        // of the signing key or subkey: VALIDSIG, or ERRSIG's issuer
        QString primaryFingerprint; // VALIDSIG's last field
        QDateTime expires;          // VALIDSIG; null when the signature does not expire
        int publicKeyAlgorithm = 0; // VALIDSIG or ERRSIG
        int hashAlgorithm = 0;
        int signatureClass = -1; // 0x00 binary, 0x01 text, ...; -1 when gpg gave none
        int checkError = 0;      // ERRSIG's reason: 9 no public key, 4 unknown algorithm
        QList<Notation> notations;
        QString policyUrl; // POLICY_URL, unescaped
    };

    // One key the message was encrypted to (ENC_TO), in gpg's order.
    class Recipient
    {
    public:
        QString keyId;
        int publicKeyAlgorithm = 0;
        bool noSecretKey = false; // NO_SECKEY named it (gpg also names keys it did not need to try)
    };

    // A key gpg refused for this run: INV_RECP or INV_SGNR with its reason code.
    class InvalidKey
    {
    public:
        bool signer = false; // INV_SGNR; otherwise a recipient
        int reason = 0;
        QString specifier;   // the key as it was given to gpg
        QString fingerprint; // the key gpg considered for it (KEY_CONSIDERED), when it found one
    };

    // A signature gpg made (SIG_CREATED).
    class CreatedSignature
    {
    public:
        char type = 'S'; // 'S' inside a message, 'C' clear-text, 'D' detached
        int publicKeyAlgorithm = 0;
        int hashAlgorithm = 0;
        int signatureClass = 0;
        QDateTime time;
        QString fingerprint; // of the key that signed
    };

    // One primary key or subkey of a listing.
    class KeyPart
    {
    public:
        enum Type { Rsa = 0, Dsa = 1, ElGamal = 2, UnknownAlgorithm = 3 };
        enum Caps { CanEncrypt = 1, CanSign = 2, CanCertify = 4, CanAuth = 8 };

        QString id;
        int type = UnknownAlgorithm;
        int bits = 0;
        QDateTime creationDate;
        QDateTime expirationDate; // null when the key does not expire
        int caps = 0;
        QString fingerprint;
        QString keygrip;    // empty when the listing gave none (a "grp" record)
        QString cardSerial; // a secret part on a smart card: the card's serial number
        int algorithm = 0;  // OpenPGP's number (1 RSA, 16 ElGamal, 17 DSA, 18 ECDH, 19 ECDSA, 22 EdDSA)
        QString curve;      // an ECC part: the curve's name ("ed25519", "cv25519", "nistp256")
        // This part's own state (its record's column 2); a subkey may be revoked or expired alone.
        bool isRevoked = false;
        bool isExpired = false;
        bool isDisabled = false;
    };

    // gpg's validity of a user id and its owner trust in a key, from the listing's letters. The
    // letters that are a state rather than a degree of trust (revoked, expired) are flags beside it.
    enum Trust {
        TrustUnknown = 0,
        TrustUndefined = 1,
        TrustNever = 2,
        TrustMarginal = 3,
        TrustFull = 4,
        TrustUltimate = 5
    };

    // One user id of a listing with its own validity.
    class UserIdRecord
    {
    public:
        QString text;
        int validity = TrustUnknown;
        bool isRevoked = false;
        bool isExpired = false;
    };

    // One key of a listing: the primary part first, then its subkeys in listing order.
    class KeyEntry
    {
    public:
        QList<KeyPart> parts;
        QStringList userIds;
        bool isTrusted = false;
        // The key's state as the listing gives it (column 2, and the "D" of column 12).
        bool isRevoked = false;
        bool isExpired = false;
        bool isDisabled = false;
        // The user ids again, each with its validity, in the order of userIds.
        QList<UserIdRecord> userIdRecords;
        int ownerTrust = TrustUnknown; // column 9 of the primary record
        // What the key as a whole can be used for now (the upper-case letters of column 12): none
        // once it is revoked or expired, or every part with a capability is.
        int usableCaps = 0;
    };

    // What an import did to one key of the data: its IMPORT_OK lines (one for the public key, one
    // more when the data held the secret key) and IMPORT_PROBLEM.
    class ImportRecord
    {
    public:
        // What was new to the keyring in the public key; none of them: the key was there unchanged.
        enum Change { NewKey = 1, NewUserIds = 2, NewSignatures = 4, NewSubkeys = 8 };
        // IMPORT_PROBLEM's reasons.
        enum Problem {
            NoProblem = -1,
            ProblemUnspecified = 0,
            ProblemInvalidCertificate = 1,
            ProblemIssuerMissing = 2,
            ProblemChainTooLong = 3,
            ProblemStoring = 4
        };

        QString fingerprint;       // as gpg wrote it; empty for a problem gpg named no key for
        int changes = 0;           // Change flags
        bool secretKey = false;    // the data held the secret key, and the keyring has it now
        bool secretKeyNew = false; // ... and did not have it before
        int problem = NoProblem;
    };

    // The totals of an import (IMPORT_RES), in gpg's order.
    class ImportCounts
    {
    public:
        bool reported = false; // gpg wrote them
        int considered = 0;
        int withoutUserId = 0; // skipped: a key needs a user id
        int imported = 0;
        int importedRsa = 0;
        int unchanged = 0;
        int newUserIds = 0;
        int newSubkeys = 0;
        int newSignatures = 0;
        int newRevocations = 0;
        int secretRead = 0;
        int secretImported = 0;
        int secretUnchanged = 0;
        int skippedNewKeys = 0;
        int notImported = 0;
        int skippedV3 = 0;
    };

    // The results of one operation.
    class Result
    {
    public:
        bool success = false;
        Error errorCode = ErrorUnknown;
        QList<KeyEntry> keys;
        QString keyringFile;
        QString noSecretKeyId;
        bool wasSigned = false;
        QString signerId;
        QDateTime timestamp;
        // The run's verdict, meaningful only when wasSigned: good only when every signature is;
        // otherwise that of the first signature with the worst verdict (bad, then not checked, then
        // expired). signerId and timestamp belong to the signature that decided it.
        VerifyResult verifyResult = VerifyGood;
        QList<Signature> signatures; // every signature, in order
        // ListAgentKeys: the keygrips of the agent's secret keys (stubs of card keys included).
        // success is true only for an answer that can be trusted to be complete.
        QStringList agentKeygrips;
        // GenerateKey, AddSubkey: the fingerprint of the key gpg created (KEY_CREATED).
        QString createdFingerprint;
        QHash<QString, QString> agentCardSerials; // card stubs among them: keygrip to card serial
        QStringList agentProtectedKeygrips;       // keys on disk among them protected by a passphrase
        // ImportKeys: one record per key, in the order gpg reported them, and the totals.
        QList<ImportRecord> imports;
        ImportCounts importCounts;
        // ExportKeys, ExportSecretKeys: the keys gpg wrote (EXPORTED), in its order.
        QStringList exportedFingerprints;

        // Facts of a decryption, an encryption and a signing run, and of why a run failed.
        bool encrypted = false; // BEGIN_DECRYPTION: encrypted, not only signed
        QList<Recipient> recipients;
        QString decryptionKeyFingerprint;     // DECRYPTION_KEY: the subkey that decrypted ...
        QString decryptionPrimaryFingerprint; // ... and its primary key
        char plaintextFormat = 0;             // PLAINTEXT: 'b' binary, 't' text, 'u' UTF-8, 'm' MIME; 0: none
        QString plaintextFileName;            // PLAINTEXT, unescaped
        QDateTime plaintextTime;              // null when the message gives none
        int cipherAlgorithm = 0;              // DECRYPTION_INFO
        int mdcMethod = 0;
        int aeadAlgorithm = 0;
        bool decryptionOkay = false;   // DECRYPTION_OKAY
        bool decryptionFailed = false; // DECRYPTION_FAILED
        bool integrityFailed = false;  // BADMDC: the message was changed
        bool noData = false;           // NODATA: no OpenPGP data
        // gpg asked for the signed data of a detached signature given as a message.
        bool detachedSignatureGiven = false;
        // The code (low 16 bits) of gpg's first ERROR line that has one, else of its first FAILURE
        // line; 0 when there is none. "FAILURE gpg-exit" does not count.
        unsigned gpgErrorCode = 0;
        QList<InvalidKey> invalidKeys;
        QList<CreatedSignature> createdSignatures;
        // CheckVersion: the version from the first line gpg writes ("gpg (GnuPG) 2.2.40" gives
        // "2.2.40"); empty when that line is not gpg's.
        QString version;
        // CheckVersion: that line without its version ("gpg (GnuPG)"), when the version was read.
        QString programName;
        // CheckVersion: the home gpg names on its "Home:" line; empty when it names none.
        QString homeDirectory;
        bool sequoiaChameleon = false; // CheckVersion: the program is Sequoia's gpg-sq
        bool gpgNotStarted = false;    // the runner could not start the program
    };

    // The owner trust of a key: how far its owner is relied on to certify other keys.
    enum OwnerTrust {
        OwnerTrustUndefined = 0,
        OwnerTrustNever = 1,
        OwnerTrustMarginal = 2,
        OwnerTrustFull = 3,
        OwnerTrustUltimate = 4
    };

    // One notice in synchronous use.
    class Event
    {
    public:
        enum Type {
            EventNone = 0,
            ReadyRead = 1,
            BytesWritten = 2,
            Finished = 3,
            NeedPassphrase = 4,
            NeedCard = 5,
            ReadyReadDiagnosticText = 6
        };

        Type type = EventNone;
        int written = 0;
        QString keyId;
    };

    GpgOp(const QString &program, QObject *parent = nullptr);
    ~GpgOp() override;

    // Drops a running operation, the results and the options.
    void reset();
    bool isActive() const;
    Type op() const;

    // The program the next runs start (gpg; its tools are looked up beside it). Kept by reset().
    void setProgram(const QString &program);
    void setAsciiFormat(bool b);
    void setDisableAgent(bool b);
    void setAlwaysTrust(bool b);
    void setKeyrings(const QString &publicKeyringFile, const QString &secretKeyringFile);
    // Runs gpg with "--homedir" dir (an empty dir: gpg's own choice). Used to keep key imports away
    // from the user's GnuPG home.
    void setHomeDir(const QString &dir);
    // The most output bytes held in memory for the end of a run (the buffered types): beyond it the
    // run ends with ErrorOutputLimit. A reset restores the default.
    void setOutputLimit(qint64 bytes);
    static qint64 defaultOutputLimit();
    // Keys that sign beside the one a signing starter names, in order. A reset clears them.
    void setAdditionalSigners(const QStringList &keyIds);
    // For a gpg that asks for no passphrase on the command channel (gpg-sq): the passphrase of the
    // key keyId is asked for (needPassphrase) as the run starts and handed to gpg on a pipe of its
    // own; partIds are the ids of that key's parts. A wrong one fails the run with ErrorPassphrase.
    // A reset clears it.
    void setPassphraseUpFront(const QString &keyId, const QStringList &partIds);

    void doCheckVersion();
    void doSecretRingFile();
    void doPublicRingFile();
    // Every key, or the one key that has keyId (a key id or fingerprint of any of its parts).
    void doListSecretKeys(const QString &keyId = QString());
    void doListPublicKeys(const QString &keyId = QString());
    // Only the keys that have these ids (empty: every key). gpg 2.2 lists those it finds; it exits
    // 2 when it finds none of them, 0 otherwise.
    void doListPublicKeys(const QStringList &keyIds);
    void doEncrypt(const QStringList &recipientIds);
    void doDecrypt();
    void doSign(const QString &signingKeyId);
    void doSignEncrypt(const QString &signingKeyId, const QStringList &recipientIds);
    void doClearSign(const QString &signingKeyId);
    void doDetachedSign(const QString &signingKeyId);
    void doVerify();
    void doDetachedVerify(const QByteArray &detachedSignature);
    void doImportKey(const QByteArray &importData);
    void doExportKey(const QString &exportKeyId);
    void doDeleteKey(const QString &deleteKeyId);
    void doListPublicKeysWithKeygrips();
    // Runs agentProgram(program) with the home of this GpgOp's gpg runs. With startAgent false an
    // agent that is not running is not started: the tool then answers nothing and the run fails.
    void doListAgentKeys(bool startAgent = true);
    // The gpg-connect-agent beside gpg (which is looked up on PATH when it names no folder), whether
    // or not it exists; empty when gpg cannot be found.
    static QString agentProgram(const QString &gpgProgram);
    void doImportKeys(const QByteArray &importData);
    void doExportKeys(const QStringList &keyIds);
    void doExportSecretKeys(const QStringList &keyIds);
    void doDeleteSecretAndPublicKey(const QString &fingerprint);

    // Key management. A fingerprint names the key; algorithm and expiry are gpg's words ("default",
    // "ed25519", "cv25519", "rsa3072"; "never", "2y"). Without protection the new key gets no
    // passphrase; with it every passphrase is asked through needPassphrase (loopback), the new one
    // first with an empty key id.
    void doGenerateKey(const QString &userId, const QString &algorithm, const QString &expiry, bool protect);
    void doAddSubkey(const QString &fingerprint, const QString &algorithm, const QString &expiry,
                     bool protect);
    void doSetOwnerTrust(const QString &fingerprint, OwnerTrust trust);
    // Certifies the user ids (empty: all) of the key with signingKeyId; local: not exportable.
    void doCertifyKey(const QString &signingKeyId, const QString &fingerprint, const QStringList &userIds,
                      bool local);
    // Sets the expiry of the primary key, or (subkeys) of every subkey.
    void doSetExpiry(const QString &fingerprint, const QString &expiry, bool subkeys);
    // A revocation certificate on standard output, for one of gpg's reason codes (0 none given,
    // 1 compromised, 2 superseded, 3 no longer used) and a description of one or more lines.
    void doGenerateRevocation(const QString &fingerprint, int reason, const QStringList &description);
    void doSymmetricEncrypt(const QStringList &recipientIds);

    void submitPassphrase(const VESK::SecureArray &passphrase);
    // A declined prompt for the passphrase of a message that is also encrypted to keys gpg has yet
    // to try: gpg is told the prompt was cancelled and goes on with them (true). False, and
    // nothing sent, for any other prompt.
    bool cancelSymmetricPassphrase();
    void cardOkay();

    QByteArray read();
    void write(const QByteArray &in);
    void endWrite();

    QString readDiagnosticText();

    // Blocks (msecs < 0: without a limit) until a notice is available and returns it; returns an
    // EventNone event at once when nothing runs and nothing is queued.
    Event waitForEvent(int msecs = -1);

    bool success() const;
    Error errorCode() const;
    QList<KeyEntry> keys() const;
    QString keyringFile() const;
    QString noSecretKeyId() const;
    bool wasSigned() const;
    QString signerId() const;
    QDateTime timestamp() const;
    VerifyResult verifyResult() const;
    QList<Signature> signatures() const;
    QStringList agentKeygrips() const;
    QString createdFingerprint() const;
    QHash<QString, QString> agentCardSerials() const;
    QList<ImportRecord> imports() const;
    ImportCounts importCounts() const;
    QStringList exportedFingerprints() const;
    // The whole result of the last operation, the facts above included.
    Result lastResult() const;
    QString version() const;

    class Private;

Q_SIGNALS:
    void readyRead();
    void bytesWritten(int bytes);
    void finished();
    void needPassphrase(const QString &keyId);
    void needCard();
    void readyReadDiagnosticText();

private:
    friend class Private;
    // Also a QObject child, so that it follows this object to another thread. Members are destroyed
    // before the QObject base deletes the children, and a deleted child leaves its parent's list: it
    // is deleted once.
    std::unique_ptr<Private> const d;
};

} // namespace gpgVESKPlugin

#endif
