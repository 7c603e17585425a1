// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_GPGACTION_H
#define GPGVESKPLUGIN_GPGACTION_H

#include "eolconverter.h"
#include "gpgop.h"
#include "keylisting.h"

#include <gpgproc.h>
#include <headtailbuffer.h>

#include <vesk/securearray.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

namespace gpgVESKPlugin {

class SafeTimer;

// The text before the first space (all of it when there is none); *rest, when given, gets the text
// after that one space.
QString firstWord(const QString &s, QString *rest = nullptr);

// Runs exactly one gpg operation for a GpgOp: builds the command line from the request, moves the
// data, follows the status lines, answers gpg's questions and decides the outcome. Started once;
// finished() is emitted exactly once per run. Destroying it stops a gpg that still runs.
class GpgAction : public QObject
{
    Q_OBJECT
public:
    // Filled by GpgOp before start(); the action never changes it.
    class Request
    {
    public:
        QString program;
        GpgOp::Type type = GpgOp::CheckVersion;
        bool asciiFormat = false;
        bool disableAgent = false;
        bool alwaysTrust = false;
        QString publicKeyringFile;
        QString secretKeyringFile;
        QString homeDir;
        QStringList recipientIds;
        QString signingKeyId;
        QByteArray detachedSignature;
        QByteArray importData;
        QString exportKeyId;
        QStringList exportKeyIds; // ExportKeys, ExportSecretKeys
        QString deleteKeyId;
        QStringList additionalSignerIds;
        // Key management: the key (a fingerprint) and what follows it on gpg's command line.
        QString keyFingerprint;
        QStringList keyOperands;
        bool protectKey = true;
        bool localCertification = false;
        // Answers for gpg's GET_BOOL and GET_LINE prompts, taken in order, each by the first
        // prompt of its name; a prompt without one is left unanswered.
        QList<QPair<QString, QString>> promptAnswers;
        // ListSecretKeys, ListPublicKeys: only the keys with these ids (empty: every key).
        QStringList listedKeyIds;
        // ListAgentKeys: an agent that is not running is not started.
        bool agentNoAutostart = false;
        qint64 outputLimit = GpgOp::defaultOutputLimit();
        // The passphrase goes to gpg up front, on a pipe of its own ("--passphrase-fd" with
        // loopback), for a gpg that asks for none on the command channel: it is asked for this key
        // (needPassphrase) as the run starts. Empty: asked as gpg asks.
        QString pipedPassphraseKeyId;
        QStringList pipedPassphraseKeyParts; // the ids of that key's parts, as gpg's NO_SECKEY names them
    };

    enum Conversion { Never, Always, WhenArmoured };
    // How the end of a run is judged beyond the status errors: by the exit code alone, by parsing
    // the keyring path or the key listing, as a decryption, as a verification, by reading the
    // agent's answer, by the exit code with the version read from the output, or by the exit code
    // and some output (gpg exits 0 having written nothing when it declined on its own).
    enum Outcome {
        ByExitCode,
        KeyringPath,
        KeyListing,
        Decryption,
        Verification,
        AgentKeyList,
        VersionCheck,
        SomeOutput
    };

    // How one operation type runs: one row per type, in the order of GpgOp::Type (checked when the
    // table compiles). The other places a new type touches are listed in docs/design.md.
    struct TypeTraits
    {
        GpgOp::Type type;
        GPGProc::Mode mode;
        bool acceptsInput; // write() and endWrite() reach gpg
        bool inputOnAux;   // ... on the auxiliary channel instead of standard input
        bool buffered;     // standard output is collected for the end instead of streamed
        Conversion outputConversion;
        Conversion inputConversion;
        bool signing;
        Outcome outcome;
        QByteArray Request::*upFrontInput; // written to standard input at start, which is then closed
        Conversion upFrontConversion;
        void (*arguments)(const Request &r, QStringList *args); // after the common options
    };
    static int typeCount();
    static const TypeTraits &traitsOf(GpgOp::Type type);

    // Line endings are converted only where gpg's text uses CR LF, which is gpg on Windows; tests
    // switch the conversion on elsewhere to check the rules of each type.
    static bool lineEndingConversion();
    static void setLineEndingConversion(bool on);

    explicit GpgAction(QObject *parent = nullptr);
    ~GpgAction() override;

    void reset();
    void start();

    // Takes the caller's passphrase for the pending prompt; ignored when gpg asked for none.
    void submitPassphrase(const VESK::SecureArray &passphrase);
    // Tells gpg that the pending prompt was cancelled, when it asks for the passphrase of a
    // message that also names a key gpg may still try (gpg 2.3 and later ask for that passphrase
    // first, and go on with the secret key after a cancel). False, and nothing sent, for any other
    // prompt: a declined key passphrase ends the run.
    bool cancelSymmetricPassphrase();
    // One status line as the runner hands it out (prefix removed).
    void handleStatusLine(const QString &line);

    Request request;
    GpgOp::Result result;

public Q_SLOTS:
    QByteArray read();
    void write(const QByteArray &in);
    void endWrite();
    void cardOkay();
    QString readDiagnosticText();

Q_SIGNALS:
    void readyRead();
    void bytesWritten(int bytes);
    void finished();
    void needPassphrase(const QString &keyId);
    void needCard();
    void readyReadDiagnosticText();

private Q_SLOTS:
    void announceDiagnosticText();
    void proc_error(gpgVESKPlugin::GPGProc::Error e);
    void proc_finished(int exitCode);
    void proc_readyReadStdout();
    void proc_readyReadStderr();
    void proc_readyReadStatusLines();
    void proc_bytesWrittenStdin(int bytes);
    void proc_bytesWrittenAux(int bytes);
    void proc_bytesWrittenCommand(int);
    void proc_debug(const QString &str);

private:
    using StatusHandler = void (*)(GpgAction &a, const QString &rest);
    static const QHash<QString, StatusHandler> &statusHandlers();
    static void onFormatError(GpgAction &action, const QString &rest);
    // True when the code is about the user's answer (a wrong, cancelled or missing passphrase).
    static bool onErrorCode(GpgAction &action, const QString &rest);
    static unsigned errorCodeOf(const QString &rest);
    void noteMalformed();
    static void onImportOk(GpgAction &action, const QString &rest);
    static void onImportProblem(GpgAction &action, const QString &rest);
    static void onImportResult(GpgAction &action, const QString &rest);
    static void onExported(GpgAction &action, const QString &rest);
    GpgOp::ImportRecord &importRecord(const QString &fingerprint);
    bool choosesKeys() const;

    // rest: the verdict line's arguments, the key id and the user id.
    void noteSignature(const QString &rest, GpgOp::VerifyResult verdict,
                       GpgOp::KeyValidity validity = GpgOp::KeyValidityUnknown);
    void noteInvalidKey(bool signer, const QString &rest);
    void noteErrorCode(bool failureLine, const QString &rest);
    GpgOp::Signature *lastSignature();
    void noteKeyTrust(bool full);
    bool checksSignatures() const;
    void leaveUnanswered();
    bool answerFromRequest(const QString &prompt);
    void summariseSignatures();
    bool decryptionFailedAnyway();
    void takePlaintext(const QByteArray &raw);
    void failOutputLimit();

    void decideOutcome(int exitCode);
    void scheduleDiagnosticSignal();
    void appendDiagnosticText(const QString &text);
    void writeCommandBytes(const QByteArray &bytes);
    void emitBytesWritten(int bytes);

    // The rest of a run's state, one record per concern: reset() assigns each its defaults, so a
    // field added to a record is reset with it.

    // The output as it comes from gpg.
    struct OutputState
    {
        // Every byte of output, held or not (a listing keeps only the start of its text).
        qint64 seen = 0;
        QByteArray heldTail; // streamed output the runner kept at the end, read when deciding
    };

    // The prompts gpg put to us and the answers.
    struct PromptState
    {
        // Prompts for each key in this run: a card daemon asks for an absent token without end.
        QHash<QString, int> perKey;
        // gpg or the bound on prompts said the card or its PIN was not to be had.
        bool cardRefused = false;
        // The wrong passphrase was learnt from a FAILURE / ERROR code, for one key of several.
        bool passphraseRejectedByCode = false;
        // gpg could not reach its agent, so no passphrase was asked for: gpg 2.4 still calls the
        // symmetric decryption's failure a bad passphrase.
        bool agentMissing = false;
        // The next passphrase prompt is the message's own (NEED_PASSPHRASE_SYM), not a key's.
        bool symmetric = false;
        // The passphrase of pipedPassphraseKeyId was asked for and goes to the secret pipe.
        bool passphraseForPipe = false;
        // The request's answers to GET_BOOL and GET_LINE prompts not yet given.
        QList<QPair<QString, QString>> pendingAnswers;
    };

    // The keys gpg considered and the errors it reported about them.
    struct KeyErrorState
    {
        // gpg 2.2 names no culprit for an expired key: the last key it considered was left
        // unselected with all its subkeys unusable, and whether a recipient or the signer is meant
        // shows only in the INV_RECP / INV_SGNR line that follows.
        bool lastConsideredUnusable = false;
        QString lastConsideredFingerprint;
        bool expiryUnattributed = false;
        bool errorLineCodeSeen = false; // result.gpgErrorCode came from an ERROR line
        // An ERROR line other than a failed attempt with one of several keys.
        bool errorLineSeen = false;
    };

    // The signatures being read.
    struct SignatureState
    {
        // NEWSIG opened a signature whose verdict line has not come yet.
        bool awaitingVerdict = false;
    };

    // The decrypted or verified data against what gpg announced of it.
    struct PlaintextState
    {
        bool encryptedMessage = false; // BEGIN_DECRYPTION: the message was encrypted, not only signed
        bool lengthAnnounced = false;
        qint64 announcedLength = 0;
        qint64 received = 0;
        qint64 lineFeeds = 0;
        bool textMode = false;
    };

    GPGProc *runner;
    bool bufferOutput = true;
    bool acceptInput = false;
    EolConverter outputConverter;
    EolConverter inputConverter;
    bool convertOutput = false;
    bool convertInput = false;
    QByteArray stdoutBuffer;
    void bufferStdout(const QByteArray &chunk);
    // A key listing is parsed as it arrives.
    KeyListingReader listingReader;
    // What gpg says on standard error is only shown: a flood of it keeps its start and its end.
    HeadTailBuffer stderrBuffer;
    bool inputOnAux = false;
    QString hintKeyId;
    bool isSigning = false;
    bool passphraseAccepted = false;
    bool decryptionOkay = false;
    bool signatureCreated = false;
    GpgOp::Error pendingError = GpgOp::ErrorUnknown;
    bool passphraseRejected = false;
    bool awaitingPassphrase = false;
    bool awaitingCard = false;
    QString diagText;
    // The status lines as shown in the diagnostic text: a flood of them keeps its start and end.
    HeadTailLines statusEcho;
    SafeTimer *diagTimer;
    OutputState output;
    PromptState prompts;
    KeyErrorState keyErrors;
    SignatureState signatureState;
    PlaintextState plaintext;
    bool ended = false; // finished() was emitted
};

} // namespace gpgVESKPlugin

#endif
