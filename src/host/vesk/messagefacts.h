// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_MESSAGEFACTS_H
#define VESK_MESSAGEFACTS_H

// What a provider learnt of one message operation beyond its outcome and verdicts: the facts of
// each signature, of a decryption, of the keys refused and of the signatures made. Plain values;
// algorithms and signature classes are OpenPGP's numbers (RFC 4880), fingerprints as the provider
// gave them (gpg: upper-case hex).

#include "keys.h"
#include "vesk_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace VESK {

// A notation of a signature: name and value as the signer wrote them (unescaped).
struct VESK_EXPORT MessageNotation
{
    QString name;
    QByteArray value; // text in UTF-8 when humanReadable; otherwise any bytes
    bool critical = false;
    bool humanReadable = false;
};

// One signature beyond its verdict, in the order of the signers.
struct VESK_EXPORT MessageSignatureFacts
{
    QString userId;             // as the provider named the signer (gpg's verdict line); may be empty
    QString fingerprint;        // of the signing key or subkey; empty when not known
    QString primaryFingerprint; // of its primary key; empty when the key is not in the keyring
    QDateTime expires;          // null when the signature does not expire (or is not known)
    int publicKeyAlgorithm = 0; // 0 when not known
    int hashAlgorithm = 0;
    int signatureClass = -1; // 0x00 binary document, 0x01 text document, ...; -1 when not known
    int checkError = 0;      // why it could not be checked (gpg: 9 no public key, 4 unknown algorithm)
    QList<MessageNotation> notations;
    QString policyUrl;
};

// A key the message was encrypted to.
struct VESK_EXPORT MessageRecipient
{
    QString keyId;
    int publicKeyAlgorithm = 0;
    // The provider reported that no secret key was used for it: absent, or (gpg) not tried once
    // another key had decrypted the message.
    bool noSecretKey = false;
};

// A recipient or signing key the provider refused for the operation.
struct VESK_EXPORT MessageInvalidKey
{
    enum Role { Recipient = 0, Signer = 1 };
    Role role = Recipient;
    int reason = 0;      // gpg's reason code (INV_RECP / INV_SGNR)
    QString specifier;   // the key as it was handed to gpg ("0x" + key id, a fingerprint)
    QString fingerprint; // the key gpg found for it; empty when it found none
    // The reason in words: "not found", "key expired", "key not trusted", ...
    QString reasonText() const;
};

// A signature the operation made.
struct VESK_EXPORT MessageCreatedSignature
{
    SecureMessage::SignMode mode = SecureMessage::Message;
    int publicKeyAlgorithm = 0;
    int hashAlgorithm = 0;
    int signatureClass = 0;
    QDateTime time;
    QString fingerprint; // of the key (or subkey) that signed
};

// The literal data of a decrypted or verified message.
struct VESK_EXPORT MessagePlaintext
{
    // 'b' binary, 't' text, 'u' UTF-8 text, 'm' MIME; 0 when the message gave none (a
    // clear-signed text, a detached signature).
    char format = 0;
    QString fileName; // as the sender set it; may be empty, and is never a path to trust
    QDateTime time;   // null when the message gives none
};

// What the provider's run reported about why it ended as it did, for a program that says so in
// its own words.
struct VESK_EXPORT MessageRunReport
{
    bool gpgNotStarted = false;          // the program could not be started at all
    bool noData = false;                 // the input holds no OpenPGP data
    bool detachedSignatureGiven = false; // a detached signature came without its signed data
    bool decryptionOkay = false;
    bool decryptionFailed = false;
    bool integrityFailed = false; // the encrypted message was changed (gpg: BADMDC)
    // gpg's error code (the low 16 bits of its first ERROR line, else of its first FAILURE line;
    // 0: none): 11 bad passphrase, 17 no secret key, 58 no data, ...
    unsigned gpgErrorCode = 0;
};

// Everything of the above for one operation.
struct VESK_EXPORT MessageFacts
{
    QList<MessageSignatureFacts> signatures; // one per signer, in the same order
    bool encrypted = false;                  // the message was encrypted, not only signed
    QList<MessageRecipient> recipients;
    QString decryptionKeyFingerprint; // the subkey that decrypted; empty when not known
    QString decryptionPrimaryFingerprint;
    MessagePlaintext plaintext;
    int cipherAlgorithm = 0; // 9 AES-256, ...; 0 when not known
    int mdcMethod = 0;
    int aeadAlgorithm = 0;
    QList<MessageInvalidKey> invalidKeys;
    QList<MessageCreatedSignature> createdSignatures;
    MessageRunReport report;
};

} // namespace VESK

#endif
