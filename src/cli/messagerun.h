// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_MESSAGERUN_H
#define VESK_PGP_MESSAGERUN_H

// One message operation (encrypt, decrypt, sign, verify) through a message context, fed from a
// device in chunks while the event loop runs, with a progress bar for large inputs.

#include "format.h"

#include <vesk/contexts.h>
#include <vesk/keys.h>

#include <QByteArray>
#include <QString>

class QIODevice;
class Session;

struct MessageJob
{
    VESK::MessageContext::Operation operation = VESK::MessageContext::Decrypt;
    VESK::SecureMessage::Format format = VESK::SecureMessage::Binary;
    VESK::SecureMessage::SignMode signMode = VESK::SecureMessage::Message;
    VESK::SecureMessageKeyList recipients;
    VESK::SecureMessageKeyList signers;
    QByteArray detachedSignature;
    QIODevice *input = nullptr;
    qint64 inputSize = -1; // -1: unknown (a pipe), no progress bar
};

struct MessageOutcome
{
    bool success = false;
    VESK::SecureMessage::Error error = VESK::SecureMessage::ErrorUnknown;
    int declined = 0; // what our handler declined during this run (TerminalPasswordHandler::Declined)
    QByteArray output;
    QByteArray signature;
    VESK::SecureMessageSignatureList signers;
    QString diagnostics;
    QString problem; // set when the operation could not even start

    // Why it failed, in one line.
    QString failureText() const;
    // The signature verdicts: from the signers, or, when gpg failed over a bad signature or a
    // missing key, from what gpg reported.
    QList<Format::Verdict> verdicts() const;
};

// Runs the job to its end. The session must have its key store loaded (prompts and signer
// lookups go through it).
MessageOutcome runMessage(Session &session, const MessageJob &job);

// Opens FILE, or standard input for "" and "-", and tells its size when it has one.
bool openInput(const QString &fileName, QIODevice **device, qint64 *size, QString *error);
// Writes to OUT (replacing it only when everything was written), or standard output for "" / "-".
bool writeOutput(const QString &fileName, const QByteArray &data, QString *error);
// Reads a whole file, or standard input for "" and "-".
bool readAll(const QString &fileName, QByteArray *data, QString *error);

#endif
