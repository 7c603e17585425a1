// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_MYMESSAGECONTEXT_H
#define GPGVESKPLUGIN_MYMESSAGECONTEXT_H

#include "gpgop.h"

#include <vesk/askers.h>
#include <vesk/contexts.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace gpgVESKPlugin {

// One OpenPGP message operation (encrypt, decrypt, sign, verify, sign and encrypt) from set-up to
// result, run by one gpg process. Output, signature and signer are handed out only once the run has
// ended and succeeded: gpg writes plaintext before it knows that a message was tampered with.
// Passphrase and card requests are put to the user through the host's askers, in the asynchronous
// run from the event loop and in waitForFinished() from within the wait. The output held until the
// end is bounded by the host property "pgp-output-limit" (bytes; unset or not positive: a generous
// default).
class MyMessageContext : public VESK::MessageContext
{
    Q_OBJECT
public:
    explicit MyMessageContext(VESK::Provider *p);
    ~MyMessageContext() override;

    VESK::Provider::Context *clone() const override;
    bool supportsMultipleSigners() const override;
    VESK::SecureMessage::Type messageType() const override;
    void reset() override;
    // Overrides the host property "pgp-always-trust" for this context's runs.
    void setAlwaysTrust(bool on) override;
    void prepareEncrypt(const VESK::SecureMessageKeyList &keys) override;
    // Every key signs, the first named to gpg as the default key; the two flags are not used.
    void prepareSign(const VESK::SecureMessageKeyList &keys, VESK::SecureMessage::SignMode m,
                     bool bundleSigner, bool smime) override;
    // Empty bytes: no detached signature, the message carries its own.
    void prepareVerify(const QByteArray &detachedSig) override;
    bool prepareSymmetric(bool on) override;
    // Output as it comes, like the host property "pgp-stream-output", for this context only.
    void setStreamOutput(bool stream) override;
    void start(VESK::SecureMessage::Format f, Operation op) override;
    void update(const QByteArray &in) override;
    // Empty until finished(); then the whole output once. When streaming (setStreamOutput(), the
    // host property "pgp-stream-output"): what gpg wrote since the previous call.
    QByteArray read() override;
    // Input bytes consumed since the previous call.
    int written() override;
    void end() override;
    bool finished() const override;
    // Ignores the time limit: returns once the operation has ended or was abandoned; always true.
    bool waitForFinished(int msecs) override;
    bool success() const override;
    VESK::SecureMessage::Error errorCode() const override;
    QByteArray signature() const override;
    QString hashName() const override;
    VESK::SecureMessageSignatureList signers() const override;
    QString diagnosticText() const override;
    VESK::MessageFacts facts() const override;

private Q_SLOTS:
    void gpg_readyRead();
    void gpg_bytesWritten(int bytes);
    void gpg_finished();
    void gpg_needPassphrase(const QString &in_keyId);
    void gpg_needCard();
    void gpg_readyReadDiagnosticText();
    void asker_responseReady();
    void tokenAsker_responseReady();

private:
    void askPassphrase(const QString &keyId);
    void askCard();
    void complete();
    void setError();
    // Abandons the run after the user declined a prompt, saying so in the diagnostic text.
    void declinePrompt(bool passphrase);
    void failAtStart(const QString &reason);
    bool choosePipedPassphrase();
    bool rerunWithPassphrase();
    void holdOutput();

    QString signerKeyId;
    QStringList additionalSignerIds;
    bool symmetric = false;
    QStringList recipientKeyIds;
    int operation = -1;
    int signMode = VESK::SecureMessage::Message;
    int format = VESK::SecureMessage::Binary;
    QByteArray output;
    QByteArray heldOutput; // taken from gpg during the run, handed out only after success
    QByteArray signatureData;
    int writtenBytes = 0;
    bool succeeded = false;
    bool hasSigner = false;
    GpgOp::Error gpgError = GpgOp::ErrorUnknown;
    VESK::SecureMessageSignatureList signerResults;
    qint64 outputLimit = GpgOp::defaultOutputLimit();
    GpgOp gpg;
    bool isDone = false;
    bool passphraseDeclined = false;
    std::optional<bool> alwaysTrust;
    // The host property "pgp-stream-output": output is handed out by read() as gpg writes it,
    // before the outcome is known, for a host that keeps it aside until then (a command-line
    // tool spooling to a private file). The default holds it until completion.
    bool streamOutput = false;
    bool hostStreams = false; // setStreamOutput()
    QString diagnosticLog;
    // Why a run of gpg-sq without a passphrase may have failed, added to the text of a failure.
    QString passphraseNote;
    // gpg-sq's decryption when several protected keys could be the message's: the input is held
    // for a second run with the passphrase of the key the first one named.
    QList<GpgOp::KeyEntry> rerunCandidates;
    bool holdInput = false;
    QByteArray heldInput;
    bool inputEnded = false;
    bool rerunStarted = false;
    qint64 uncountedBytes = 0;   // bytes of the second run that the host wrote once already
    VESK::MessageFacts runFacts; // taken at completion
    VESK::PasswordAsker asker;
    VESK::TokenAsker tokenAsker;
};

} // namespace gpgVESKPlugin

#endif
