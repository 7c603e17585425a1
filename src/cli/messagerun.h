// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_MESSAGERUN_H
#define VESK_PGP_MESSAGERUN_H

// One message operation (encrypt, decrypt, sign, verify) through VESK::Message's streaming forms,
// from the command's input to its output, with a progress bar for large inputs.

#include "format.h"

#include <vesk/contexts.h>
#include <vesk/keys.h>
#include <vesk/message.h>

#include <QByteArray>
#include <QString>

class InputFile;
class OutputFile;
class Session;

struct MessageJob
{
    VESK::MessageContext::Operation operation = VESK::MessageContext::Decrypt;
    VESK::SecureMessage::Format format = VESK::SecureMessage::Binary;
    VESK::SecureMessage::SignMode signMode = VESK::SecureMessage::Message;
    VESK::SecureMessageKeyList recipients;
    VESK::SecureMessageKeyList signers;
    bool symmetric = false; // Encrypt: with a passphrase too (or alone, without recipients)
    QByteArray detachedSignature;
    InputFile *input = nullptr;
    // Takes the result: as gpg makes it for encrypt and sign (a detached signature at the end),
    // once the outcome allows it for decrypt; nullptr drops it (verify shows no content, so none of
    // it is kept).
    OutputFile *output = nullptr;
    bool keepInMemory = false; // the result in MessageOutcome::output / signature instead (the demo)
};

struct MessageOutcome
{
    bool success = false;
    VESK::SecureMessage::Error error = VESK::SecureMessage::ErrorUnknown;
    int declined = 0;     // what our handler declined during this run (TerminalPasswordHandler::Declined)
    QString declinedKey;  // the key whose passphrase could not be asked for
    QByteArray output;    // with MessageJob::keepInMemory
    QByteArray signature; // of a detached signing
    VESK::MessageResult result; // the signers and what the run reported beyond its outcome
    QString diagnostics;        // shown with -v, never read for facts
    QString problem;            // set when the run could not start or was cut short (read or write error)
    bool interrupted = false;   // a stop signal ended the run
    // The input's first line of a clear-signed text has something before it on its line (spaces, a
    // byte order mark, a carriage return): gpg then takes the signature below the text for a
    // detached one.
    bool clearSignedHeaderOffItsLine = false;

    // Why it failed, in one line.
    QString failureText() const;
    // The signature verdicts, those of a failed run (a malformed message) included.
    QList<Format::Verdict> verdicts() const;
};

// Runs the job to its end, a read or write error, or a stop signal. Prompts describe the key
// and signers get their user id through the key store when the session has loaded it.
MessageOutcome runMessage(Session &session, const MessageJob &job);

#endif
