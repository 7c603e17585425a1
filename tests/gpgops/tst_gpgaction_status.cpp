// SPDX-License-Identifier: LGPL-2.1-or-later
// gpg's status lines as the fake gpg writes them: what each keyword does to the outcome, the
// prompts and the bytes that answer them on the command channel, and the outcome report.

#include "gpgaction.h"
#include "gpgop.h"
#include "gpgoptest.h"
#include "testsupport.h"

#include <vesk/securearray.h>

#include <QtTest>

using namespace gpgVESKPlugin;

namespace {

// Builds a script for the fake gpg: one "status" line per entry, in the order given, then the exit
// line, which has to come last so that the status lines are written before the process ends.
// {"NODATA 1"} with exit code 2 gives "status NODATA 1\nexit 2\n". An entry must not hold a line
// feed, since that would begin a new script line.
QByteArray scriptOf(const QStringList &statusLines, int exitCode)
{
    QByteArray s;
    for (const QString &line : statusLines)
        s += "status " + line.toUtf8() + '\n';
    s += "exit " + QByteArray::number(exitCode) + '\n';
    return s;
}

// Starts the operation named by type with fixed arguments, so that a table row needs no more than
// the type number. The signer and recipient names carry no meaning for the fake, whose answers
// come from its script alone. Key management and listing types are not handled here; tests that
// need those call the op directly or go through GpgOpTest::startType.
void startOp(GpgOp &op, int type)
{
    const QString key = QStringLiteral("SIGNER");
    const QStringList to{QStringLiteral("RCPT")};
    switch (type) {
    case GpgOp::Encrypt:
        op.doEncrypt(to);
        break;
    case GpgOp::Decrypt:
        op.doDecrypt();
        break;
    case GpgOp::Sign:
        op.doSign(key);
        break;
    case GpgOp::SignEncrypt:
        op.doSignEncrypt(key, to);
        break;
    case GpgOp::ClearSign:
        op.doClearSign(key);
        break;
    case GpgOp::DetachedSign:
        op.doDetachedSign(key);
        break;
    case GpgOp::Verify:
        op.doVerify();
        break;
    case GpgOp::DetachedVerify:
        op.doDetachedVerify("sig");
        break;
    // QFAIL records the failure and returns from this helper, not from the test that called it, so
    // endWrite() below is skipped and the caller goes on to its own wait for finished.
    default:
        QFAIL("not a status mode operation");
    }
    // Closes the input for all the types above, since nothing else is written by the tests that
    // use this helper. The operations take their message as a stream, and without the end of it a
    // gpg that reads its input would go on waiting.
    op.endWrite();
}

// The parameter is an initializer_list so that a row can pass a braced list of plain literals. The
// text is read as UTF-8, the same encoding scriptOf() writes, so a line goes through both
// unchanged.
QStringList linesOf(std::initializer_list<const char *> l)
{
    QStringList r;
    for (const char *s : l)
        r << QString::fromUtf8(s);
    return r;
}

// The facts of a result beyond the verdicts, one "name=value" per fact that is set, in a fixed
// order, so that a table row names exactly what a run's status lines gave.
QString factsOf(const GpgOp::Result &r)
{
    QStringList out;
    const auto time = [](const QDateTime &t) { return QString::number(t.toSecsSinceEpoch()); };
    // A signature is one fact whose parts are joined by spaces, while facts are joined by "|".
    // Parts that gpg did not give are left out instead of printed empty, so a row that expects
    // "sig K algo=1/8 class=1 rc=9" also proves that no fingerprint, user id or expiry was set.
    for (const GpgOp::Signature &s : r.signatures) {
        QStringList f;
        f << QStringLiteral("sig ") + s.signerId;
        if (!s.userId.isEmpty())
            f << QStringLiteral("uid=") + s.userId;
        if (!s.fingerprint.isEmpty())
            f << QStringLiteral("fpr=") + s.fingerprint;
        if (!s.primaryFingerprint.isEmpty())
            f << QStringLiteral("primary=") + s.primaryFingerprint;
        if (s.expires.isValid())
            f << QStringLiteral("expires=") + time(s.expires);
        // Both numbers are printed as soon as one of them is set, so a half-filled pair shows up
        // as "algo=22/0" and not as a missing fact.
        if (s.publicKeyAlgorithm || s.hashAlgorithm)
            f << QStringLiteral("algo=%1/%2").arg(s.publicKeyAlgorithm).arg(s.hashAlgorithm);
        // Class 0 is a real value (a signature over binary data) and must be printed, so "not
        // given" is a negative number here, unlike the algorithms, where 0 means not given.
        if (s.signatureClass >= 0)
            f << QStringLiteral("class=%1").arg(s.signatureClass);
        if (s.checkError)
            f << QStringLiteral("rc=%1").arg(s.checkError);
        // All four values go into one arg() call on purpose. That call replaces the markers in a
        // single pass, so a value that itself holds "%1" stays as it is. The first row of
        // facts_data has such a value, "v%1"; with chained arg() calls the next argument would be
        // put into it.
        for (const GpgOp::Notation &n : s.notations)
            f << QStringLiteral("notation=%1:%2:%3%4")
                     .arg(n.name, QString::fromUtf8(n.value), QLatin1String(n.critical ? "c" : ""),
                          QLatin1String(n.humanReadable ? "h" : ""));
        if (!s.policyUrl.isEmpty())
            f << QStringLiteral("policy=") + s.policyUrl;
        out << f.join(QLatin1Char(' '));
    }
    if (r.encrypted)
        out << QStringLiteral("encrypted");
    for (const GpgOp::Recipient &rc : r.recipients)
        out << QStringLiteral("to %1 algo=%2%3")
                   .arg(rc.keyId)
                   .arg(rc.publicKeyAlgorithm)
                   .arg(QLatin1String(rc.noSecretKey ? " nosecret" : ""));
    if (!r.decryptionKeyFingerprint.isEmpty())
        out << QStringLiteral("key %1 %2").arg(r.decryptionKeyFingerprint, r.decryptionPrimaryFingerprint);
    // The format is the character itself, which gpg writes as a hexadecimal code: 62 is "b" and 74
    // is "t". A time of 0 in the status line must come out as no valid time, printed "-". The file
    // name is put in last, so a percent sign in it is not taken for a marker, and the quotes make
    // an empty name visible.
    if (r.plaintextFormat)
        out << QStringLiteral("plaintext %1 %2 '%3'")
                   .arg(QLatin1Char(r.plaintextFormat))
                   .arg(r.plaintextTime.isValid() ? time(r.plaintextTime) : QStringLiteral("-"))
                   .arg(r.plaintextFileName);
    // One fact for the three numbers of DECRYPTION_INFO, but not in gpg's order: the line
    // "DECRYPTION_INFO 2 9 0" has the MDC method first and gives "cipher=9 mdc=2 aead=0".
    if (r.cipherAlgorithm || r.mdcMethod || r.aeadAlgorithm)
        out << QStringLiteral("cipher=%1 mdc=%2 aead=%3")
                   .arg(r.cipherAlgorithm)
                   .arg(r.mdcMethod)
                   .arg(r.aeadAlgorithm);
    // Refused signers and refused recipients share one list and are told apart by the signer flag.
    // "-" stands for a key that gpg did not find, so that a lost fingerprint cannot pass unseen at
    // the end of the fact.
    for (const GpgOp::InvalidKey &k : r.invalidKeys)
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(QLatin1String(k.signer ? "invsgnr" : "invrecp"))
                   .arg(k.reason)
                   .arg(k.specifier, k.fingerprint.isEmpty() ? QStringLiteral("-") : k.fingerprint);
    for (const GpgOp::CreatedSignature &c : r.createdSignatures)
        out << QStringLiteral("created %1 %2/%3 class=%4 %5 %6")
                   .arg(QLatin1Char(c.type))
                   .arg(c.publicKeyAlgorithm)
                   .arg(c.hashAlgorithm)
                   .arg(c.signatureClass)
                   .arg(time(c.time), c.fingerprint);
    // The yes/no facts about the whole run and gpg's error code are gathered into a single fact,
    // joined by spaces, such as "failed badmdc". When none of them is set the fact is left out, so
    // a good signature check ends with its signature and has no empty tail.
    QStringList report;
    if (r.decryptionOkay)
        report << QStringLiteral("okay");
    if (r.decryptionFailed)
        report << QStringLiteral("failed");
    if (r.integrityFailed)
        report << QStringLiteral("badmdc");
    if (r.noData)
        report << QStringLiteral("nodata");
    if (r.detachedSignatureGiven)
        report << QStringLiteral("detached");
    if (r.gpgErrorCode)
        report << QStringLiteral("code=%1").arg(r.gpgErrorCode);
    if (!report.isEmpty())
        out << report.join(QLatin1Char(' '));
    return out.join(QLatin1Char('|'));
}

} // namespace

// Qt Test runs the private slots one by one and calls a slot with a "_data" name first to fill the
// table of its partner. Most tests go the same way: write a script, point a GpgOp at the fake
// program, start an operation, wait for finished and compare what the op reports. promptQueued()
// and lineWithoutProcess() instead feed status lines to a GpgAction by hand, because they check
// when things happen. The tests share no members, so their order does not matter.
class TestGpgActionStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The first three columns are what goes in: the operation, gpg's status lines and its exit
    // code. The others are what must come out. verifyResult is compared only in rows with
    // wasSigned set, so the 0 in the remaining rows is a filler and not an expected verdict.
    // Values are streamed by position, and a value of the wrong type or a missing one is caught
    // only when the test runs.
    void outcome_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("wasSigned");
        QTest::addColumn<int>("verifyResult");
        QTest::addColumn<QString>("signerId");
        QTest::addColumn<qint64>("timestamp"); // -1: null
        QTest::addColumn<QString>("noSecretKeyId");
        QTest::addColumn<QString>("report");

        // ErrorUnknown has two uses in the table: it is the code of a failure that nothing
        // explains, and also what errorCode() gives after a success. A row must therefore be read
        // together with its success column.
        const int E = GpgOp::ErrorUnknown;
        const QString none;
        // The report is the end of the diagnostic text. Success or the error name stands in its
        // first line, and a run with a signature adds a second line with the verdict, so rows
        // build the longer report by appending to ok or fail().
        const QString ok = QStringLiteral("GpgAction success\n");
        const auto fail = [](const char *name) {
            return QStringLiteral("GpgAction error: %1\n").arg(QLatin1String(name));
        };
        // A short name for the function, not a copy of any data. The call still has the
        // initializer_list parameter, so L({...}) takes a braced list as linesOf does.
        const auto L = linesOf;

        // The base case: the keywords of an ordinary encryption are no error, and exit 0 is a
        // success.
        QTest::newRow("plain success") << int(GpgOp::Encrypt) << L({"BEGIN_ENCRYPTION 2 9", "END_ENCRYPTION"})
                                       << 0 << true << E << false << 0 << none << qint64(-1) << none << ok;
        // Without any status line the exit code alone decides, and the failure stays ErrorUnknown
        // because nothing names a reason.
        QTest::newRow("nonzero exit, no keyword")
            << int(GpgOp::Encrypt) << QStringList() << 2 << false << E << false << 0 << none << qint64(-1)
            << none << fail("ErrorUnknown");
        // NODATA sets ErrorFormat. The FAILURE line that follows must not replace it, although
        // elsewhere a FAILURE line can name an error of its own.
        QTest::newRow("NODATA") << int(GpgOp::Decrypt)
                                << L({"NODATA 1", "NODATA 2", "FAILURE decrypt 4294967295"}) << 2 << false
                                << int(GpgOp::ErrorFormat) << false << 0 << none << qint64(-1) << none
                                << fail("ErrorFormat");
        // ErrorMalformed is for input that is OpenPGP but does not hold together, as against
        // ErrorFormat, which the rows use for NODATA.
        const int M = GpgOp::ErrorMalformed;
        QTest::newRow("UNEXPECTED") << int(GpgOp::Verify) << L({"UNEXPECTED 0"}) << 2 << false << M << false
                                    << 0 << none << qint64(-1) << none << fail("ErrorMalformed");
        // A key block after a clear-signed text (gpg 2.2.40): the good signature is kept beside the
        // failure.
        QTest::newRow("clear-signed text, then a key block")
            << int(GpgOp::Verify)
            << L({"UNEXPECTED 0", "NEWSIG", "GOODSIG B x", "VALIDSIG F 2026-12-31 1798741827",
                  "TRUST_ULTIMATE 0 pgp", "FAILURE verify 38"})
            << 2 << false << M << true << int(GpgOp::VerifyGood) << QStringLiteral("B") << qint64(1798741827)
            << none << (fail("ErrorMalformed") + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // Two plaintexts, one signature (gpg 2.2.40 writes the first plaintext and stops).
        QTest::newRow("one plaintext after another")
            << int(GpgOp::Decrypt)
            << L({"PLAINTEXT 62 1798741816 a.txt", "PLAINTEXT_LENGTH 0",
                  "ERROR proc_pkt.plaintext 89_BAD_DATA"})
            << 2 << false << M << false << 0 << none << qint64(-1) << none << fail("ErrorMalformed");
        // A symmetric message in a read-only home, where gpg cannot start its agent (gpg 2.2.40): the
        // message is sound, the agent is missing.
        QTest::newRow("no agent for the passphrase")
            << int(GpgOp::Decrypt)
            << L({"NEED_PASSPHRASE_SYM 9 3 2", "INQUIRE_MAXLEN 100", "ERROR get_passphrase 77",
                  "CANCELED_BY_USER", "BEGIN_DECRYPTION", "DECRYPTION_FAILED", "END_DECRYPTION"})
            << 2 << false << E << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // gpg 2.4.7 then still calls it a bad passphrase, though none was asked for.
        QTest::newRow("no agent for the passphrase, gpg 2.4")
            << int(GpgOp::Decrypt)
            << L({"NEED_PASSPHRASE_SYM 9 3 10", "INQUIRE_MAXLEN 100", "ERROR get_passphrase 77",
                  "CANCELED_BY_USER", "BEGIN_DECRYPTION",
                  "ERROR symkey_decrypt.maybe_error 11_BAD_PASSPHRASE", "DECRYPTION_FAILED", "END_DECRYPTION",
                  "FAILURE gpg-exit 33554433"})
            << 2 << false << E << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // The same signature lines with exit 0 would be a success, so this row shows that a
        // FAILURE line alone is enough to fail the run. The verdict is still kept: wasSigned, the
        // signer and the time are those of the good signature, next to ErrorMalformed. A caller
        // must look at success() before it trusts the verdict.
        QTest::newRow("a FAILURE that follows a good signature")
            << int(GpgOp::DetachedVerify)
            << L({"NEWSIG", "GOODSIG B x", "VALIDSIG F 2026-12-31 1798741827", "TRUST_ULTIMATE 0 pgp",
                  "FAILURE verify 38"})
            << 0 << false << M << true << int(GpgOp::VerifyGood) << QStringLiteral("B") << qint64(1798741827)
            << none << (fail("ErrorMalformed") + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // gpg 2.4.7 after a signature by a key we lack.
        QTest::newRow("FAILURE gpg-exit is no word on the message")
            << int(GpgOp::Verify)
            << L({"NEWSIG", "ERRSIG K 22 8 00 1798741845 9 F", "NO_PUBKEY K", "FAILURE gpg-exit 33554433"})
            << 2 << true << E << true << int(GpgOp::VerifyNoKey) << QStringLiteral("K") << qint64(1798741845)
            << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        QTest::newRow("NODATA stays first, before FAILURE")
            << int(GpgOp::Decrypt) << L({"NODATA 1", "NODATA 2", "FAILURE decrypt 4294967295"}) << 2 << false
            << int(GpgOp::ErrorFormat) << false << 0 << none << qint64(-1) << none << fail("ErrorFormat");
        // Symmetric decryption names the code with gpg's name for it.
        // The card daemon missing (gpg 2.2.40, a key on a card).
        QTest::newRow("card not reachable") << int(GpgOp::Decrypt)
                                            << L({"ENC_TO AAAA 1 0", "ERROR pkdecrypt_failed 67108983",
                                                  "BEGIN_DECRYPTION", "DECRYPTION_FAILED"})
                                            << 2 << false << int(GpgOp::ErrorCard) << false << 0 << none
                                            << qint64(-1) << none << fail("ErrorCard");
        // An error of one key's decryption is dropped once DECRYPTION_OKAY arrives. The ERROR line
        // is the one that gives ErrorCard in the row above; here another key opened the message,
        // so the run succeeds.
        QTest::newRow("card not reachable, another key decrypts")
            << int(GpgOp::Decrypt)
            << L({"ERROR pkdecrypt_failed 67108983", "BEGIN_DECRYPTION", "DECRYPTION_OKAY", "GOODMDC"}) << 0
            << true << E << false << 0 << none << qint64(-1) << none << ok;
        // The code can come as a number with a name behind it, "11_BAD_PASSPHRASE", and must be
        // read like the bare number. The DECRYPTION_FAILED that follows does not cover the more
        // exact reason. Compare the rows without an agent, where the same ERROR line comes after
        // the prompt has already failed and does not count.
        QTest::newRow("wrong passphrase, symmetric")
            << int(GpgOp::Decrypt)
            << L({"NEED_PASSPHRASE_SYM 9 3 2", "BEGIN_DECRYPTION", "DECRYPTION_INFO 2 9 0",
                  "ERROR symkey_decrypt.maybe_error 11_BAD_PASSPHRASE", "DECRYPTION_FAILED",
                  "END_DECRYPTION"})
            << 2 << false << int(GpgOp::ErrorPassphrase) << false << 0 << none << qint64(-1) << none
            << fail("ErrorPassphrase");
        // Two reasons compete: the missing key is named first, but the wrong passphrase is the one
        // reported, since the user can do something about it by trying again. The key id of
        // NO_SECKEY is still kept for the caller.
        QTest::newRow("wrong passphrase, symmetric and a key we lack")
            << int(GpgOp::Decrypt)
            << L({"ENC_TO D4A2247DD1F6CD41 1 0", "NEED_PASSPHRASE_SYM 9 3 2", "NO_SECKEY D4A2247DD1F6CD41",
                  "BEGIN_DECRYPTION", "ERROR symkey_decrypt.maybe_error 11_BAD_PASSPHRASE",
                  "DECRYPTION_FAILED"})
            << 2 << false << int(GpgOp::ErrorPassphrase) << false << 0 << none << qint64(-1)
            << QStringLiteral("D4A2247DD1F6CD41") << fail("ErrorPassphrase");
        // An exit code of 0 does not wipe out an error that a status line has named.
        QTest::newRow("error keyword beats exit 0")
            << int(GpgOp::Decrypt) << L({"NODATA 1"}) << 0 << false << int(GpgOp::ErrorFormat) << false << 0
            << none << qint64(-1) << none << fail("ErrorFormat");
        // KEYEXPIRED would give an error by itself in an encryption, as the next row shows. Here
        // NODATA came before it and keeps its place.
        QTest::newRow("first error wins")
            << int(GpgOp::Encrypt) << L({"NODATA 1", "KEYEXPIRED 1577923200"}) << 2 << false
            << int(GpgOp::ErrorFormat) << false << 0 << none << qint64(-1) << none << fail("ErrorFormat");
        // What KEYEXPIRED means depends on the operation, because the line does not say whose key
        // it is. An encryption has only recipients, so it is a recipient's key; in the signing
        // rows below it is the signer's.
        QTest::newRow("KEYEXPIRED, encrypt") << int(GpgOp::Encrypt) << L({"KEYEXPIRED 1577923200"}) << 2
                                             << false << int(GpgOp::ErrorEncryptExpired) << false << 0 << none
                                             << qint64(-1) << none << fail("ErrorEncryptExpired");
        QTest::newRow("KEYEXPIRED, sign") << int(GpgOp::Sign) << L({"KEYEXPIRED 1577923200"}) << 2 << false
                                          << int(GpgOp::ErrorSignerExpired) << false << 0 << none
                                          << qint64(-1) << none << fail("ErrorSignerExpired");
        // Clear-signing must be treated like plain signing, although it is another type: the
        // expired key can only be the signer's.
        QTest::newRow("KEYEXPIRED, clearsign")
            << int(GpgOp::ClearSign) << L({"KEYEXPIRED 1"}) << 2 << false << int(GpgOp::ErrorSignerExpired)
            << false << 0 << none << qint64(-1) << none << fail("ErrorSignerExpired");
        // An operation that signs and encrypts has both kinds of key, so the place of the line
        // decides. Before a passphrase has been accepted the expired key is taken for the
        // signer's.
        QTest::newRow("KEYEXPIRED, sign+encrypt, before passphrase")
            << int(GpgOp::SignEncrypt) << L({"KEYEXPIRED 1"}) << 2 << false << int(GpgOp::ErrorSignerExpired)
            << false << 0 << none << qint64(-1) << none << fail("ErrorSignerExpired");
        // GOOD_PASSPHRASE means that the signer's key was usable, so an expired key named after it
        // belongs to a recipient. The two rows differ in that one line and must give different
        // errors.
        QTest::newRow("KEYEXPIRED, sign+encrypt, after passphrase")
            << int(GpgOp::SignEncrypt) << L({"GOOD_PASSPHRASE", "KEYEXPIRED 1"}) << 2 << false
            << int(GpgOp::ErrorEncryptExpired) << false << 0 << none << qint64(-1) << none
            << fail("ErrorEncryptExpired");
        // gpg 2.2 checks the recipients first and names the expired one in INV_RECP.
        QTest::newRow("KEYEXPIRED, sign+encrypt, then INV_RECP")
            << int(GpgOp::SignEncrypt)
            << L({"KEY_CONSIDERED B70C9E88FF920D613FDDE3A6D29995F4733892B2 2", "KEYEXPIRED 1577923200",
                  "KEY_CONSIDERED 52681BCC86C7049C33C517C7CE28E7BC511A2BF7 3",
                  "INV_RECP 0 0xCE28E7BC511A2BF7", "FAILURE sign-encrypt 53"})
            << 2 << false << int(GpgOp::ErrorEncryptExpired) << false << 0 << none << qint64(-1) << none
            << fail("ErrorEncryptExpired");
        // INV_SGNR 9 does not say by itself that the key expired. The KEY_CONSIDERED line before
        // it, with flags 3 and a fingerprint that ends in the refused key id, makes the
        // difference: with it the error is ErrorSignerExpired, and without it, two rows further
        // down, ErrorUnknown.
        QTest::newRow("expired signer refused")
            << int(GpgOp::Sign)
            << L({"KEY_CONSIDERED D1EDEC3B263FC6BCDB8FFC5A2B2BE8A06E878C14 3",
                  "INV_SGNR 9 0x2B2BE8A06E878C14", "FAILURE sign 54"})
            << 2 << false << int(GpgOp::ErrorSignerExpired) << false << 0 << none << qint64(-1) << none
            << fail("ErrorSignerExpired");
        // The refusal names the signer outright, so no guess from the passphrase is needed here
        // and the result is the same as for a plain signature.
        QTest::newRow("expired signer refused, sign+encrypt")
            << int(GpgOp::SignEncrypt)
            << L({"KEY_CONSIDERED D1EDEC3B263FC6BCDB8FFC5A2B2BE8A06E878C14 3",
                  "INV_SGNR 9 0x2B2BE8A06E878C14", "FAILURE sign-encrypt 54"})
            << 2 << false << int(GpgOp::ErrorSignerExpired) << false << 0 << none << qint64(-1) << none
            << fail("ErrorSignerExpired");
        // No KEY_CONSIDERED line means that gpg found no such key, so nothing may be said about
        // expiry and the error stays general.
        QTest::newRow("unknown signer refused")
            << int(GpgOp::Sign) << L({"INV_SGNR 9 0x1122334455667788", "FAILURE sign 17"}) << 2 << false << E
            << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // The flags count, not just the presence of the line: KEY_CONSIDERED with 2 must not turn
        // the refusal into an expired signer, while 3 in the rows above does.
        QTest::newRow("signer refused after a usable key")
            << int(GpgOp::Sign)
            << L({"KEY_CONSIDERED B70C9E88FF920D613FDDE3A6D29995F4733892B2 2", "INV_SGNR 9 0x11"}) << 2
            << false << E << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // Reason 10 is the one INV_RECP reason with its own error here, ErrorEncryptUntrusted. The
        // FAILURE line that comes after it must not change that.
        QTest::newRow("INV_RECP 10") << int(GpgOp::Encrypt)
                                     << L({"INV_RECP 10 0x1CB41D6B2F8975DC", "FAILURE encrypt 53"}) << 2
                                     << false << int(GpgOp::ErrorEncryptUntrusted) << false << 0 << none
                                     << qint64(-1) << none << fail("ErrorEncryptUntrusted");
        // Other reasons all end as ErrorEncryptInvalid. This row and the next give reasons 1 and
        // 0, the second of them in a run that also signs. With an expired key named before it,
        // reason 0 gives ErrorEncryptExpired instead, as the row with both lines shows.
        QTest::newRow("INV_RECP 1") << int(GpgOp::Encrypt) << L({"INV_RECP 1 0x1122334455667788"}) << 2
                                    << false << int(GpgOp::ErrorEncryptInvalid) << false << 0 << none
                                    << qint64(-1) << none << fail("ErrorEncryptInvalid");
        QTest::newRow("INV_RECP 0") << int(GpgOp::SignEncrypt) << L({"INV_RECP 0 0x9514501AD046F0BC"}) << 2
                                    << false << int(GpgOp::ErrorEncryptInvalid) << false << 0 << none
                                    << qint64(-1) << none << fail("ErrorEncryptInvalid");
        // The reason has to be a whole number. "x10" must not be read as 10, which would report an
        // untrusted key; it falls back to the general ErrorEncryptInvalid.
        QTest::newRow("INV_RECP not a number") << int(GpgOp::Encrypt) << L({"INV_RECP x10 0x11"}) << 2
                                               << false << int(GpgOp::ErrorEncryptInvalid) << false << 0
                                               << none << qint64(-1) << none << fail("ErrorEncryptInvalid");
        // With several refused recipients the error is that of the first. Reason 10 of the second
        // one would give ErrorEncryptUntrusted if the later line won.
        QTest::newRow("INV_RECP, first reason wins")
            << int(GpgOp::Encrypt) << L({"INV_RECP 1 0x11", "INV_RECP 10 0x22"}) << 2 << false
            << int(GpgOp::ErrorEncryptInvalid) << false << 0 << none << qint64(-1) << none
            << fail("ErrorEncryptInvalid");
        // The expected key id is the one named by NO_SECKEY. DECRYPTION_FAILED comes after it and
        // leaves the more exact error standing.
        QTest::newRow("NO_SECKEY") << int(GpgOp::Decrypt)
                                   << L({"ENC_TO CD5A489D3C6B979A 1 0", "NO_SECKEY CD5A489D3C6B979A",
                                         "DECRYPTION_FAILED"})
                                   << 2 << false << int(GpgOp::ErrorDecryptNoKey) << false << 0 << none
                                   << qint64(-1) << QStringLiteral("CD5A489D3C6B979A")
                                   << fail("ErrorDecryptNoKey");
        // A message to several keys gives a NO_SECKEY for those not present, even when one that is
        // present opens it. DECRYPTION_OKAY therefore takes the error back but not the key id, and
        // of two such ids the last one is kept: F50504489C51A268, not AAAA.
        QTest::newRow("NO_SECKEY withdrawn by DECRYPTION_OKAY")
            << int(GpgOp::Decrypt)
            << L({"NO_SECKEY AAAA", "NO_SECKEY F50504489C51A268", "DECRYPTION_OKAY", "GOODMDC"}) << 0 << true
            << E << false << 0 << none << qint64(-1) << QStringLiteral("F50504489C51A268") << ok;
        // The withdrawal is for errors about one of several keys. NODATA is about the input
        // itself, so it stays an error in spite of DECRYPTION_OKAY and exit 0.
        QTest::newRow("DECRYPTION_OKAY does not withdraw other errors")
            << int(GpgOp::Decrypt) << L({"NODATA 1", "DECRYPTION_OKAY"}) << 0 << false
            << int(GpgOp::ErrorFormat) << false << 0 << none << qint64(-1) << none << fail("ErrorFormat");
        // gpg decrypted but exits 2 (its log says "problem reading source"): the data is not whole.
        QTest::newRow("decrypted, exit 2 and nothing to explain it")
            << int(GpgOp::Decrypt) << L({"DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"}) << 2 << false << E
            << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // The same exit code as in the row above, but here it has an explanation: gpg also exits
        // with 2 for a signature whose key it lacks. The decryption counts as done and the verdict
        // carries the rest. The two rows together fix the rule that a non-zero exit is forgiven
        // only when a signature accounts for it.
        QTest::newRow("decrypted, exit 2 for a signature it could not check")
            << int(GpgOp::Decrypt)
            << L({"PLAINTEXT 62 1797802986", "NEWSIG", "ERRSIG K 1 10 00 1797802986 9 F", "NO_PUBKEY K",
                  "DECRYPTION_OKAY", "GOODMDC"})
            << 2 << true << E << true << int(GpgOp::VerifyNoKey) << QStringLiteral("K") << qint64(1797802986)
            << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        // The unchecked signature would explain exit 2, but the ERROR line says that the data is
        // damaged, and that must win. Otherwise cut-off plaintext would be handed out as complete.
        QTest::newRow("ERROR line fails a decryption")
            << int(GpgOp::Decrypt)
            << L({"ERROR proc_pkt.plaintext 89_BAD_DATA", "NEWSIG", "ERRSIG K 1 10 00 1797802986 9 F",
                  "DECRYPTION_OKAY", "GOODMDC"})
            << 2 << false << M << true << int(GpgOp::VerifyNoKey) << QStringLiteral("K") << qint64(1797802986)
            << none << (fail("ErrorMalformed") + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        // The same ERROR line with exit 0 and no signature: neither the exit code nor
        // DECRYPTION_OKAY clears it, unlike the pkdecrypt_failed errors, which DECRYPTION_OKAY
        // does take back.
        QTest::newRow("ERROR line fails a decryption, exit 0")
            << int(GpgOp::Decrypt) << L({"ERROR proc_pkt.plaintext 89_BAD_DATA", "DECRYPTION_OKAY"}) << 0
            << false << M << false << 0 << none << qint64(-1) << none << fail("ErrorMalformed");
        // The script writes no output at all while PLAINTEXT_LENGTH announces 56000 bytes, so the
        // count of bytes received falls short. This has to fail even though gpg says okay and
        // exits with 0.
        QTest::newRow("fewer plaintext bytes than announced")
            << int(GpgOp::Decrypt) << L({"PLAINTEXT 62 0", "PLAINTEXT_LENGTH 56000", "DECRYPTION_OKAY"}) << 0
            << false << E << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // The counterpart to the row above: 0 bytes announced and 0 received is a complete
        // message. An announced length of 0 must be told apart from no announcement.
        QTest::newRow("announced empty plaintext")
            << int(GpgOp::Decrypt) << L({"PLAINTEXT 62 0", "PLAINTEXT_LENGTH 0", "DECRYPTION_OKAY"}) << 0
            << true << E << false << 0 << none << qint64(-1) << none << ok;
        // To two keys: the first one's passphrase was wrong, the second decrypted.
        QTest::newRow("wrong passphrase for one key, another decrypts")
            << int(GpgOp::Decrypt)
            << L({"ENC_TO 670B2FF7B89D81B9 1 0", "GET_HIDDEN passphrase.enter", "GOT_IT",
                  "ENC_TO 9F193E96A55FAB63 18 0", "ERROR pkdecrypt_failed 67108875", "BEGIN_DECRYPTION",
                  "DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION"})
            << 0 << true << E << false << 0 << none << qint64(-1) << none << ok;
        // While a signature is being checked, KEYEXPIRED speaks of the signer's key and is no
        // error of the decryption. An expired key does not make the signature bad either:
        // EXPKEYSIG gives VerifyGood, and the expiry is reported apart, as the key's validity (see
        // signatures_data).
        QTest::newRow("KEYEXPIRED of a signer, decrypt")
            << int(GpgOp::Decrypt)
            << L({"NEWSIG", "KEYEXPIRED 1735776000", "EXPKEYSIG AE56 Gail",
                  "VALIDSIG E0AB 2025-01-01 1735693200", "KEYEXPIRED 1735776000", "DECRYPTION_OKAY"})
            << 0 << true << E << true << int(GpgOp::VerifyGood) << QStringLiteral("AE56")
            << qint64(1735693200) << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // There is no VALIDSIG in this row, so the signature has no time and the timestamp must be
        // null. The time in KEYEXPIRED must not be mistaken for it.
        QTest::newRow("KEYEXPIRED of a signer, verify")
            << int(GpgOp::Verify) << L({"NEWSIG", "KEYEXPIRED 1735776000", "EXPKEYSIG AE56 Gail"}) << 0
            << true << E << true << int(GpgOp::VerifyGood) << QStringLiteral("AE56") << qint64(-1) << none
            << (ok + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // With several signatures the single verdict is that of the worst, together with its
        // signer. The later good one must not cover the bad one. BADSIG carries no time, so the
        // timestamp is null instead of the good signature's 1735693200. Exit 1 is no failure of
        // the run: gpg did its work, and the answer is that the signature is bad.
        QTest::newRow("BAD then good signature, exit 1")
            << int(GpgOp::DetachedVerify)
            << L({"NEWSIG", "BADSIG B1 Bob", "NEWSIG", "GOODSIG B2 Bob", "VALIDSIG F 2025-01-01 1735693200",
                  "TRUST_ULTIMATE 0 pgp"})
            << 1 << true << E << true << int(GpgOp::VerifyBad) << QStringLiteral("B1") << qint64(-1) << none
            << (ok + QStringLiteral("wasSigned: verifyResult: VerifyBad\n"));
        // The other order, good and then bad, inside a decryption. The time already taken from the
        // good signature has to go when the bad one takes its place, or B would be shown with a
        // time that belongs to G.
        QTest::newRow("bad signature in a decryption, exit 1")
            << int(GpgOp::Decrypt)
            << L({"NEWSIG", "GOODSIG G x", "VALIDSIG F 2025-01-01 1735693200", "NEWSIG", "BADSIG B x",
                  "DECRYPTION_OKAY"})
            << 1 << true << E << true << int(GpgOp::VerifyBad) << QStringLiteral("B") << qint64(-1) << none
            << (ok + QStringLiteral("wasSigned: verifyResult: VerifyBad\n"));
        // gpg may stop after the signature, half-way through the output (another implementation
        // did, in sign and encrypt).
        QTest::newRow("signature created, then exit 2")
            << int(GpgOp::DetachedSign) << L({"SIG_CREATED D 1 10 00 1797802986 0C50"}) << 2 << false << E
            << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
        // A good signature gives gpg no reason to exit with 2, so something else went wrong and
        // the run fails. The verdict is still reported beside the failure.
        QTest::newRow("good signature, then exit 2")
            << int(GpgOp::Verify) << L({"NEWSIG", "GOODSIG G x", "VALIDSIG F 2025-01-01 1735693200"}) << 2
            << false << E << true << int(GpgOp::VerifyGood) << QStringLiteral("G") << qint64(1735693200)
            << none << (fail("ErrorUnknown") + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // A signature that gpg could not check comes before a good one: the run is as good as the
        // worse of the two.
        QTest::newRow("unchecked, then good signature")
            << int(GpgOp::Verify)
            << L({"NEWSIG", "ERRSIG K 1 10 00 1797802986 9 F", "NO_PUBKEY K", "NEWSIG", "GOODSIG G x",
                  "VALIDSIG F 2025-01-01 1735693200", "TRUST_ULTIMATE 0 pgp"})
            << 2 << true << E << true << int(GpgOp::VerifyNoKey) << QStringLiteral("K") << qint64(1797802986)
            << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        // A line that tells of success for another kind of operation has no weight here:
        // SIG_CREATED in a decryption does not turn exit 2 into a success.
        QTest::newRow("SIG_CREATED does not save a decryption")
            << int(GpgOp::Decrypt) << L({"SIG_CREATED S"}) << 2 << false << E << false << 0 << none
            << qint64(-1) << none << fail("ErrorUnknown");
        // A full VALIDSIG as gpg writes it. The time is the third field, 1797802986, after the
        // fingerprint and the date. The signer id comes from GOODSIG, so it is the 16-digit key id
        // and not the fingerprint.
        QTest::newRow("good signature")
            << int(GpgOp::Verify)
            << L({"NEWSIG", "GOODSIG 78EA5CEEEFDD1684 Alice RSA <alice@example.org>",
                  "VALIDSIG 0C5030760C8898C73D02D41F78EA5CEEEFDD1684 2026-12-20 1797802986 0 4 0 1 10 01 "
                  "0C50",
                  "TRUST_ULTIMATE 0 pgp"})
            << 0 << true << E << true << int(GpgOp::VerifyGood) << QStringLiteral("78EA5CEEEFDD1684")
            << qint64(1797802986) << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        // One bad signature with gpg's exit code 1: the operation succeeds and the verdict is bad.
        // A caller that looks at success() alone would take this for a good signature.
        QTest::newRow("bad signature, exit 1")
            << int(GpgOp::Verify) << L({"NEWSIG", "BADSIG 78EA5CEEEFDD1684 Alice RSA <alice@example.org>"})
            << 1 << true << E << true << int(GpgOp::VerifyBad) << QStringLiteral("78EA5CEEEFDD1684")
            << qint64(-1) << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyBad\n"));
        // Several spaces between fields count as one separator. If empty fields were kept, the
        // time would be looked for in the wrong place and the key id would come out empty.
        QTest::newRow("missing key, runs of spaces")
            << int(GpgOp::DetachedVerify)
            << L({"NEWSIG",
                  "ERRSIG  78EA5CEEEFDD1684   1 10  01 1797802986 9 0C5030760C8898C73D02D41F78EA5CEEEFDD1684",
                  "NO_PUBKEY 78EA5CEEEFDD1684"})
            << 2 << true << E << true << int(GpgOp::VerifyNoKey) << QStringLiteral("78EA5CEEEFDD1684")
            << qint64(1797802986) << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        QTest::newRow("ERRSIG with an ISO time")
            << int(GpgOp::Verify) << L({"ERRSIG K 1 10 01 2008-12-31T23:59:59 9"}) << 2 << true << E << true
            << int(GpgOp::VerifyNoKey) << QStringLiteral("K")
            << QDateTime::fromString(QStringLiteral("2008-12-31T23:59:59"), Qt::ISODate).toSecsSinceEpoch()
            << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        // Lines that end early must be read as far as they go: the signer and the verdict are
        // there, the time is null. A VALIDSIG without its time field must not turn the unchecked
        // signature into a good one.
        QTest::newRow("short ERRSIG and VALIDSIG")
            << int(GpgOp::Verify) << L({"ERRSIG K 1 10", "VALIDSIG F 2026"}) << 2 << true << E << true
            << int(GpgOp::VerifyNoKey) << QStringLiteral("K") << qint64(-1) << none
            << (ok + QStringLiteral("wasSigned: verifyResult: VerifyNoKey\n"));
        // Exit 2 in a verification is forgiven only for a signature that could not be checked.
        // Here there was none at all, so the run fails, and wasSigned stays false.
        QTest::newRow("unsigned data, exit 2")
            << int(GpgOp::Verify) << QStringList() << 2 << false << E << false << 0 << none << qint64(-1)
            << none << fail("ErrorUnknown");
        // Keywords are matched in their exact case. If these two were taken for GOODSIG and
        // NODATA, the row would show a signature and an error; instead both lines are passed over.
        QTest::newRow("lower-case keyword")
            << int(GpgOp::Verify) << L({"goodsig 78EA5CEEEFDD1684 x", "nodata 1"}) << 0 << true << E << false
            << 0 << none << qint64(-1) << none << ok;
        // Newer versions of gpg add keywords, and fields at the end of known ones. Neither may
        // disturb the result, so the unknown lines stand before and after a signature that must
        // still be read.
        QTest::newRow("unknown keywords and extra fields")
            << int(GpgOp::Verify)
            << L({"KEY_CONSIDERED 0C50 0", "PINENTRY_LAUNCHED 7514 curses 1.2.1 - xterm - - 0/0 -",
                  "SIG_ID x 2026 1", "GOODSIG 78EA5CEEEFDD1684 Alice extra trailing fields",
                  "NEWKEYWORD 1 2 3"})
            << 0 << true << E << true << int(GpgOp::VerifyGood) << QStringLiteral("78EA5CEEEFDD1684")
            << qint64(-1) << none << (ok + QStringLiteral("wasSigned: verifyResult: VerifyGood\n"));
        QTest::newRow("BAD_PASSPHRASE") << int(GpgOp::Sign) << L({"BAD_PASSPHRASE 78EA5CEEEFDD1684"}) << 2
                                        << false << int(GpgOp::ErrorPassphrase) << false << 0 << none
                                        << qint64(-1) << none << fail("ErrorPassphrase");
        // The exception to the first error winning: a wrong passphrase replaces the missing key
        // named before it, since it is the reason the user can act on. The id from NO_SECKEY
        // stays.
        QTest::newRow("BAD_PASSPHRASE beats an earlier error")
            << int(GpgOp::Decrypt) << L({"NO_SECKEY AAAA", "BAD_PASSPHRASE AAAA"}) << 2 << false
            << int(GpgOp::ErrorPassphrase) << false << 0 << none << qint64(-1) << QStringLiteral("AAAA")
            << fail("ErrorPassphrase");
        // A wrong try followed by the right one is no error. GOOD_PASSPHRASE has to clear what
        // BAD_PASSPHRASE set, or a successful signature would be reported as failed.
        QTest::newRow("BAD then GOOD_PASSPHRASE")
            << int(GpgOp::Sign) << L({"BAD_PASSPHRASE K", "GOOD_PASSPHRASE", "SIG_CREATED S"}) << 0 << true
            << E << false << 0 << none << qint64(-1) << none << ok;
        // gpg writes a number that holds the part of gpg in its upper bits and the error code in
        // its lower ones: 67108875 is 4 * 16777216 + 11, and 11 is the code for a bad passphrase.
        // Comparing the whole number would miss the same error from another part.
        QTest::newRow("wrong passphrase, FAILURE")
            << int(GpgOp::Sign) << L({"BEGIN_SIGNING H10", "GOT_IT", "FAILURE sign 67108875"}) << 2 << false
            << int(GpgOp::ErrorPassphrase) << false << 0 << none << qint64(-1) << none
            << fail("ErrorPassphrase");
        // The same code in an ERROR line, which is where a decryption names it. No DECRYPTION_OKAY
        // follows, so nothing withdraws it, and DECRYPTION_FAILED leaves it alone.
        QTest::newRow("wrong passphrase, ERROR") << int(GpgOp::Decrypt)
                                                 << L({"ERROR pkdecrypt_failed 67108875", "BEGIN_DECRYPTION",
                                                       "DECRYPTION_FAILED", "END_DECRYPTION"})
                                                 << 2 << false << int(GpgOp::ErrorPassphrase) << false << 0
                                                 << none << qint64(-1) << none << fail("ErrorPassphrase");
        // The code with nothing in its upper bits must mean the same, so that 11 and 67108875 give
        // one result.
        QTest::newRow("bare bad passphrase code") << int(GpgOp::SignEncrypt) << L({"FAILURE sign-encrypt 11"})
                                                  << 2 << false << int(GpgOp::ErrorPassphrase) << false << 0
                                                  << none << qint64(-1) << none << fail("ErrorPassphrase");
        // Codes that have no error of their own here, then a line without a code and one whose
        // code is not a number. None of them may be taken for a wrong passphrase, a card error or
        // damaged data, so what is left is the ErrorUnknown of exit 2.
        QTest::newRow("other FAILURE codes")
            << int(GpgOp::Sign)
            << L({"FAILURE sign 67109041", "FAILURE sign 83918950", "ERROR x 33554531", "FAILURE sign",
                  "ERROR a b"})
            << 2 << false << E << false << 0 << none << qint64(-1) << none << fail("ErrorUnknown");
    }

    // Runs one row of outcome_data through a real process and checks the public accessors of
    // GpgOp, then the diagnostic text. The accessors come first, so a wrong verdict is reported as
    // such and not as a difference in a long text.
    void outcome()
    {
        QFETCH(int, type);
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(bool, success);
        QFETCH(int, error);
        QFETCH(bool, wasSigned);
        QFETCH(int, verifyResult);
        QFETCH(QString, signerId);
        QFETCH(qint64, timestamp);
        QFETCH(QString, noSecretKeyId);
        QFETCH(QString, report);

        // A detached verification writes the signature at once: the fake takes it, so that its early
        // exit cannot turn the write into a process error.
        const QByteArray takeInput = type == GpgOp::DetachedVerify ? "readstdin\n" : "";
        TestSupport::FakeGpg fake(takeInput + scriptOf(lines, exitCode));
        GpgOp op(fake.program());
        // The spy is made before the start, so that its count covers the whole run. wait() further
        // down returns true only for a signal emitted after it was called, so the test also relies
        // on finished coming from the event loop and not from within the start.
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type);
        QVERIFY(finished.wait(20000));
        // finished must come once per run. A second one at this point would mean that the end of
        // the process was handled twice.
        QCOMPARE(finished.count(), 1);

        QCOMPARE(op.success(), success);
        QCOMPARE(int(op.errorCode()), error);
        QCOMPARE(op.wasSigned(), wasSigned);
        // Without a signature there is no verdict, so the value is not looked at and rows may
        // leave it at 0.
        if (wasSigned)
            QCOMPARE(int(op.verifyResult()), verifyResult);
        QCOMPARE(op.signerId(), signerId);
        // -1 in the table stands for no time. It is checked as a null QDateTime, because a wrong
        // 0, the year 1970, would be a valid time and must not pass.
        if (timestamp < 0)
            QVERIFY(op.timestamp().isNull());
        else
            QCOMPARE(op.timestamp().toSecsSinceEpoch(), timestamp);
        QCOMPARE(op.noSecretKeyId(), noSecretKeyId);

        // Kept in a variable because reading takes the text away: the last check in this test
        // expects the next read to give nothing.
        const QString diag = op.readDiagnosticText();
        // Each status line is recorded as it came, in braces on its own line, also those with an
        // unknown keyword or in lower case. The braces and the line feed make the match exact:
        // "{NODATA 1}" is not found in "{NODATA 12}".
        for (const QString &line : lines)
            QVERIFY2(diag.contains(QLatin1Char('{') + line + QStringLiteral("}\n")), qPrintable(line));
        // endsWith() and not contains(): the report must be the last thing written, with nothing
        // after it. On failure the last 200 characters are shown, which is where the report
        // stands.
        QVERIFY2(diag.endsWith(report), qPrintable(diag.right(200)));
        QVERIFY(diag.contains(QStringLiteral("GPG Process Finished: exitStatus=%1\n").arg(exitCode)));
        QCOMPARE(op.readDiagnosticText(), QString());
    }

    // Every operation type, run by a stand-in that does the whole of the work (its output, every
    // status line that tells of success), then exits with 2: the run fails. The same run with exit
    // 0 succeeds, so the stand-in did enough. No signature here explains a non-zero exit.
    void failingExitEveryType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("exitCode");
        // The loop runs over all types up to typeCount(), so a new operation is covered as soon as
        // it is added. GpgOpTest::startType must then be able to start it, and the switch below
        // must give it output its reader accepts. Each type runs twice, because the exit 2 row
        // would prove nothing if the script were not good enough for exit 0.
        for (int type = 0; type < GpgAction::typeCount(); ++type) {
            for (int exitCode : {0, 2})
                QTest::addRow("type %d, exit %d", type, exitCode) << type << exitCode;
        }
    }

    void failingExitEveryType()
    {
        QFETCH(int, type);
        QFETCH(int, exitCode);
        // The traits are the table GpgAction itself works from. The script follows them, so the
        // fake takes the input that the type sends.
        const GpgAction::TypeTraits &traits = GpgAction::traitsOf(GpgOp::Type(type));
        QByteArray script;
        // If the fake ended without taking its input, the write could fail and turn into a process
        // error. The run would then fail for another reason than the exit code, which is what this
        // test is about.
        if (traits.acceptsInput || traits.upFrontInput)
            script += "readstdin\n";
        if (traits.inputOnAux)
            script += "readaux\n";
        // Types whose output is parsed need something their parser takes: a keyring path, a trust
        // line of a key listing, or an agent's reply. "\\n" stays as a backslash and an n in the
        // script and stands for a line feed in the output, while the plain '\n' ends the script
        // line.
        switch (traits.outcome) {
        case GpgAction::KeyringPath:
            script += "stdout /home/u/.gnupg/pubring.kbx\\n-----\\n\n";
            break;
        case GpgAction::KeyListing:
            script += "stdout tru::1:1735689600:0:3:1:5\\n\n";
            break;
        case GpgAction::AgentKeyList:
            script += "stdout ERR 256 false\\nOK\\n\n";
            break;
        default:
            script += "stdout data\\n\n";
            break;
        }
        // One list serves all types; lines that do not concern a type are passed over. The numbers
        // have to fit the script: PLAINTEXT_LENGTH 5 is the length of "data" and its line feed
        // from the default case above. With another length a decryption would fall short and fail
        // even with exit 0. The signature is a good one, since a bad or unchecked one could excuse
        // the non-zero exit.
        for (const char *line : {"BEGIN_SIGNING H10", "SIG_CREATED S 1 10 00 1797802986 F",
                                 "BEGIN_ENCRYPTION 2 9", "PLAINTEXT 62 0", "PLAINTEXT_LENGTH 5", "NEWSIG",
                                 "GOODSIG G x", "VALIDSIG F 2025-01-01 1735693200", "TRUST_ULTIMATE 0 pgp",
                                 "DECRYPTION_OKAY", "GOODMDC", "END_DECRYPTION", "END_ENCRYPTION",
                                 "IMPORT_OK 1 F", "IMPORT_RES 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0"})
            script += "status " + QByteArray(line) + '\n';
        script += "exit " + QByteArray::number(exitCode) + '\n';

        TestSupport::FakeGpg fake(script);
        const GpgOpTest::FakeTools tools;
        QVERIFY(tools.isValid());
        // The program comes from the tools object and not from the fake as in the other tests,
        // because some types run a different program than gpg. Both objects stay alive until the
        // run is over.
        GpgOp op(tools.gpg());
        QSignalSpy finished(&op, &GpgOp::finished);
        GpgOpTest::startType(op, type, QStringList{QStringLiteral("R")}, QStringLiteral("K"), "s\n");
        // Written for every type, also for those that take no message, so the test shows too that
        // such a write does not upset them.
        op.write("x\n");
        op.endWrite();
        QVERIFY(finished.wait(20000));
        // Both rows of a type meet here: exit 0 must succeed, exit 2 must fail. The error has to
        // be the general one, since none of the status lines names a reason.
        QCOMPARE(op.success(), exitCode == 0);
        if (exitCode != 0)
            QCOMPARE(op.errorCode(), GpgOp::ErrorUnknown);
    }

    // Import records as gpg 2.2.40 and 2.4.7 write them (measured): one IMPORT_OK per key, a second
    // one with flag 16 for a secret key (16 | 1 when it is new), the totals in IMPORT_RES. The trust
    // check after an import writes KEYEXPIRED about other keys, which must not fail it.
    void importRecords_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("records"); // "fpr changes secret secretNew problem" each, "|"
        QTest::addColumn<QString>(
            "counts"); // considered withoutUserId imported unchanged secretRead secretImported

        // A record reads "fpr changes secret secretNew problem", so "AAAA 1 0 0 -1" is a new
        // public key without a problem. -1 is needed for "no problem", because 0 is a reason of
        // its own.
        QTest::newRow("two new") << QStringList{QStringLiteral("IMPORT_OK 1 AAAA"),
                                                QStringLiteral("IMPORT_OK 1 BBBB"),
                                                QStringLiteral("IMPORT_RES 2 0 2 0 0 0 0 0 0 0 0 0 0 0 0")}
                                 << 0 << true << QStringLiteral("AAAA 1 0 0 -1|BBBB 1 0 0 -1")
                                 << QStringLiteral("2 0 2 0 0 0");
        // The change flags add up: 6 is 2 + 4, a new user id and new signatures, and 12 is 4 + 8,
        // new signatures and a new subkey. 0 is a key that was already there unchanged, and it
        // still gets a record. KEYEXPIRED stands among them and must not make the import fail.
        QTest::newRow("new user id, new signatures, new subkey, unchanged")
            << QStringList{QStringLiteral("IMPORT_OK 6 AAAA"), QStringLiteral("IMPORT_OK 12 BBBB"),
                           QStringLiteral("IMPORT_OK 0 CCCC"), QStringLiteral("KEYEXPIRED 1577923200"),
                           QStringLiteral("IMPORT_RES 3 0 0 0 1 1 1 2 0 0 0 0 0 0 0")}
            << 0 << true << QStringLiteral("AAAA 6 0 0 -1|BBBB 12 0 0 -1|CCCC 0 0 0 -1")
            << QStringLiteral("3 0 0 1 0 0");
        // The second IMPORT_OK for a key is merged into its first record. 17 is 16 + 1: secret
        // part present and new, so AAAA ends as "1 1 1". 16 alone gives BBBB a secret part that is
        // not new, "0 1 0". Flag 16 itself does not appear in the changes. From IMPORT_RES the
        // fields 0, 1, 2, 4, 9 and 10, counted from 0, make "2 0 1 1 2 1".
        QTest::newRow("secret key, new and again")
            << QStringList{QStringLiteral("IMPORT_OK 1 AAAA"), QStringLiteral("IMPORT_OK 17 AAAA"),
                           QStringLiteral("IMPORT_OK 0 BBBB"), QStringLiteral("IMPORT_OK 16 BBBB"),
                           QStringLiteral("IMPORT_RES 2 0 1 0 1 0 0 0 0 2 1 1 0 0 0")}
            << 0 << true << QStringLiteral("AAAA 1 1 1 -1|BBBB 0 1 0 -1") << QStringLiteral("2 0 1 1 2 1");
        // A problem gets a record of its own. Reason 4 comes without a key, so that record begins
        // with an empty fingerprint, seen as the blank after "|". The unknown reason 99 becomes 0.
        // IMPORT_RES stops after three fields, and the missing counts stay 0.
        QTest::newRow("problem with and without a key, unknown reason")
            << QStringList{QStringLiteral("IMPORT_PROBLEM 1 AAAA"), QStringLiteral("IMPORT_PROBLEM 4"),
                           QStringLiteral("IMPORT_PROBLEM 99 BBBB"), QStringLiteral("IMPORT_RES 3 0 0")}
            << 2 << false << QStringLiteral("AAAA 0 0 0 1| 0 0 0 4|BBBB 0 0 0 0")
            << QStringLiteral("3 0 0 0 0 0");
        // gpg skips such a key without an IMPORT_OK, so the list of records is empty and only the
        // counts tell that something was read. An empty list is therefore no sign of empty input.
        QTest::newRow("key without user id: counted only")
            << QStringList{QStringLiteral("IMPORT_RES 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0")} << 0 << true
            << QString() << QStringLiteral("1 1 0 0 0 0");
        // The run fails, but what was imported is still reported: the public key has its record,
        // and the counts "0 0 1 0 1 0" show one secret key read and none imported.
        QTest::newRow("public part imported, secret failed")
            << QStringList{QStringLiteral("IMPORT_OK 1 AAAA"),
                           QStringLiteral("IMPORT_RES 0 0 1 0 0 0 0 0 0 1 0 0 0 0 0")}
            << 2 << false << QStringLiteral("AAAA 1 0 0 -1") << QStringLiteral("0 0 1 0 1 0");
        // No flags, flags that are not a number, and flags without a fingerprint: each of these
        // lines is dropped whole, giving no record and no error. Without IMPORT_RES all counts are
        // 0.
        QTest::newRow("malformed lines")
            << QStringList{QStringLiteral("IMPORT_OK"), QStringLiteral("IMPORT_OK x AAAA"),
                           QStringLiteral("IMPORT_OK 1")}
            << 0 << true << QString() << QStringLiteral("0 0 0 0 0 0");
    }

    void importRecords()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(bool, success);
        QFETCH(QString, records);
        QFETCH(QString, counts);

        // "readstdin" comes first because the key data is passed on the fake's standard input; the
        // status lines follow once it has been taken, as with a real import.
        TestSupport::FakeGpg fake("readstdin\n" + scriptOf(lines, exitCode));
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        // The data goes in with the call, so unlike the message operations this one needs no
        // write() or endWrite().
        op.doImportKeys("key data");
        QVERIFY(finished.wait(20000));
        QCOMPARE(op.success(), success);
        QStringList got;
        // The flags are turned into numbers so that a whole record fits in one string, and a
        // failed comparison then shows all records at once.
        for (const GpgOp::ImportRecord &r : op.imports())
            got << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(r.fingerprint)
                       .arg(r.changes)
                       .arg(int(r.secretKey))
                       .arg(int(r.secretKeyNew))
                       .arg(r.problem);
        QCOMPARE(got.join(QLatin1Char('|')), records);
        const GpgOp::ImportCounts c = op.importCounts();
        // The counts are compared as one string too, in the order given at the "counts" column.
        QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(c.considered)
                     .arg(c.withoutUserId)
                     .arg(c.imported)
                     .arg(c.unchanged)
                     .arg(c.secretRead)
                     .arg(c.secretImported),
                 counts);
    }

    // EXPORTED names each key written; a wrong passphrase for a secret key is that error.
    void exportedKeys()
    {
        TestSupport::FakeGpg fake(
            scriptOf({QStringLiteral("EXPORTED AAAA"), QStringLiteral("KEYEXPIRED 1"),
                      QStringLiteral("EXPORTED BBBB"), QStringLiteral("EXPORT_RES 2 0 2")},
                     0));
        // One op is used for both exports on purpose. The second part then also shows that nothing
        // of the first run is left in it.
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doExportKeys({QStringLiteral("AAAA"), QStringLiteral("BBBB")});
        QVERIFY(finished.wait(20000));
        QVERIFY(op.success());
        // KEYEXPIRED between the two lines neither fails the export nor breaks the list. The extra
        // parentheses are needed: braces do not shield the comma from the preprocessor, which
        // would otherwise see three arguments for QCOMPARE.
        QCOMPARE(op.exportedFingerprints(), (QStringList{QStringLiteral("AAAA"), QStringLiteral("BBBB")}));

        // The secret key of AAAA fails with the passphrase code, 67108875 = 4 * 16777216 + 11,
        // while BBBB is exported. gpg goes on after the first error, so the run has to report both
        // the error and what was written.
        fake.setScript(scriptOf({QStringLiteral("ERROR export_keys.secret 67108875"),
                                 QStringLiteral("EXPORTED BBBB"), QStringLiteral("EXPORT_RES 2 2 1")},
                                2));
        QSignalSpy again(&op, &GpgOp::finished);
        op.doExportSecretKeys({QStringLiteral("AAAA"), QStringLiteral("BBBB")});
        QVERIFY(again.wait(20000));
        QVERIFY(!op.success());
        QCOMPARE(op.errorCode(), GpgOp::ErrorPassphrase);
        // Only BBBB: the list of the first run, AAAA and BBBB, was cleared when the second one
        // began.
        QCOMPARE(op.exportedFingerprints(), QStringList{QStringLiteral("BBBB")});
    }

    // Every signature gpg reports, in order: "id verdict key-validity time" each, joined by "|".
    void signatures_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("alwaysTrust");
        QTest::addColumn<QString>("expected");

        const auto L = linesOf;
        const int V = GpgOp::Verify;
        // The same VALIDSIG for all rows with a checked signature. Of its fields this test sees
        // just the time, 1735693200; the others are covered by facts_data.
        const char *valid = "VALIDSIG F 2025-01-01 1735693200 0 4 0 22 8 01 F";

        // Ultimate and full trust both give "full". Verdict and key validity are two answers: the
        // first says whether the signature fits the data, the second whether the key is known to
        // belong to its owner.
        QTest::newRow("good, ultimately trusted")
            << V << L({"NEWSIG", "GOODSIG A x", valid, "TRUST_ULTIMATE 0 pgp"}) << 0 << false
            << "A good full 1735693200";
        QTest::newRow("good, fully trusted") << V << L({"NEWSIG", "GOODSIG A x", valid, "TRUST_FULLY 0 pgp"})
                                             << 0 << false << "A good full 1735693200";
        // Undefined, marginal and never are not told apart: all three mean that the key is not
        // certified well enough. The signature is good all the same.
        QTest::newRow("good, not certified")
            << V << L({"NEWSIG", "GOODSIG A x", valid, "TRUST_UNDEFINED 0 pgp"}) << 0 << false
            << "A good notcertified 1735693200";
        QTest::newRow("good, marginal") << V << L({"NEWSIG", "GOODSIG A x", valid, "TRUST_MARGINAL 0 pgp"})
                                        << 0 << false << "A good notcertified 1735693200";
        QTest::newRow("good, never") << V << L({"NEWSIG", "GOODSIG A x", valid, "TRUST_NEVER 0 pgp"}) << 0
                                     << false << "A good notcertified 1735693200";
        // No TRUST line gives "unknown", which is not the same as "notcertified": gpg made no
        // statement here.
        QTest::newRow("good, gpg said nothing of the key")
            << V << L({"NEWSIG", "GOODSIG A x", valid}) << 0 << false << "A good unknown 1735693200";
        // The lines of the row above again, now with always trust on, where gpg does not look into
        // the trust: the key counts as fully valid.
        QTest::newRow("good, always trust")
            << V << L({"NEWSIG", "GOODSIG A x", valid}) << 0 << true << "A good full 1735693200";
        // The signature, 1735693200, was made before the key expired, 1735776000. Always trust is
        // on in this row too, but it does not lift an expired key to "full". KEYEXPIRED comes
        // twice, as gpg writes it, and neither line fails the decryption.
        QTest::newRow("key expired after signing")
            << int(GpgOp::Decrypt)
            << L({"NEWSIG", "KEYEXPIRED 1735776000", "EXPKEYSIG G Gail", valid, "KEYEXPIRED 1735776000",
                  "DECRYPTION_OKAY"})
            << 0 << true << "G good expired 1735693200";
        // TRUST_UNDEFINED comes after the revocation and must not water "revoked" down to
        // "notcertified".
        QTest::newRow("key revoked after signing")
            << V << L({"NEWSIG", "REVKEYSIG R Rita", valid, "KEYREVOKED", "TRUST_UNDEFINED 0 pgp"}) << 0
            << false << "R good revoked 1735693200";
        // Here the signature itself has expired, not the key, so "expired" is the verdict and the
        // key stays "full". In the row for an expired key it is the other way round.
        QTest::newRow("expired signature") << V << L({"NEWSIG", "EXPSIG X x", valid, "TRUST_FULLY 0 pgp"})
                                           << 0 << false << "X expired full 1735693200";
        // Both signatures are listed in gpg's order, while the single verdict of the run is the
        // worst of them. The trust line belongs to the second one and must not reach back to the
        // first.
        QTest::newRow("BAD then good")
            << int(GpgOp::DetachedVerify)
            << L({"NEWSIG", "BADSIG B x", "NEWSIG", "GOODSIG G x", valid, "TRUST_ULTIMATE 0 pgp"}) << 1
            << false << "B bad unknown -|G good full 1735693200";
        // An unchecked signature has a time, taken from ERRSIG, but says nothing about a key, so
        // its validity is "unknown". The good one before it keeps its own values.
        QTest::newRow("good then not checked")
            << V
            << L({"NEWSIG", "GOODSIG G x", valid, "TRUST_FULLY 0 pgp", "NEWSIG",
                  "ERRSIG K 1 10 00 1797802986 9 F", "NO_PUBKEY K"})
            << 2 << false << "G good full 1735693200|K nokey unknown 1797802986";
        // NEWSIG need not be there. A verdict line that finds the current signature already judged
        // begins a new one, so two signatures come out and not one overwritten by the other.
        QTest::newRow("without NEWSIG") << V << L({"GOODSIG A x", valid, "BADSIG B x"}) << 1 << false
                                        << "A good unknown 1735693200|B bad unknown -";
        // The first NEWSIG is followed by no verdict at all. It still counts as a signature, with
        // an empty signer (the leading blank) and as not checked. If it were dropped, or taken as
        // good, a signature that gpg passed over in silence would go unnoticed.
        QTest::newRow("a signature without a verdict is not good")
            << V << L({"NEWSIG", "NEWSIG", "GOODSIG G x", valid, "TRUST_FULLY 0 pgp"}) << 0 << false
            << " nokey unknown -|G good full 1735693200";
        // The verdict lines carry no time: they keep the one of their own signature.
        QTest::newRow("GOODSIG and BADSIG leave the time alone")
            << V
            << L({"NEWSIG", valid, "GOODSIG G x", "NEWSIG", "ERRSIG K 1 10 00 1797802986 9 F", "BADSIG B x"})
            << 1 << false << "G good unknown 1735693200|K nokey unknown 1797802986|B bad unknown -";
    }

    void signatures()
    {
        QFETCH(int, type);
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(bool, alwaysTrust);
        QFETCH(QString, expected);

        // The parentheses are needed: + binds tighter than ?:, and without them the script would
        // be added to the empty string only and lost for a detached verification. That type needs
        // "readstdin" because it writes the signature at once.
        TestSupport::FakeGpg fake((type == GpgOp::DetachedVerify ? "readstdin\n" : "") +
                                  scriptOf(lines, exitCode));
        GpgOp op(fake.program());
        // Must be set before the start, since it is a setting of the run and not of the result.
        op.setAlwaysTrust(alwaysTrust);
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type);
        QVERIFY(finished.wait(20000));
        // All rows succeed, also those with a bad or unchecked signature and exit 1 or 2, because
        // the verdicts explain those exits.
        QVERIFY(op.success());

        // The enum values are used as indexes, so both lists must follow the order of the
        // enumerators in GpgOp. A new verdict or validity needs its word here, or the lookup reads
        // past the end.
        static const char *const verdicts[] = {"good", "bad", "nokey", "expired"};
        static const char *const validities[] = {"unknown", "full", "notcertified", "expired", "revoked"};
        QStringList got;
        for (const GpgOp::Signature &s : op.signatures()) {
            got << QStringLiteral("%1 %2 %3 %4")
                       .arg(s.signerId, QLatin1String(verdicts[s.verifyResult]),
                            QLatin1String(validities[s.keyValidity]),
                            s.timestamp.isNull() ? QStringLiteral("-")
                                                 : QString::number(s.timestamp.toSecsSinceEpoch()));
        }
        QCOMPARE(got.join(QLatin1Char('|')), expected);
    }

    // Each fact a status line carries, as gpg 2.2.40 writes the lines (captured from real runs) and
    // as gpg 2.4 varies them: "factsOf" above names what each row must give.
    void facts_data()
    {
        // Compared with outcome_data, a row here says nothing about success or the error, but
        // gives all the other facts in one string. Because factsOf() leaves out what is not set, a
        // fact that appears where none is expected fails the row too.
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");

        const auto L = linesOf;
        const int D = GpgOp::Decrypt, V = GpgOp::Verify;

        // Signed by Bob with two notations, a policy URL and a file name, encrypted to Alice and to
        // Carol, whose secret key is not here.
        QTest::newRow("signed and encrypted, notations, policy, two recipients")
            << D
            << L({"ENC_TO 319043385EF7CF9D 1 0",
                  "KEY_CONSIDERED EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D 0",
                  "DECRYPTION_KEY 09374BA47B9BF1F070F652E9319043385EF7CF9D "
                  "EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D u",
                  "ENC_TO D4A2247DD1F6CD41 1 0",
                  "NO_SECKEY D4A2247DD1F6CD41",
                  "BEGIN_DECRYPTION",
                  "DECRYPTION_INFO 2 9 0",
                  "PLAINTEXT 62 1798744593 n%20a.txt",
                  "PLAINTEXT_LENGTH 0",
                  "NEWSIG",
                  "SIG_ID DuMywnhLGt377m4LWbqM2j9dPQo 2026-12-31 1798744593",
                  "GOODSIG 8EF9FF07198498C0 Bob Example <bob@example.org>",
                  "POLICY_URL https://example.org/p%25olicy",
                  "NOTATION_NAME alice@example.org",
                  "NOTATION_FLAGS 0 1",
                  "NOTATION_DATA v%251",
                  "NOTATION_NAME two@example.org",
                  "NOTATION_FLAGS 0 1",
                  "NOTATION_DATA x%20y",
                  "VALIDSIG 071BB69254C290EF96A413B18EF9FF07198498C0 2026-12-31 1798744593 0 4 0 22 10 00 "
                  "071BB69254C290EF96A413B18EF9FF07198498C0",
                  "TRUST_ULTIMATE 0 pgp",
                  "DECRYPTION_OKAY",
                  "GOODMDC",
                  "END_DECRYPTION"})
            << 0
            << "sig 8EF9FF07198498C0 uid=Bob Example <bob@example.org> "
               "fpr=071BB69254C290EF96A413B18EF9FF07198498C0 "
               "primary=071BB69254C290EF96A413B18EF9FF07198498C0 algo=22/10 class=0 "
               "notation=alice@example.org:v%1:h notation=two@example.org:x y:h "
               "policy=https://example.org/p%olicy"
               "|encrypted|to 319043385EF7CF9D algo=1|to D4A2247DD1F6CD41 algo=1 nosecret"
               "|key 09374BA47B9BF1F070F652E9319043385EF7CF9D EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D"
               "|plaintext b 1798744593 'n a.txt'|cipher=9 mdc=2 aead=0|okay";
        // A clear-signed text with an expiring signature, through decrypt: no encryption, a text
        // plaintext without a name or time.
        QTest::newRow("clear-signed, expiring signature")
            << D
            << L({"PLAINTEXT 74 0 ", "NEWSIG", "GOODSIG 8EF9FF07198498C0 Bob Example <bob@example.org>",
                  "NOTATION_NAME a@example.org", "NOTATION_FLAGS 1 0", "NOTATION_DATA v",
                  "VALIDSIG 071BB69254C290EF96A413B18EF9FF07198498C0 2026-12-31 1798744594 1861816594 4 0 22 "
                  "8 01 "
                  "071BB69254C290EF96A413B18EF9FF07198498C0",
                  "TRUST_ULTIMATE 0 pgp"})
            << 0
            << "sig 8EF9FF07198498C0 uid=Bob Example <bob@example.org> "
               "fpr=071BB69254C290EF96A413B18EF9FF07198498C0 "
               "primary=071BB69254C290EF96A413B18EF9FF07198498C0 expires=1861816594 algo=22/8 class=1 "
               "notation=a@example.org:v:c|plaintext t - ''";
        // A stranger's key: ERRSIG with its issuer fingerprint (gpg 2.2 and 2.4), or "-" (a
        // signature without the issuer fingerprint subpacket).
        QTest::newRow("unknown key, issuer fingerprint")
            << V
            << L({"NEWSIG",
                  "ERRSIG BFC0A6013B30EAA0 22 8 01 1798744599 9 716681986B2577436619C9D7BFC0A6013B30EAA0",
                  "NO_PUBKEY BFC0A6013B30EAA0"})
            << 2
            << "sig BFC0A6013B30EAA0 fpr=716681986B2577436619C9D7BFC0A6013B30EAA0 algo=22/8 class=1 rc=9";
        // "-" in place of the fingerprint means that there is none. It must not be stored as the
        // fingerprint itself, so no "fpr=" may appear.
        QTest::newRow("unknown key, no issuer fingerprint")
            << V
            << L({"NEWSIG", "ERRSIG 78EA5CEEEFDD1684 1 8 01 1797803328 9 -", "NO_PUBKEY 78EA5CEEEFDD1684"})
            << 2 << "sig 78EA5CEEEFDD1684 algo=1/8 class=1 rc=9";
        // A long notation value comes in pieces; a user id with a line feed comes escaped.
        QTest::newRow("notation in pieces, escaped user id")
            << V
            << L({"NEWSIG", "BADSIG 8EF9FF07198498C0 Bob%0AEvil", "NOTATION_NAME n@example.org",
                  "NOTATION_FLAGS 0 1", "NOTATION_DATA abc%20", "NOTATION_DATA def"})
            << 1 << "sig 8EF9FF07198498C0 uid=Bob\nEvil notation=n@example.org:abc def:h";
        // gpg 2.4 on an AEAD (OCB) message: no MDC, the AEAD algorithm in the third field.
        QTest::newRow("AEAD decryption info")
            << D
            << L({"ENC_TO ADA2B1A484D22F79 18 0", "BEGIN_DECRYPTION", "DECRYPTION_INFO 0 9 2",
                  "PLAINTEXT 62 0 ", "DECRYPTION_OKAY", "END_DECRYPTION"})
            << 0 << "encrypted|to ADA2B1A484D22F79 algo=18|plaintext b - ''|cipher=9 mdc=0 aead=2|okay";
        // No secret key for the message: NO_SECKEY after ENC_TO, and without one.
        QTest::newRow("no secret key")
            << D
            << L({"ENC_TO D4A2247DD1F6CD41 1 0", "NO_SECKEY D4A2247DD1F6CD41", "NO_SECKEY 1122334455667788",
                  "BEGIN_DECRYPTION", "DECRYPTION_FAILED", "END_DECRYPTION", "FAILURE gpg-exit 33554433"})
            << 2
            << "encrypted|to D4A2247DD1F6CD41 algo=1 nosecret|to 1122334455667788 algo=0 nosecret|failed";
        // DECRYPTION_INFO alone is enough to call the message encrypted, with no ENC_TO before it.
        // "failed" and "badmdc" are separate facts, so a caller can tell changed data from a
        // missing key.
        QTest::newRow("changed ciphertext")
            << D << L({"BEGIN_DECRYPTION", "DECRYPTION_INFO 2 9 0", "BADMDC", "DECRYPTION_FAILED"}) << 2
            << "encrypted|cipher=9 mdc=2 aead=0|failed badmdc";
        // 4294967295 has all bits set and is no usable error code, so no "code=" may appear next
        // to "nodata".
        QTest::newRow("not OpenPGP") << D << L({"NODATA 1", "NODATA 2", "FAILURE decrypt 4294967295"}) << 2
                                     << "nodata";
        // The first ERROR code wins over FAILURE codes; "gpg-exit" (2.2.40 and 2.4) does not count.
        QTest::newRow("error codes") << D
                                     << L({"FAILURE gpg-exit 33554433", "FAILURE decrypt 33554449",
                                           "ERROR pkdecrypt_failed 67108875", "ERROR other 67109041"})
                                     << 2 << "code=11";
        // 33554449 is 2 * 16777216 + 17, so the code is 17. The gpg-exit line after it is not
        // counted, and with no ERROR line the FAILURE code is the one kept.
        QTest::newRow("failure code alone")
            << D << L({"FAILURE decrypt 33554449", "FAILURE gpg-exit 1"}) << 2 << "code=17";
        // gpg asks for a file name when the message turns out to be a detached signature. The
        // question itself is the fact; the fake does not wait for an answer here.
        QTest::newRow("detached signature as the message")
            << V << L({"GET_LINE detached_signature.filename"}) << 2 << "detached";
        // Encryption: each refused recipient with its reason and, when gpg found it, the key.
        QTest::newRow("refused recipients")
            << int(GpgOp::Encrypt)
            << L({"KEY_CONSIDERED CAF089D756F5FBCC26BF62AA48DFE0C5F4471A34 0",
                  "INV_RECP 10 0x48DFE0C5F4471A34", "INV_RECP 1 0x1122334455667788",
                  "KEY_CONSIDERED 5DA0CF77A3A0F50E327A3729FF55C6FC3342EE94 3",
                  "INV_RECP 0 5DA0CF77A3A0F50E327A3729FF55C6FC3342EE94", "FAILURE encrypt 53"})
            << 2
            << "invrecp 10 0x48DFE0C5F4471A34 CAF089D756F5FBCC26BF62AA48DFE0C5F4471A34|invrecp 1 "
               "0x1122334455667788 -|invrecp 0 5DA0CF77A3A0F50E327A3729FF55C6FC3342EE94 "
               "5DA0CF77A3A0F50E327A3729FF55C6FC3342EE94|code=53";
        // The refused signer gets the fingerprint of the KEY_CONSIDERED line before it, whose last
        // 16 digits are the key id that INV_SGNR names. In the row with refused recipients, the
        // one without such a line keeps "-".
        QTest::newRow("refused signer")
            << int(GpgOp::Sign)
            << L({"KEY_CONSIDERED 0F828CB2288D60A6DA6D5F26B3D876493777A89C 3",
                  "INV_SGNR 9 0xB3D876493777A89C", "FAILURE sign 54"})
            << 2 << "invsgnr 9 0xB3D876493777A89C 0F828CB2288D60A6DA6D5F26B3D876493777A89C|code=54";
        // Signing: what gpg made, for every mode.
        QTest::newRow("signatures made")
            << int(GpgOp::SignEncrypt)
            << L({"SIG_CREATED S 22 10 00 1798744583 071BB69254C290EF96A413B18EF9FF07198498C0",
                  "SIG_CREATED C 1 8 01 1798744584 EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D",
                  "SIG_CREATED D 1 10 00 1798744585 EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D",
                  "BEGIN_ENCRYPTION 2 9", "END_ENCRYPTION"})
            << 0
            << "created S 22/10 class=0 1798744583 071BB69254C290EF96A413B18EF9FF07198498C0|created C 1/8 "
               "class=1 1798744584 EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D|created D 1/10 class=0 "
               "1798744585 "
               "EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D";
    }

    void facts()
    {
        QFETCH(int, type);
        QFETCH(QStringList, lines);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);

        // The fake does not read its input here, which suits the types in the table. A row for a
        // detached verification would need "readstdin" first, as in outcome() and signatures().
        TestSupport::FakeGpg fake(scriptOf(lines, exitCode));
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type);
        QVERIFY(finished.wait(20000));
        QCOMPARE(factsOf(op.lastResult()), expected);
    }

    // The version check reads the version, the name gpg gives itself and its home from gpg's
    // output, and nothing from output that is not gpg's.
    void version_data()
    {
        // The output is in the fake's script form, where "\\n" stands for a line feed. Plain
        // literals can be used for the two string columns, because Qt Test turns them into
        // QString; the QByteArray column needs its type spelled out.
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("sequoia");
        // The version is taken from the first line. The library's own number in the second line
        // must not be picked up.
        QTest::newRow("2.2") << QByteArray("gpg (GnuPG) 2.2.40\\nlibgcrypt 1.10.1\\n") << "2.2.40"
                             << "gpg (GnuPG)" << false;
        QTest::newRow("2.4") << QByteArray("gpg (GnuPG) 2.4.7\\nlibgcrypt 1.11.0\\n") << "2.4.7"
                             << "gpg (GnuPG)" << false;
        QTest::newRow("1.4") << QByteArray("gpg (GnuPG) 1.4.23\\n") << "1.4.23"
                             << "gpg (GnuPG)" << false;
        // The part in parentheses may differ from build to build. It is kept as part of the name,
        // and the program still counts as gpg.
        QTest::newRow("a build's own name") << QByteArray("gpg (GnuPG/MacGPG2) 2.2.41\\n") << "2.2.41"
                                            << "gpg (GnuPG/MacGPG2)" << false;
        // Sequoia's gpg-sq, with the no-break spaces it writes in its name.
        QTest::newRow("gpg-sq") << QByteArray("gpg (GnuPG-compatible\\xc2\\xa0Sequoia\\xc2\\xa0Chameleon) "
                                              "2.2.40\\nSequoia gpg Chameleon 0.13.1\\n")
                                << "2.2.40"
                                << QStringLiteral("gpg (GnuPG-compatible\u00a0Sequoia\u00a0Chameleon)")
                                << true;
        // The name decides and not the whole output: a "Sequoia" in a later line does not make
        // this one the Chameleon.
        QTest::newRow("Sequoia only further down")
            << QByteArray("gpg (GnuPG) 2.2.40\\nSequoia\\n") << "2.2.40"
            << "gpg (GnuPG)" << false;
        // A version number alone is not enough. The first line does not begin as gpg's does, so
        // neither a version nor a name is taken.
        QTest::newRow("another program") << QByteArray("sq 0.38\\n") << ""
                                         << "" << false;
        // gpg's name without a number gives nothing at all: the name is left empty as well, so a
        // caller never gets one without the other.
        QTest::newRow("no number") << QByteArray("gpg (GnuPG) beta\\n") << ""
                                   << "" << false;
        QTest::newRow("nothing") << QByteArray() << ""
                                 << "" << false;
    }

    void version()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, version);
        QFETCH(QString, name);
        QFETCH(bool, sequoia);
        // For the empty row the "stdout" line is left out altogether, so the fake writes nothing,
        // not even an empty line.
        TestSupport::FakeGpg fake((output.isEmpty() ? QByteArray() : "stdout " + output + '\n') + "exit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doCheckVersion();
        QVERIFY(finished.wait(20000));
        // The check succeeds in all rows, also when the output is not gpg's. A caller therefore
        // has to look at version() to know whether a gpg was found.
        QVERIFY(op.success());
        QCOMPARE(op.version(), version);
        QCOMPARE(op.lastResult().programName, name);
        QCOMPARE(op.lastResult().sequoiaChameleon, sequoia);
        QVERIFY(op.lastResult().homeDirectory.isEmpty());
    }

    // The home is gpg's "Home:" line, wherever it stands, as gpg wrote it; a "Home:" that does not
    // begin its line is not one.
    void versionHome()
    {
        // "Not Home:" stands before the real line and would win a plain search for "Home:". The
        // path has a space in it, so it must be taken to the end of the line and not up to the
        // next blank.
        TestSupport::FakeGpg fake("stdout gpg (GnuPG) 2.2.40\\nlibgcrypt 1.10.1\\nNot Home: /x\\n"
                                  "Home: /home/h j/.gnupg\\nSupported algorithms:\\n\nexit 0\n");
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doCheckVersion();
        QVERIFY(finished.wait(20000));
        QCOMPARE(op.lastResult().homeDirectory, QStringLiteral("/home/h j/.gnupg"));
    }

    // Passphrase, card and trust questions answered on the command channel, byte for byte.
    void replies()
    {
        // Each "readcommand" makes the fake wait for one line on the command channel before it
        // goes on, so the three questions are answered one after the other as with a real gpg. A
        // missing answer would leave the fake waiting until the test times out.
        TestSupport::FakeGpg fake("status USERID_HINT 78EA5CEEEFDD1684 Alice <a@example.org>\n"
                                  "status NEED_PASSPHRASE 78EA5CEEEFDD1684 78EA5CEEEFDD1684 1 0\n"
                                  "status INQUIRE_MAXLEN 100\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status GOT_IT\n"
                                  "status GET_LINE cardctrl.insert_card.okay\n"
                                  "readcommand\n"
                                  "status GET_BOOL untrusted_key.override\n"
                                  "readcommand\n"
                                  "status SIG_CREATED S 1 10 00 1797802905 0C50\n"
                                  "exit 0\n");
        GpgOp op(fake.program());
        QStringList keyIds;
        int cards = 0;
        // The passphrase is given with line feeds around and inside it. A line feed ends the
        // answer on the command channel, so those must be taken out, or gpg would read a cut
        // passphrase and take the rest for the next answer. The carriage return is an ordinary
        // character and stays.
        connect(&op, &GpgOp::needPassphrase, this, [&](const QString &keyId) {
            keyIds << keyId;
            VESK::SecureArray pass("\nse\ncr\ret\n\n");
            op.submitPassphrase(pass);
            op.submitPassphrase(VESK::SecureArray("again"));
        });
        // The second cardOkay() has no question left to answer and must write nothing, like the
        // second submitPassphrase() above. Otherwise the extra line would become the answer to the
        // trust question that comes next.
        connect(&op, &GpgOp::needCard, this, [&] {
            ++cards;
            op.cardOkay();
            op.cardOkay();
        });
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doSign(QStringLiteral("78EA5CEEEFDD1684"));
        op.write("data");
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QCOMPARE(keyIds, QStringList{QStringLiteral("78EA5CEEEFDD1684")});
        QCOMPARE(cards, 1);
        // Three answers in a row: "secr\ret" with its line feeds removed and one added at the end,
        // an empty line for the card, and "no" for the untrusted key. The last is given without
        // asking the caller, as always trust is not set.
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("secr\ret\n\nno\n"));
        QVERIFY(op.success());
    }

    // gpg 1.4 asks again after a wrong passphrase; the later acceptance clears the error.
    void secondPrompt()
    {
        // Two full rounds of hint, question and answer. The second hint names another key, so the
        // test also shows that the id passed on is that of the current hint and not the first one.
        TestSupport::FakeGpg fake("status USERID_HINT AAAA first\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status BAD_PASSPHRASE AAAA\n"
                                  "status USERID_HINT BBBB second\n"
                                  "status GET_HIDDEN passphrase.enter\n"
                                  "readcommand\n"
                                  "status GOOD_PASSPHRASE\n"
                                  "status DECRYPTION_OKAY\n"
                                  "exit 0\n");
        GpgOp op(fake.program());
        QStringList keyIds;
        // The first call answers wrong and the second right. The answer given in the first round
        // must not close the way for the second: each new GET_HIDDEN allows one more.
        connect(&op, &GpgOp::needPassphrase, this, [&](const QString &keyId) {
            keyIds << keyId;
            op.submitPassphrase(VESK::SecureArray(keyIds.size() == 1 ? "wrong" : "right"));
        });
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doDecrypt();
        op.endWrite();
        QVERIFY(finished.wait(20000));
        QCOMPARE(keyIds, (QStringList{QStringLiteral("AAAA"), QStringLiteral("BBBB")}));
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray("wrong\nright\n"));
        QVERIFY(op.success());
        // ErrorUnknown is what errorCode() gives when there is no error, so ErrorPassphrase from
        // the first round is gone and not merely hidden by success().
        QCOMPARE(op.errorCode(), GpgOp::ErrorUnknown);
    }

    // A revocation's questions are answered from the request, in order and by name; a question it
    // has no answer for is left unanswered, and gpg declining (exit 0, nothing written) fails.
    void revocationAnswers_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("success");
        // gpg's questions in their usual order. The reason text is asked for twice, because gpg
        // takes it line by line until an empty line comes.
        const QByteArray questions = "status GET_BOOL gen_revoke.okay\nreadcommand\n"
                                     "status GET_LINE ask_revocation_reason.code\nreadcommand\n"
                                     "status GET_LINE ask_revocation_reason.text\nreadcommand\n"
                                     "status GET_LINE ask_revocation_reason.text\nreadcommand\n"
                                     "status GET_BOOL ask_revocation_reason.okay\nreadcommand\n";
        // The answers line up with the questions: "y" to begin, the reason code 2, the text "old
        // key", an empty line to end the text, and "y" to confirm.
        QTest::newRow("answered") << questions + "stdout CERT\nexit 0\n"
                                  << QByteArray("y\n2\nold key\n\ny\n") << true;
        // The same answers and exit 0, but no certificate on the output. The exit code does not
        // show that gpg declined, so the empty output has to.
        QTest::newRow("nothing written") << questions + "exit 0\n"
                                         << QByteArray("y\n2\nold key\n\ny\n") << false;
        // The second question is not one of a revocation. The fake reads the channel to its end
        // here, which comes only when the op closes it, and nothing after the first "y" may have
        // been written. The certificate arrives after all, so the run succeeds.
        QTest::newRow("a question without an answer")
            << QByteArray("status GET_BOOL gen_revoke.okay\nreadcommand\n"
                          "status GET_LINE keyedit.prompt\nreadcommandall\nstdout CERT\nexit 0\n")
            << QByteArray("y\n") << true;
    }

    void revocationAnswers()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, command);
        QFETCH(bool, success);
        TestSupport::FakeGpg fake(script);
        GpgOp op(fake.program());
        QSignalSpy finished(&op, &GpgOp::finished);
        // The reason code and text are given up front, so no signal has to be answered during the
        // run.
        op.doGenerateRevocation(QStringLiteral("K"), 2, {QStringLiteral("old key")});
        QVERIFY(finished.wait(20000));
        QCOMPARE(fake.recorded(QStringLiteral("command")), command);
        QCOMPARE(op.success(), success);
    }

    // The new key's fingerprint; a symmetric passphrase asked after a signer's hint names no key.
    void keyCreatedAndSymmetricPrompt()
    {
        // KEY_CONSIDERED names a key as well, before the new one, and must not be taken for it. In
        // KEY_CREATED the fingerprint is the second field, after the letter for what was made.
        TestSupport::FakeGpg made(
            "status KEY_CONSIDERED AAAA 0\nstatus KEY_CREATED B 0123456789ABCDEF0123456789ABCDEF01234567\n"
            "exit 0\n");
        GpgOp gen(made.program());
        QSignalSpy generated(&gen, &GpgOp::finished);
        gen.doGenerateKey(QStringLiteral("N <n@example.org>"), QStringLiteral("default"),
                          QStringLiteral("never"), true);
        QVERIFY(generated.wait(20000));
        QVERIFY(gen.success());
        QCOMPARE(gen.createdFingerprint(), QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567"));

        // The hint belongs to a signer, but NEED_PASSPHRASE_SYM after it says that the passphrase
        // is for the message. The key id must be forgotten by then, or the caller would ask the
        // user for the passphrase of the wrong thing.
        TestSupport::FakeGpg sym("status USERID_HINT AAAA signer\nstatus NEED_PASSPHRASE_SYM 9 3 2\n"
                                 "status GET_HIDDEN passphrase.enter\nreadcommand\nexit 0\n");
        GpgOp op(sym.program());
        QStringList keyIds;
        connect(&op, &GpgOp::needPassphrase, this, [&](const QString &keyId) {
            keyIds << keyId;
            op.submitPassphrase(VESK::SecureArray("sym"));
        });
        QSignalSpy finished(&op, &GpgOp::finished);
        op.doSymmetricEncrypt({});
        op.endWrite();
        QVERIFY(finished.wait(20000));
        // One call with an empty id, not no call at all: the caller is asked, and the empty id
        // tells it that no key is meant.
        QCOMPARE(keyIds, QStringList{QString()});
        QCOMPARE(sym.recorded(QStringLiteral("command")), QByteArray("sym\n"));
    }

    // Other prompts get no reply and reach nobody.
    // A question we do not answer would keep gpg waiting for ever: the command channel is closed,
    // nothing is written on it, and gpg gives up (the fake reads the channel to its end).
    void otherPromptsUnanswered_data()
    {
        // The rows take the three forms a question has, hidden, line and yes/no, each with a name
        // that is not answered. "passphrase.other" shows that the whole name counts and not just
        // its beginning.
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("prompt");
        QTest::newRow("detached signature as the message")
            << int(GpgOp::Decrypt) << QByteArray("GET_LINE detached_signature.filename");
        QTest::newRow("verify") << int(GpgOp::Verify) << QByteArray("GET_LINE detached_signature.filename");
        QTest::newRow("other hidden") << int(GpgOp::Encrypt) << QByteArray("GET_HIDDEN passphrase.other");
        QTest::newRow("other line") << int(GpgOp::Sign) << QByteArray("GET_LINE keyedit.prompt");
        QTest::newRow("other bool") << int(GpgOp::Encrypt) << QByteArray("GET_BOOL delete_key.okay");
    }

    void otherPromptsUnanswered()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, prompt);
        // "readcommandall" ends only when the channel is closed. If the op left it open, the fake
        // would never reach its exit line and the wait below would run out after 20 seconds.
        TestSupport::FakeGpg fake("status " + prompt + "\nreadcommandall\nexit 2\n");
        GpgOp op(fake.program());
        QSignalSpy passphrase(&op, &GpgOp::needPassphrase);
        QSignalSpy card(&op, &GpgOp::needCard);
        QSignalSpy finished(&op, &GpgOp::finished);
        startOp(op, type);
        QVERIFY(finished.wait(20000));
        // The caller must not hear of these questions either. A passphrase asked for in error
        // could otherwise be typed in and sent as the answer to something else.
        QCOMPARE(passphrase.count(), 0);
        QCOMPARE(card.count(), 0);
        QCOMPARE(fake.recorded(QStringLiteral("command")), QByteArray());
        QVERIFY(!op.success());
    }

    // The prompt reaches the caller only after the lines handled with it, and carries the hint
    // that was current at the prompt line.
    void promptQueued()
    {
        // The fake does nothing but stay alive. The action needs a running process, since without
        // one it only records its lines (see lineWithoutProcess), while the status lines are
        // handed in by the test so that their timing is known.
        TestSupport::FakeGpg fake("hang\n");
        GpgAction action;
        action.request.program = fake.program();
        action.request.type = GpgOp::Decrypt;
        QStringList seenAtPrompt;
        QString diagSoFar;
        // The handler notes what has been recorded at the moment the signal arrives, which is how
        // the order of the lines and the signal can be checked afterwards.
        connect(&action, &GpgAction::needPassphrase, this, [&](const QString &keyId) {
            seenAtPrompt << keyId;
            diagSoFar = action.readDiagnosticText();
        });
        action.start();
        action.handleStatusLine(QStringLiteral("USERID_HINT AAAA x"));
        action.handleStatusLine(QStringLiteral("GET_HIDDEN passphrase.enter"));
        action.handleStatusLine(QStringLiteral("USERID_HINT BBBB y"));
        // Nothing has arrived yet, although the question was handled two lines earlier: the signal
        // waits for the event loop. This keeps a caller that answers at once, or opens a dialog,
        // from running in the middle of a batch of lines.
        QVERIFY(seenAtPrompt.isEmpty());
        // QTRY_COMPARE lets the event loop run until the signal comes. The id is AAAA, stored with
        // the question, although the hint was already BBBB when the signal was sent.
        QTRY_COMPARE(seenAtPrompt, QStringList{QStringLiteral("AAAA")});
        QVERIFY(diagSoFar.contains(QStringLiteral("{USERID_HINT BBBB y}\n")));
        // The fake would hang for ever and finished would never come, so the test drops the run
        // itself instead of waiting for it.
        action.reset();
    }

    // Without a process a status line is only recorded.
    void lineWithoutProcess()
    {
        // start() is never called, so there is no process. The three lines would otherwise ask for
        // a passphrase, set a signature and name a missing key.
        GpgAction action;
        QSignalSpy passphrase(&action, &GpgAction::needPassphrase);
        QSignalSpy diagnostic(&action, &GpgAction::readyReadDiagnosticText);
        action.handleStatusLine(QStringLiteral("GET_HIDDEN passphrase.enter"));
        action.handleStatusLine(QStringLiteral("GOODSIG AAAA x"));
        action.handleStatusLine(QStringLiteral("NO_SECKEY BBBB"));
        // The three lines together give one signal, and it comes from the event loop: none yet
        // here, then exactly one. The short wait further down gives a second one the time to show
        // up.
        QCOMPARE(diagnostic.count(), 0);
        QTRY_COMPARE(diagnostic.count(), 1);
        QTest::qWait(20);
        QCOMPARE(diagnostic.count(), 1);
        QCOMPARE(passphrase.count(), 0);
        // The lines left no trace in the result, so text that comes without a run cannot pass for
        // gpg's verdict.
        QCOMPARE(action.result.wasSigned, false);
        QVERIFY(action.result.noSecretKeyId.isEmpty());
        QCOMPARE(action.readDiagnosticText(),
                 QStringLiteral("{GET_HIDDEN passphrase.enter}\n{GOODSIG AAAA x}\n{NO_SECKEY BBBB}\n"));
        QCOMPARE(action.readDiagnosticText(), QString());
        // Nothing is pending, so a passphrase goes nowhere.
        action.submitPassphrase(VESK::SecureArray("x"));
        // Likewise for the card: with no question open and no process to write to, the call has to
        // do nothing. There is no value to compare; getting through both calls is the test.
        action.cardOkay();
    }

    void firstWord_data()
    {
        // Exactly one space is taken between the word and the rest. With two spaces the second
        // stays at the front of the rest, so whoever splits the rest further has to skip empty
        // parts, as the ERRSIG row with runs of spaces expects.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("rest");
        QTest::newRow("keyword only") << QStringLiteral("NODATA") << QStringLiteral("NODATA") << QString();
        QTest::newRow("arguments") << QStringLiteral("INV_RECP 10 0x11") << QStringLiteral("INV_RECP")
                                   << QStringLiteral("10 0x11");
        QTest::newRow("two spaces") << QStringLiteral("A  b") << QStringLiteral("A") << QStringLiteral(" b");
        QTest::newRow("trailing space") << QStringLiteral("A ") << QStringLiteral("A") << QString();
        QTest::newRow("empty") << QString() << QString() << QString();
    }

    void firstWord()
    {
        QFETCH(QString, text);
        QFETCH(QString, word);
        QFETCH(QString, rest);
        // Begins with a text of its own, so that the rows with an empty rest prove that the
        // function clears it and does not just leave it alone.
        QString r = QStringLiteral("old");
        // The namespace must be written out: inside this slot the bare name means the slot itself,
        // which hides the function.
        QCOMPARE(gpgVESKPlugin::firstWord(text, &r), word);
        QCOMPARE(r, rest);
        // The second argument may be left out, and the word must be the same then.
        QCOMPARE(gpgVESKPlugin::firstWord(text), word);
    }
};

// An application object without a GUI is enough, but it is needed: the processes, the queued
// signals and the waits of the spies run on its event loop. The moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGpgActionStatus)
#include "tst_gpgaction_status.moc"
