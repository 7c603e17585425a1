// SPDX-License-Identifier: LGPL-2.1-or-later
#include "keylisting.h"

#include "agentkeylist.h"

#include "fixturekeys.h"
#include "fixturesigners.h"
#include "gpgescape.h"
#include "testsupport.h"

#include <QFile>
#include <QTimeZone>
#include <QtTest>

using namespace gpgVESKPlugin;

using KeyList = QList<GpgOp::KeyEntry>;

namespace {

// gpg prints subkey fingerprints only when --with-fingerprint is given twice, so the repetition is
// needed: without it the subkey parts of a live listing would have no fingerprint to compare.
// Callers copy this shared list before they append the list command, which keeps it the same for
// each test.
const QStringList listArguments{QStringLiteral("--fixed-list-mode"), QStringLiteral("--with-colons"),
                                QStringLiteral("--with-fingerprint"), QStringLiteral("--with-fingerprint")};

// Builds expected dates in UTC because gpg's seconds count from the epoch in UTC; a local-time
// value would make the expectations depend on the time zone of the machine running the tests.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

// One key record shaped as gpg 2.2 writes it.
QString keyRecord(const char *type, const char *validity, const char *bits, const char *algo, const char *id,
                  const char *created, const char *expires, const char *caps)
{
    // Column positions matter more than the text here: validity is column 2, the key id column 5,
    // the dates columns 6 and 7, the capabilities column 12. Column 9, the owner trust, is fixed
    // to "u" and column 15 to "+". There is no line feed at the end, so callers add one between
    // records. All eight values go in through one arg() call, which does not scan inserted text
    // for further place markers.
    return QStringLiteral("%1:%2:%3:%4:%5:%6:%7::u:::%8:::+::23::0:")
        .arg(QLatin1String(type), QLatin1String(validity), QLatin1String(bits), QLatin1String(algo),
             QLatin1String(id), QLatin1String(created), QLatin1String(expires), QLatin1String(caps));
}

// Puts the user id in column 10 exactly as given. Nothing is escaped here, so a caller that wants
// a colon, a backslash or a control character in the name has to pass it already written as gpg
// would write it, or the columns shift.
QString uidRecord(const QString &uid)
{
    return QStringLiteral("uid:u::::1700000000::0123456789ABCDEF0123456789ABCDEF01234567::%1::::::::::0:")
        .arg(uid);
}

// The fingerprint sits in column 10, after nine colons; the parser finds it by that position, so a
// record with fewer columns counts as too short.
QString fprRecord(const char *fpr)
{
    return QStringLiteral("fpr:::::::::%1:").arg(QLatin1String(fpr));
}

// The structure of a listing in one line: per entry its parts as id/fingerprint and its user ids.
QString outline(const KeyList &keys)
{
    // Example: a key A1 with fingerprint FA1, a subkey A2 with FA2 and two user ids reads
    // "A1/FA1,A2/FA2[Alice;Alice Work]", and a following key is joined with "|". A part without a
    // fingerprint shows its id alone, a key without user ids ends in "[]", and an empty list gives
    // an empty string.
    QStringList entries;
    for (const GpgOp::KeyEntry &e : keys) {
        QStringList parts;
        for (const GpgOp::KeyPart &p : e.parts)
            parts << (p.fingerprint.isEmpty() ? p.id : p.id + QLatin1Char('/') + p.fingerprint);
        entries << parts.join(QLatin1Char(',')) + QLatin1Char('[') + e.userIds.join(QLatin1Char(';')) +
                       QLatin1Char(']');
    }
    return entries.join(QLatin1Char('|'));
}

// Every parsed field, for comparing two listings of the same keys.
QStringList details(const KeyList &keys)
{
    // Gives one string for the key, one per user id and one per part, so a failed QCOMPARE names
    // the first line that differs. The cardSerial of a part is not printed, and keysHeldByAgent()
    // depends on that: it builds its secret listing without passing the card serials, while gpg's
    // own listing of a card stub carries one.
    QStringList out;
    for (const GpgOp::KeyEntry &e : keys) {
        out << QStringLiteral("key trusted=%1 revoked=%2 expired=%3 disabled=%4 uids=%5 owner=%6 usable=%7")
                   .arg(e.isTrusted)
                   .arg(e.isRevoked)
                   .arg(e.isExpired)
                   .arg(e.isDisabled)
                   .arg(e.userIds.join(QLatin1Char(';')))
                   .arg(e.ownerTrust)
                   .arg(e.usableCaps);
        for (const GpgOp::UserIdRecord &u : e.userIdRecords)
            out << QStringLiteral("  uid %1 validity=%2 revoked=%3 expired=%4")
                       .arg(u.text)
                       .arg(u.validity)
                       .arg(u.isRevoked)
                       .arg(u.isExpired);
        // A null date prints as an empty string and the epoch as 1970-01-01T00:00:00Z, so the two
        // stay distinguishable in the comparison. The arg() call with four values fills markers 5
        // to 8 together, and the three state flags at the end print as a run of 0 and 1, for
        // example 100 for a part that is only revoked.
        for (const GpgOp::KeyPart &p : e.parts)
            out << QStringLiteral("  %1 type=%2 bits=%3 caps=%4 created=%5 expires=%6 fpr=%7 grip=%8 "
                                  "algo=%9 curve=%10 state=%11%12%13")
                       .arg(p.id)
                       .arg(p.type)
                       .arg(p.bits)
                       .arg(p.caps)
                       .arg(p.creationDate.toString(Qt::ISODate), p.expirationDate.toString(Qt::ISODate),
                            p.fingerprint, p.keygrip)
                       .arg(p.algorithm)
                       .arg(p.curve)
                       .arg(p.isRevoked)
                       .arg(p.isExpired)
                       .arg(p.isDisabled);
    }
    return out;
}

// Matches a whole user id, decoded from UTF-8, and gives nullptr when no key has it, so callers
// check the result before use. The pointer leads into the caller's list: the list must outlive it
// and stay unmodified, and passing a temporary list is fine only for a comparison with nullptr in
// the same expression.
const GpgOp::KeyEntry *findByUid(const KeyList &keys, const char *uid)
{
    for (const GpgOp::KeyEntry &e : keys) {
        if (e.userIds.contains(QString::fromUtf8(uid)))
            return &e;
    }
    return nullptr;
}

// Drops the parser's return value and passes no place for the keyring path; tests that care about
// either call parseKeyListing() themselves.
KeyList parsed(const QString &text)
{
    KeyList keys;
    parseKeyListing(text, &keys, nullptr);
    return keys;
}

// Latin-1 maps each byte to one character and back, so the text keeps gpg's raw bytes, including
// those that are not valid UTF-8, until the parser decodes the user ids. A file that cannot be
// opened gives an empty string, which fixtureListings() turns into a failure with the file's name.
QString readListing(const QString &name)
{
    QFile f(TestSupport::fixturePath() + QStringLiteral("/listings/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll());
}

// Runs one operation of op to its end.
bool runToEnd(GpgOp &op)
{
    // Events other than Finished and EventNone are read and dropped. A true result means only that
    // the operation came to its end, not that gpg succeeded, so callers ask op.success()
    // separately where it matters.
    for (;;) {
        const GpgOp::Event e = op.waitForEvent(-1);
        if (e.type == GpgOp::Event::Finished)
            return true;
        if (e.type == GpgOp::Event::EventNone)
            return false;
    }
}

// The keygrips of a listing with them, part by part.
QStringList keygripsOf(const KeyList &keys)
{
    // The list has one entry per part, in listing order, and a part without a keygrip contributes
    // an empty string. Tests rely on that placeholder: keygrips() compares by position, and
    // keysHeldByAgent() looks for an empty entry to find a part that lacks its keygrip.
    QStringList grips;
    for (const GpgOp::KeyEntry &e : keys) {
        for (const GpgOp::KeyPart &p : e.parts)
            grips << p.keygrip;
    }
    return grips;
}

// Turns the agent's key file for grip into a stub for a key on a smart card, as the agent writes
// one when it learns a card: the public key with "shadowed" card details in place of the secret.
bool makeCardStub(const QString &home, const QString &grip)
{
    // Asks the agent for the public key as a canonical S-expression, in which each atom is written
    // as its length, a colon and its bytes. The private key file for the same keygrip is
    // overwritten only after the answer has been read and checked, since the stub is built from
    // it.
    QByteArray out;
    if (TestSupport::runProgram(QStringLiteral("gpg-connect-agent"),
                                QStringList()
                                    << QStringLiteral("--homedir") << home << QStringLiteral("--decode")
                                    << QStringLiteral("READKEY ") + grip << QStringLiteral("/bye"),
                                QByteArray(), &out) != 0)
        return false;
    const QByteArray head("D (10:public-key");
    // The key data is binary and may itself contain a line feed followed by OK, so the end is
    // searched from the back. The answer must also close with two parentheses, one for the
    // algorithm list and one for the whole expression, because the code below cuts off exactly
    // those two.
    const int end = out.lastIndexOf("\nOK");
    if (!out.startsWith(head) || end < 0 || !out.mid(0, end).endsWith("))"))
        return false;
    // The length prefix in the next expression is computed from this string, here 32 characters,
    // so another serial can be put in without counting by hand. It is the serial that appears in
    // the agent answers used by the other tests.
    const QByteArray serial("D2760001240102000005000012340000");
    const QByteArray shadow =
        "(8:shadowed5:t1-v1(" + QByteArray::number(serial.size()) + ':' + serial + "9:OPENPGP.2))";
    // The head is replaced by one for a shadowed key, and the last two closing parentheses are
    // taken off so that the shadow list lands inside the algorithm list, after the public
    // parameters; then both parentheses are put back. The prefix 20 is the length of
    // "shadowed-private-key" and has to change with the name.
    const QByteArray stub =
        "(20:shadowed-private-key" + out.mid(head.size(), end - head.size() - 2) + shadow + "))";
    // The agent finds a key by its file name, the keygrip with .key after it, so grip must be
    // spelled as it is in the file system. Truncating matters because the stub can be shorter than
    // the secret key it replaces.
    QFile file(home + QStringLiteral("/private-keys-v1.d/") + grip + QStringLiteral(".key"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(stub) == stub.size();
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data, so the two names have to change together. Several slots bear the name of the
// function they test; inside the class the member hides that function, which is why the calls are
// written with gpgVESKPlugin:: in front.
class TestKeyListing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void timeFromField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QDateTime>("expected");

        // A missing date and a date of zero are different results: an empty field gives a null
        // QDateTime, "0" gives the first second of 1970. Code that reads a null expiry as "does
        // not expire" depends on the difference.
        QTest::newRow("empty is null") << QString() << QDateTime();
        QTest::newRow("zero is the epoch") << QStringLiteral("0") << utc(1970, 1, 1);
        QTest::newRow("seconds") << QStringLiteral("1797802833")
                                 << QDateTime::fromSecsSinceEpoch(1797802833, QTimeZone::utc());
        // 2147483647 is the largest signed 32-bit number, and the next row is one second later. A
        // parser that went through a 32-bit integer would pass this row and fail the next, and
        // would place 2208988800, the start of 2040, in 1903.
        QTest::newRow("last 32-bit second") << QStringLiteral("2147483647") << utc(2038, 1, 19, 3, 14, 7);
        QTest::newRow("first second after 2038")
            << QStringLiteral("2147483648") << utc(2038, 1, 19, 3, 14, 8);
        QTest::newRow("2040") << QStringLiteral("2208988800") << utc(2040, 1, 1);
        QTest::newRow("negative") << QStringLiteral("-1") << utc(1969, 12, 31, 23, 59, 59);
        // A field that holds text but no number gives the epoch, not a null date. "12x" shows that
        // the whole field has to be a number: the leading 12 is not used.
        QTest::newRow("not a number") << QStringLiteral("abc") << utc(1970, 1, 1);
        QTest::newRow("trailing garbage") << QStringLiteral("12x") << utc(1970, 1, 1);
        QTest::newRow("beyond 64 bits") << QStringLiteral("99999999999999999999") << utc(1970, 1, 1);
        // This value still fits a signed 64-bit integer, but not once it is turned into the
        // milliseconds QDateTime counts in. It has to fall back to the epoch like the other
        // unusable numbers instead of overflowing into some arbitrary date.
        QTest::newRow("beyond any date") << QStringLiteral("9223372036854775807") << utc(1970, 1, 1);
        // An ISO time without a zone is taken as local time, as the expected value is built
        // without one; the next row, with a Z at the end, is the same clock time in UTC. The two
        // are different instants wherever local time is not UTC.
        QTest::newRow("iso") << QStringLiteral("2008-12-31T23:59:59")
                             << QDateTime(QDate(2008, 12, 31), QTime(23, 59, 59));
        QTest::newRow("iso utc") << QStringLiteral("2008-12-31T23:59:59Z") << utc(2008, 12, 31, 23, 59, 59);
        // A field with a T in it is read as an ISO date, so a failure there gives an invalid date
        // instead of the epoch that other unreadable text gives. The row with a single T shows the
        // same choice.
        QTest::newRow("iso without separators is invalid")
            << QStringLiteral("20081231T235959") << QDateTime();
        QTest::newRow("T alone is invalid") << QStringLiteral("T") << QDateTime();
    }

    void timeFromField()
    {
        QFETCH(QString, field);
        QFETCH(QDateTime, expected);
        // Validity and nullness are compared before the value, so a wrong kind of empty date is
        // reported as such. The final QCOMPARE compares instants, so the time zone object inside
        // the result may differ from the expected one as long as the moment is the same.
        const QDateTime got = gpgVESKPlugin::timeFromField(field);
        QCOMPARE(got.isValid(), expected.isValid());
        QCOMPARE(got.isNull(), expected.isNull());
        if (expected.isValid())
            QCOMPARE(got, expected);
    }

    // Two spellings are decoded: a backslash with one of the letters n, r, f, v, b, 0 or a second
    // backslash, and a backslash with x and exactly two hex digits. Everything that fits neither
    // has to come back byte for byte, so that no input is lost.
    void unescapeField_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("plain") << QByteArray("Alice <a@b>") << QByteArray("Alice <a@b>");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // What gpg 2.2.40 writes for control characters, the colon and the backslash.
        QTest::newRow("line feed") << QByteArray("a\\nb") << QByteArray("a\nb");
        QTest::newRow("carriage return") << QByteArray("a\\rb") << QByteArray("a\rb");
        QTest::newRow("form feed, vertical tab, backspace")
            << QByteArray("\\f\\v\\b") << QByteArray("\f\v\b");
        // The length is passed because the QByteArray constructor for a plain string stops at the
        // first zero byte; without the 3 the expected value would be just "a", and the row would
        // ask for a truncated result.
        QTest::newRow("zero byte by letter") << QByteArray("a\\0b") << QByteArray("a\0b", 3);
        QTest::newRow("tab") << QByteArray("a\\x09b") << QByteArray("a\tb");
        QTest::newRow("escape and delete") << QByteArray("\\x1b[2K\\x7f") << QByteArray("\x1b[2K\x7f");
        QTest::newRow("colon") << QByteArray("a\\x3ab") << QByteArray("a:b");
        // gpg writes the backslash itself as \x5c, so this is the form real listings contain,
        // while the pair of backslashes further down is accepted as well.
        QTest::newRow("backslash as hex") << QByteArray("a\\x5cb") << QByteArray("a\\b");
        QTest::newRow("upper-case hex") << QByteArray("\\x3A") << QByteArray(":");
        QTest::newRow("utf-8 bytes") << QByteArray("J\\xc3\\xb6rg") << QByteArray("J\xc3\xb6rg");
        QTest::newRow("zero byte as hex") << QByteArray("ab\\x00cd") << QByteArray("ab\0cd", 5);
        QTest::newRow("backslash pair") << QByteArray("a\\\\b") << QByteArray("a\\b");
        // One pass: a decoded backslash does not start another escape.
        QTest::newRow("typed \\x3a") << QByteArray("a\\x5cx3ab") << QByteArray("a\\x3ab");
        QTest::newRow("escaped backslash before n") << QByteArray("\\\\n") << QByteArray("\\n");
        // Anything else is not gpg's and stays as written.
        QTest::newRow("trailing backslash") << QByteArray("ab\\") << QByteArray("ab\\");
        QTest::newRow("unknown letter") << QByteArray("a\\qb") << QByteArray("a\\qb");
        QTest::newRow("tab by letter is not gpg's") << QByteArray("a\\tb") << QByteArray("a\\tb");
        QTest::newRow("bad hex") << QByteArray("\\xzz1") << QByteArray("\\xzz1");
        // General number parsers such as toInt() accept a sign or leading white space, so "+1" and
        // " 1" would convert to 1. These two rows require the two characters after x to be checked
        // as hex digits on their own.
        QTest::newRow("sign is no hex digit") << QByteArray("\\x+1") << QByteArray("\\x+1");
        QTest::newRow("space is no hex digit") << QByteArray("\\x 1") << QByteArray("\\x 1");
        QTest::newRow("one digit after x") << QByteArray("a\\x4") << QByteArray("a\\x4");
        QTest::newRow("x at the end") << QByteArray("a\\x") << QByteArray("a\\x");
        // The first \x is followed by a backslash, so it is kept as two plain characters, and
        // scanning goes on right after them: the \x41 that follows still becomes A. Skipping four
        // characters on a failed escape would lose it.
        QTest::newRow("unknown, then known") << QByteArray("\\x\\x41") << QByteArray("\\xA");
    }

    void unescapeField()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, expected);
        QCOMPARE(gpgVESKPlugin::unescapeField(field), expected);
    }

    // Every byte value, escaped as gpg escapes it, comes back.
    void unescapeRoundTrip()
    {
        // Covers all 256 byte values in one string, zero included, so each pair of neighbouring
        // values is decoded next to the other and not just alone.
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all += char(b);
        const QByteArray escaped = TestSupport::escapeLikeGpg(all);
        // A bare colon would start a new column and a bare line feed a new record, so an escaped
        // user id must contain neither. Without this check the round trip could succeed with a
        // helper that escapes nothing at all.
        QVERIFY(!escaped.contains(':') && !escaped.contains('\n'));
        QCOMPARE(gpgVESKPlugin::unescapeField(escaped), all);
        // And gpg's own escape of a backslash followed by letters gpg would escape.
        const QByteArray tricky("\\n\\x41\\\\:\n");
        // The input holds the characters backslash and n as typed text, besides a real colon and a
        // real line feed. If the typed backslash were not escaped on the way out, the decoder
        // would turn backslash-n into a line feed and the comparison would fail.
        QCOMPARE(gpgVESKPlugin::unescapeField(TestSupport::escapeLikeGpg(tricky)), tricky);
    }

    // User ids made by the real gpg, listed with colons and parsed.
    void userIdThroughGpg_data()
    {
        // The user id travels to gpg as a command line argument, so the rows contain no zero byte:
        // an argument ends there. That case is covered in userId_data() with a handwritten record.
        QTest::addColumn<QByteArray>("uid");
        QTest::newRow("line feed") << QByteArray("Line\nFeed <lf@example.org>");
        QTest::newRow("tab") << QByteArray("Tab\tStop <tab@example.org>");
        QTest::newRow("carriage return") << QByteArray("Carriage\rReturn");
        QTest::newRow("form feed, vertical tab, backspace, bell") << QByteArray("a\fb\vc\bd\ae");
        QTest::newRow("escape sequence") << QByteArray("\x1b[2K\x1b[1GAlice");
        QTest::newRow("delete") << QByteArray("Del\x7f <del@example.org>");
        QTest::newRow("backslash") << QByteArray("Back\\slash\\n <bs@example.org>");
        QTest::newRow("colon") << QByteArray("Colon: here <c@example.org>");
        // The user typed the four characters \x3a, which is not an escape. gpg has to escape the
        // backslash and the parser has to undo just that, so the name must not come back with a
        // colon in it.
        QTest::newRow("typed escape") << QByteArray("Typed \\x3a <t@example.org>");
        QTest::newRow("utf-8") << QByteArray("J\xc3\xb6rg \xe2\x82\xac <j@example.org>");
    }

    void userIdThroughGpg()
    {
        VESK_SKIP_ON_GPG_SQ(
            "it escapes a user id's backslash and line feed otherwise than gpg in --with-colons");
        QFETCH(QByteArray, uid);
        // The test below expects exactly one key in each listing, so it needs a home with no keys
        // of its own; the fixture home used by the other tests holds several.
        TestSupport::TestHome home(true);
        QVERIFY(home.isValid());
        // Makes a sign-only ed25519 key that does not expire, which gives a listing with one part
        // and keeps each row quick. The arguments after --quick-gen-key are positional: user id,
        // algorithm, usage, expiry.
        QCOMPARE(home.gpg(QStringList()
                          << QStringLiteral("--passphrase") << QString() << QStringLiteral("--quick-gen-key")
                          << QString::fromUtf8(uid) << QStringLiteral("ed25519") << QStringLiteral("sign")
                          << QStringLiteral("never")),
                 0);
        // Both listings are checked because they come from different gpg commands with different
        // key records, while the user id must decode to the same string in each.
        for (const QString &which :
             {QStringLiteral("--list-public-keys"), QStringLiteral("--list-secret-keys")}) {
            QByteArray out;
            // The arguments are copied for each run, since appending the command to the shared
            // list would leave the first command in place for the second run.
            QCOMPARE(home.gpg(QStringList(listArguments) << which, QByteArray(), &out), 0);
            const KeyList keys = parsed(QString::fromLatin1(out));
            QCOMPARE(keys.size(), 1);
            QCOMPARE(keys.at(0).userIds, QStringList(QString::fromUtf8(uid)));
        }
    }

    void keyState_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("disabled");

        const QString nl(QLatin1Char('\n'));
        // Takes only what decides the state, the record type, the validity letter and the
        // capabilities, and ends the record with a line feed so that the subkey rows can join two
        // records with a plus.
        auto key = [](const char *type, const char *validity, const char *caps) {
            return keyRecord(type, validity, "255", "22", "K", "1700000000", "", caps) + QLatin1Char('\n');
        };
        // Validity letters and capabilities as gpg 2.2.40 lists such keys.
        QTest::newRow("valid") << key("pub", "u", "scSC") << false << false << false;
        QTest::newRow("unknown validity") << key("pub", "-", "scSC") << false << false << false;
        QTest::newRow("revoked") << key("pub", "r", "sc") << true << false << false;
        QTest::newRow("revoked secret key") << key("sec", "r", "sc") << true << false << false;
        QTest::newRow("expired") << key("pub", "e", "sc") << false << true << false;
        // A disabled key keeps its ordinary validity letter, here "-", and is marked by a capital
        // D in the capability column. Reading the state from column 2 alone would miss it. The row
        // with validity "d" covers the other spelling, and both must set the same flag.
        QTest::newRow("disabled: D among the capabilities")
            << key("pub", "-", "scSCD") << false << false << true;
        QTest::newRow("disabled, owner's own key") << key("pub", "u", "scSCD") << false << false << true;
        QTest::newRow("disabled as an old validity letter")
            << key("pub", "d", "sc") << false << false << true;
        // The flags do not exclude each other: the revocation comes from the validity letter and
        // the disabling from the capability column, so one key can carry both.
        QTest::newRow("revoked and disabled") << key("pub", "r", "scD") << true << false << true;
        QTest::newRow("invalid is none of these") << key("pub", "i", "") << false << false << false;
        // The state of a subkey is not the key's.
        QTest::newRow("revoked subkey")
            << key("pub", "u", "scSC") + key("sub", "r", "e") << false << false << false;
        QTest::newRow("expired subkey")
            << key("pub", "u", "scSC") + key("sub", "e", "e") << false << false << false;
    }

    void keyState()
    {
        QFETCH(QString, text);
        QFETCH(bool, revoked);
        QFETCH(bool, expired);
        QFETCH(bool, disabled);
        const KeyList keys = parsed(text);
        // The rows with a subkey must also give one key: a sub record adds a part to the key
        // before it and leaves that key's own flags alone.
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).isRevoked, revoked);
        QCOMPARE(keys.at(0).isExpired, expired);
        QCOMPARE(keys.at(0).isDisabled, disabled);
    }

    // The detail of keys as gpg writes them: each part's algorithm, length, curve, capabilities and
    // state, each user id's validity, the key's owner trust and usable capabilities. A key reads as
    // "owner usable: part; part | uid validity flags; ...", a part as "algo/bits/curve caps state".
    void listingDetail_data()
    {
        QTest::addColumn<QString>("text");
        // The first row, traced: owner trust "u" gives 5, the capitals ESC give the usable letters
        // "esc", the small letters sc belong to the primary part. The curve column is empty, so
        // nothing follows the second slash, and "-" means neither revoked, expired nor disabled.
        // The user id's validity "u" gives the 5 after the bar.
        QTest::addColumn<QString>("detail");

        // gpg 2.2.40, the fixture home (listings/public-keys.txt).
        QTest::newRow("rsa, ultimate")
            << QStringLiteral("pub:u:2048:1:68909CA0A2A0166D:1735689600:::u:::scESC::::::23::0:\n"
                              "fpr:::::::::EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D:\n"
                              "uid:u::::1735689600::4A80C31B2E76EE98556467C4F514786A02EBD79E::Alice Example "
                              "<alice@example.org>::::::::::0:\n"
                              "sub:u:2048:1:319043385EF7CF9D:1735689600::::::e::::::23:\n")
            << "5 esc: 1/2048/ sc -; 1/2048/ e - | 5";
        QTest::newRow("ed25519 and cv25519, full validity, unknown owner trust")
            << QStringLiteral(
                   "pub:f:255:22:0E543A63393E705D:1735689600:2209032000::-:::scESC:::::ed25519:::0:\n"
                   "uid:f::::1735689600::AA617544BF9DDA3B13B7413ADEEBA1F856F839C7::Frank Future "
                   "<frank@example.org>::::::::::0:\n"
                   "sub:f:255:18:8A0F7411AC8CB8AF:1735689600:2209032000:::::e:::::cv25519::\n")
            << "0 esc: 22/255/ed25519 sc -; 18/255/cv25519 e - | 4";
        QTest::newRow("sign-only")
            << QStringLiteral(
                   "pub:u:255:22:DEE52F279C267BFB:1735689600:::u:::scSC:::::ed25519:::0:\n"
                   "uid:u::::1735689600::AC47B62498EB9C8F36F13FA645798002424D4A22::J\xc3\xb6rg::::::::::0:\n")
            << "5 sc: 22/255/ed25519 sc - | 5";
        // gpg leaves the capital letters out when nothing can be used, so the usable set before
        // the colon is empty, while the parts keep the small letters of what they were made for. A
        // validity of "e" gives 0 for the user id and sets its expired flag.
        QTest::newRow("expired: nothing usable")
            << QStringLiteral("pub:e:255:22:FF55C6FC3342EE94:1577836800:1577923200::-:::sc:::::ed25519:::0:\n"
                              "uid:e::::1577836800::211ABCF52A8A7714E4926620849C5D22B2D31142::Eve Expired "
                              "<eve@example.org>::::::::::0:\n"
                              "sub:e:255:18:E6A47F893A3B7443:1577836800:1577923200:::::e:::::cv25519::\n")
            << "0 : 22/255/ed25519 sc e; 18/255/cv25519 e e | 0 e";
        // Works like the expired key: no usable letters and validity 0, but the flag is now "r" on
        // both parts and on the user id.
        QTest::newRow("revoked") << QStringLiteral(
                                        "pub:r:255:22:B3D876493777A89C:1735689600:::-:::sc:::::ed25519:::0:\n"
                                        "uid:r::::1735689600::6178D1A95D076887F045B22BEC5318800ECA0EC1::Rita "
                                        "Revoked <rita@example.org>::::::::::0:\n"
                                        "sub:r:255:18:58B3CDAC81FC96E2:1735689600::::::e:::::cv25519::\n")
                                 << "0 : 22/255/ed25519 sc r; 18/255/cv25519 e r | 0 r";
        // Being disabled does not remove the usable letters: S and C still give "sc", and D shows
        // up just as the state "d" of the primary part. A caller that looks at the usable
        // capabilities alone would therefore not notice that the key is disabled.
        QTest::newRow("disabled keeps its usable letters")
            << QStringLiteral("pub:-:255:22:B32CB7FF1728BCC0:1735689600:::-:::scSCD:::::ed25519:::0:\n"
                              "uid:-::::1735689600::273EE2CD3DFAFE6E161B1D6E5FE167EBDB56256F::Dora Disabled "
                              "<dora@example.org>::::::::::0:\n")
            << "0 sc: 22/255/ed25519 sc d | 0";
        // gpg 2.2.40: a key whose third user id and RSA subkey are revoked, a subkey expired alone
        // (listed with a faked time after its expiry): the key's usable letters lose theirs.
        QTest::newRow("revoked user id, revoked and expired subkeys")
            << QStringLiteral(
                   "pub:u:255:22:99D2768AC3BED581:1798746482:::u:::cEC:::::ed25519:::0:\n"
                   "uid:u::::1798746482::59CFEED8DD3B897C5D793A129C2577B0B2CB98C4::Test One "
                   "<t1@example.org>::::::::::0:\n"
                   "uid:r::::::3BD1D77B2AFBE1563F65A74D3FA238884D9994D7::Third <t3@example.org>::::::::::0:\n"
                   "sub:u:255:18:2AA6A068C98FCA7F:1798746482::::::e:::::cv25519::\n"
                   "sub:e:255:22:7C308F3D659A829A:1798746482:1798832882:::::s:::::ed25519::\n"
                   "sub:r:2048:1:FF9A46D52735D12B:1798746482::::::a::::::23:\n")
            << "5 ec: 22/255/ed25519 c -; 18/255/cv25519 e -; 22/255/ed25519 s e; 1/2048/ a r | 5; 0 r";
        // gpg 2.4.7 (Debian 13): the same fields; a disabled key with a revoked user id, and its
        // secret listing, whose records carry "+" before the curve.
        QTest::newRow("2.4 public")
            << QStringLiteral(
                   "tru:o:1:1798746835:1:3:1:5\n"
                   "pub:u:255:22:48C305E70F899D52:1798746834:::u:::cECAD:::::ed25519:::0:\n"
                   "fpr:::::::::A4641A8DFED907843AA1439F48C305E70F899D52:\n"
                   "uid:u::::1798746834::CCA60DDF1706193A3C6F8E901E1EB96EEDBD33FE::T24 "
                   "<t@example.org>::::::::::0:\n"
                   "uid:r::::::7626307400435EB0DB3B14A4C641CFB2A0B34ED4::Two <t2@example.org>::::::::::0:\n"
                   "sub:u:255:18:FC91D4082507932F:1798746835::::::e:::::cv25519::\n"
                   "fpr:::::::::7BFBDB796880F988C2507827FC91D4082507932F:\n"
                   "sub:u:2048:1:D4F50A5C83EACFA0:1798746835::::::a::::::23:\n"
                   "fpr:::::::::4B68CCDA1D99F81A6AC260EED4F50A5C83EACFA0:\n")
            << "5 eca: 22/255/ed25519 c d; 18/255/cv25519 e -; 1/2048/ a - | 5; 0 r";
        // The "+" stands in column 15 and the curve in column 17, so the curve is read from its
        // own position and not as the first text after the capabilities. The expected detail
        // equals that of the public row above, although this listing has sec, ssb and grp records.
        QTest::newRow("2.4 secret")
            << QStringLiteral(
                   "sec:u:255:22:48C305E70F899D52:1798746834:::u:::cECAD:::+::ed25519:::0:\n"
                   "fpr:::::::::A4641A8DFED907843AA1439F48C305E70F899D52:\n"
                   "grp:::::::::AD33D9C8C502C6653D4B03A6FF59F301850B97C0:\n"
                   "uid:u::::1798746834::CCA60DDF1706193A3C6F8E901E1EB96EEDBD33FE::T24 "
                   "<t@example.org>::::::::::0:\n"
                   "uid:r::::::7626307400435EB0DB3B14A4C641CFB2A0B34ED4::Two <t2@example.org>::::::::::0:\n"
                   "ssb:u:255:18:FC91D4082507932F:1798746835::::::e:::+::cv25519::\n"
                   "fpr:::::::::7BFBDB796880F988C2507827FC91D4082507932F:\n"
                   "grp:::::::::2D129F6905843C8EDB1346496F3E3D09C25073D6:\n"
                   "ssb:u:2048:1:D4F50A5C83EACFA0:1798746835::::::a:::+:::23:\n")
            << "5 eca: 22/255/ed25519 c d; 18/255/cv25519 e -; 1/2048/ a - | 5; 0 r";
        // Letters gpg writes for other degrees of trust, and fields a listing may lack.
        QTest::newRow("marginal, never, undefined")
            << QStringLiteral("pub:m:3072:1:AAAAAAAAAAAAAAAA:1700000000:::n:::scaESCA::::::23::0:\n"
                              "uid:m::::1700000000::0123::A::::::::::0:\n"
                              "uid:q::::1700000000::0124::B::::::::::0:\n"
                              "uid:n::::1700000000::0125::C::::::::::0:\n")
            << "2 esca: 1/3072/ sca - | 3; 1; 2";
        // The record stops right after the capabilities, its twelfth column, which is the shortest
        // key record that is accepted. The missing curve reads as empty, and as there is no uid
        // record, nothing follows the bar.
        QTest::newRow("no curve column")
            << QStringLiteral("pub:u:2048:17:AAAAAAAAAAAAAAAA:1700000000:::q:::scSC\n")
            << "1 sc: 17/2048/ sc - | ";
    }

    void listingDetail()
    {
        QFETCH(QString, text);
        QFETCH(QString, detail);
        const KeyList keys = parsed(text);
        QCOMPARE(keys.size(), 1);
        const GpgOp::KeyEntry &key = keys.first();
        // Writes the flags in the fixed order e, s, c, a, whatever order the record used, so
        // "scaESCA" gives "sca" for the part and "esca" for the usable set.
        auto caps = [](int c) {
            QString out;
            if (c & GpgOp::KeyPart::CanEncrypt)
                out += QLatin1Char('e');
            if (c & GpgOp::KeyPart::CanSign)
                out += QLatin1Char('s');
            if (c & GpgOp::KeyPart::CanCertify)
                out += QLatin1Char('c');
            if (c & GpgOp::KeyPart::CanAuth)
                out += QLatin1Char('a');
            return out;
        };
        QStringList parts;
        for (const GpgOp::KeyPart &p : key.parts) {
            // The letters add up, so a part that is both revoked and disabled would read "rd"; the
            // dash is used only when none of the flags is set.
            const QString state = QString(p.isRevoked ? QStringLiteral("r") : QString()) +
                                  (p.isExpired ? QStringLiteral("e") : QString()) +
                                  (p.isDisabled ? QStringLiteral("d") : QString());
            parts << QStringLiteral("%1/%2/%3 %4 %5")
                         .arg(p.algorithm)
                         .arg(p.bits)
                         .arg(p.curve, caps(p.caps), state.isEmpty() ? QStringLiteral("-") : state);
        }
        QStringList uids;
        // userIds and userIdRecords describe the same user ids in the same order. The sizes are
        // compared first because the loop uses one index for both lists and would run past the end
        // of the shorter one.
        QCOMPARE(key.userIdRecords.size(), key.userIds.size());
        for (int n = 0; n < key.userIdRecords.size(); ++n) {
            const GpgOp::UserIdRecord &u = key.userIdRecords.at(n);
            QCOMPARE(u.text, key.userIds.at(n));
            uids << QString::number(u.validity) + (u.isRevoked ? QStringLiteral(" r") : QString()) +
                        (u.isExpired ? QStringLiteral(" e") : QString());
        }
        QCOMPARE(
            QStringLiteral("%1 %2: %3 | %4")
                .arg(key.ownerTrust)
                .arg(caps(key.usableCaps), parts.join(QStringLiteral("; ")), uids.join(QStringLiteral("; "))),
            detail);
    }

    // Column 9 of the primary key's record: the owner trust, as gpg 2.2.40 writes it after
    // --import-ownertrust; a subkey's column does not count.
    void ownerTrust_data()
    {
        QTest::addColumn<QString>("letter");
        QTest::addColumn<int>("trust");
        QTest::newRow("ultimate") << QStringLiteral("u") << int(GpgOp::TrustUltimate);
        QTest::newRow("full") << QStringLiteral("f") << int(GpgOp::TrustFull);
        QTest::newRow("marginal") << QStringLiteral("m") << int(GpgOp::TrustMarginal);
        QTest::newRow("never") << QStringLiteral("n") << int(GpgOp::TrustNever);
        QTest::newRow("unknown") << QStringLiteral("-") << int(GpgOp::TrustUnknown);
        QTest::newRow("undefined") << QStringLiteral("q") << int(GpgOp::TrustUndefined);
        QTest::newRow("empty") << QString() << int(GpgOp::TrustUnknown);
        // Letters are matched by exact case: a capital F is not full trust but falls back to
        // unknown, the same result as for an empty column.
        QTest::newRow("upper case is not gpg's") << QStringLiteral("F") << int(GpgOp::TrustUnknown);
    }

    void ownerTrust()
    {
        QFETCH(QString, letter);
        QFETCH(int, trust);
        QString pub = keyRecord("pub", "f", "255", "22", "K", "1700000000", "", "scSC");
        // Swaps the letter in column 9. The pattern includes the colons around the "u" so that it
        // matches only there; the validity in column 2 is "f" and has single colons beside it.
        pub.replace(QStringLiteral("::u:::"), QStringLiteral("::%1:::").arg(letter));
        // The subkey record keeps the "u" that keyRecord() writes in column 9. If the parser let a
        // subkey overwrite the key's owner trust, each row would come out as ultimate, and all but
        // the first would fail.
        const QString sub = keyRecord("sub", "f", "255", "18", "S", "1700000000", "", "e");
        const KeyList keys = parsed(pub + QLatin1Char('\n') + sub + QLatin1Char('\n'));
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).ownerTrust, trust);
    }

    void cardSerial_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("serial");
        // The marker stands in column 15. There, "+" and "#" tell whether the secret key is
        // present and must not be taken for a serial; other text, as in the card row, is the
        // serial number of the card that holds the key.
        const QString base = QStringLiteral("sec:u:2048:1:K:1700000000:::u:::scSC:::%1::23::0:");
        const QString card = QStringLiteral("D27600012401115031319909A5ED1111");
        // Column 15 as gpg 2.2.40 and 2.4.7 write it in secret listings.
        QTest::newRow("on disk") << base.arg(QLatin1Char('+')) << QString();
        QTest::newRow("stub without its key") << base.arg(QLatin1Char('#')) << QString();
        QTest::newRow("on a card") << base.arg(card) << card;
        QTest::newRow("empty") << base.arg(QString()) << QString();
        // This record has twelve columns. It still counts as a key, so reading column 15 has to be
        // guarded by the number of columns and give an empty serial.
        QTest::newRow("record ends before the column")
            << QStringLiteral("sec:u:2048:1:K:1700000000:::u:::scSC") << QString();
    }

    void cardSerial()
    {
        QFETCH(QString, record);
        QFETCH(QString, serial);
        const KeyList keys = parsed(record + QLatin1Char('\n'));
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).parts.at(0).cardSerial, serial);
    }

    // The agent names the card of a stub; the secret listing made from its answer carries it.
    void agentCardSerials()
    {
        const QString a = QStringLiteral("0844C5AE758EC02AF281BCA05B58FB49BAE321E6");
        const QString b = QStringLiteral("CF08BD3F4A4A7A96D602BE247719A12A5642902D");
        const QString card = QStringLiteral("D2760001240102000005000012340000");
        // The first line answers the question whether the connection is restricted, and the lines
        // after it list the keys: D for one on disk, T for one on a card, whose serial follows.
        // The second keygrip is sent in lower case on purpose, to show that the hash is keyed by
        // the upper-case form.
        const QString answer = QStringLiteral("ERR 67109120 False <GPG Agent>\nS KEYINFO %1 D - - - C - - -\n"
                                              "S KEYINFO %2 T %3 OPENPGP.2 - - - - -\nOK\n")
                                   .arg(a, b.toLower(), card);
        QStringList grips;
        QHash<QString, QString> serials;
        QVERIFY(parseAgentKeyList(answer, &grips, &serials));
        // The key on disk gets no entry, so looking it up gives an empty string, the same value a
        // part without a card has.
        QCOMPARE(serials.size(), 1);
        QCOMPARE(serials.value(b), card);
        // The protection field: P a passphrase, C in the clear; a stub's is not the agent's to say.
        const QString c = QStringLiteral("909BEB38A99153787887B6257BA7298AB19E58C5");
        const QString withLocked =
            QStringLiteral("ERR 67109120 False <GPG Agent>\nS KEYINFO %1 D - - - C - - -\n"
                           "S KEYINFO %2 T %3 OPENPGP.2 - - P - -\n"
                           "S KEYINFO %4 D - - - P - - -\nOK\n")
                .arg(a, b, card, c.toLower());
        QStringList locked;
        // The locked list names only the key on disk that is marked P. The card stub carries a P
        // in this answer too and still stays out, and the keygrip sent in lower case comes back in
        // upper case.
        QVERIFY(parseAgentKeyList(withLocked, &grips, &serials, &locked));
        QCOMPARE(locked, QStringList{c});
        QCOMPARE(grips.size(), 3);
        // Reads the first answer again so that grips and serials describe the two keys used below.
        // This works because the parser replaces the contents of its outputs; if it appended, the
        // key from the second answer would still be there.
        QVERIFY(parseAgentKeyList(answer, &grips, &serials));

        GpgOp::KeyPart onDisk, onCard;
        onDisk.keygrip = a;
        onCard.keygrip = b;
        GpgOp::KeyEntry key;
        key.parts = {onDisk, onCard};
        // Parts are matched by keygrip, not by position: the serial ends up on the second part
        // because that part's keygrip is the key in the hash, and the first part stays without
        // one.
        const KeyList held = gpgVESKPlugin::keysHeldByAgent({key}, grips, serials);
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.at(0).parts.at(0).cardSerial, QString());
        QCOMPARE(held.at(0).parts.at(1).cardSerial, card);
    }

    // The path is whatever stands before the first line feed, or the whole text if there is none.
    // A carriage return stays part of it, and no separator line is required, unlike the header
    // that parseKeyListing() recognizes.
    void parseKeyringPath_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("header") << QStringLiteral("/home/u/.gnupg/pubring.kbx\n-----------\npub...\n")
                                << QStringLiteral("/home/u/.gnupg/pubring.kbx");
        QTest::newRow("carriage return kept") << QStringLiteral("C:/gnupg/pubring.kbx\r\n-----\r\n")
                                              << QStringLiteral("C:/gnupg/pubring.kbx\r");
        QTest::newRow("one line") << QStringLiteral("pubring.kbx") << QStringLiteral("pubring.kbx");
        QTest::newRow("empty output") << QString() << QString();
    }

    void parseKeyringPath()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // Starts with a wrong value so that the row with empty output proves the path is
        // overwritten with an empty string instead of being left alone.
        QString path = QStringLiteral("stale");
        QVERIFY(gpgVESKPlugin::parseKeyringPath(text, &path));
        QCOMPARE(path, expected);
    }

    void header_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("outline");

        // The record has no line feed, so it can be the last line of a text as it stands; rows
        // that put something after it add their own.
        const QString pub = keyRecord("pub", "u", "2048", "1", "AAAA", "1700000000", "", "scSC");
        QTest::newRow("path and separator") << QStringLiteral("/k/pubring.kbx\n----------\n") + pub
                                            << QStringLiteral("/k/pubring.kbx") << QStringLiteral("AAAA[]");
        QTest::newRow("path with carriage return")
            << QStringLiteral("/k/pubring.kbx\r\n---\r\n") + pub << QStringLiteral("/k/pubring.kbx\r")
            << QStringLiteral("AAAA[]");
        // The first line is a record and the second one is no separator, so nothing is taken as a
        // path and the tru record is skipped like other unknown types. The key after it must not
        // be lost.
        QTest::newRow("trust record first")
            << QStringLiteral("tru::1:1797802838:0:3:1:5\n") + pub << QString() << QStringLiteral("AAAA[]");
        QTest::newRow("pub first") << pub + QLatin1Char('\n') + pub << QString()
                                   << QStringLiteral("AAAA[]|AAAA[]");
        // An empty second line is not a separator. Testing for "consists of dashes" without asking
        // for at least one dash would accept it and swallow the first key as a path.
        QTest::newRow("second line empty")
            << pub + QStringLiteral("\n\n") + pub << QString() << QStringLiteral("AAAA[]|AAAA[]");
        QTest::newRow("one line") << pub << QString() << QStringLiteral("AAAA[]");
        // Only the separator marks a header: a record in the first line is then taken as the path.
        QTest::newRow("record above a separator")
            << pub + QStringLiteral("\n-\n") + pub << pub << QStringLiteral("AAAA[]");
        QTest::newRow("header only") << QStringLiteral("/k/pubring.kbx\n---\n")
                                     << QStringLiteral("/k/pubring.kbx") << QString();
    }

    void header()
    {
        QFETCH(QString, text);
        QFETCH(QString, path);
        QFETCH(QString, outline);
        KeyList keys;
        QString keyring = QStringLiteral("stale");
        QVERIFY(parseKeyListing(text, &keys, &keyring));
        QCOMPARE(keyring, path);
        // The leading colons are needed: the column fetched above is a local variable named
        // outline, which hides the helper function.
        QCOMPARE(::outline(keys), outline);
    }

    void keyRecordFields_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("type");
        QTest::addColumn<QDateTime>("created");
        QTest::addColumn<QDateTime>("expires");
        QTest::addColumn<int>("caps");

        // Small letters describe the part itself, capitals the usable capabilities of the whole
        // key. The expected caps in these rows follow the small letters alone, so "scESC" gives
        // sign and certify but not encrypt.
        const int sc = GpgOp::KeyPart::CanSign | GpgOp::KeyPart::CanCertify;
        const QDateTime made = QDateTime::fromSecsSinceEpoch(1797802833, QTimeZone::utc());
        QTest::newRow("rsa ultimate")
            << keyRecord("pub", "u", "2048", "1", "K", "1797802833", "", "scESC") << true << 2048
            << int(GpgOp::KeyPart::Rsa) << made << QDateTime() << sc;
        QTest::newRow("full validity")
            << keyRecord("pub", "f", "3072", "1", "K", "1797802833", "", "e") << true << 3072
            << int(GpgOp::KeyPart::Rsa) << made << QDateTime() << int(GpgOp::KeyPart::CanEncrypt);
        QTest::newRow("unknown validity")
            << keyRecord("pub", "-", "2048", "1", "K", "1797802833", "", "a") << false << 2048
            << int(GpgOp::KeyPart::Rsa) << made << QDateTime() << int(GpgOp::KeyPart::CanAuth);
        // 15 is all four capability flags combined, which "esca" asks for. The expired validity
        // makes the key untrusted but leaves its other fields as they are written.
        QTest::newRow("expired") << keyRecord("pub", "e", "2048", "1", "K", "1577836800", "1577923200",
                                              "esca")
                                 << false << 2048 << int(GpgOp::KeyPart::Rsa) << utc(2020, 1, 1)
                                 << utc(2020, 1, 2) << 15;
        // Validity is compared as a whole string: "uf" contains both letters that mean trusted and
        // still does not count as either.
        QTest::newRow("validity uf") << keyRecord("pub", "uf", "2048", "1", "K", "1797802833", "", "")
                                     << false << 2048 << int(GpgOp::KeyPart::Rsa) << made << QDateTime() << 0;
        QTest::newRow("upper-case letters ignored")
            << keyRecord("pub", "u", "2048", "17", "K", "1797802833", "", "scESC") << true << 2048
            << int(GpgOp::KeyPart::Dsa) << made << QDateTime() << sc;
        QTest::newRow("only upper-case")
            << keyRecord("pub", "u", "2048", "16", "K", "1797802833", "", "ESCA") << true << 2048
            << int(GpgOp::KeyPart::ElGamal) << made << QDateTime() << 0;
        // Only algorithm number 1 maps to the Rsa type; 2 and 3 are reported as unknown, and so
        // are 22 and 18 in the elliptic curve rows. The number itself is kept in the part's
        // algorithm field, as listingDetail() checks.
        QTest::newRow("rsa encrypt-only is not rsa")
            << keyRecord("pub", "u", "2048", "2", "K", "1797802833", "", "") << true << 2048
            << int(GpgOp::KeyPart::UnknownAlgorithm) << made << QDateTime() << 0;
        QTest::newRow("rsa sign-only is not rsa")
            << keyRecord("pub", "u", "2048", "3", "K", "1797802833", "", "") << true << 2048
            << int(GpgOp::KeyPart::UnknownAlgorithm) << made << QDateTime() << 0;
        QTest::newRow("eddsa") << keyRecord("sec", "u", "255", "22", "K", "1797802837", "", "scSC") << true
                               << 255 << int(GpgOp::KeyPart::UnknownAlgorithm)
                               << QDateTime::fromSecsSinceEpoch(1797802837, QTimeZone::utc()) << QDateTime()
                               << sc;
        QTest::newRow("ecdh") << keyRecord("pub", "u", "255", "18", "K", "1797802837", "", "e") << true << 255
                              << int(GpgOp::KeyPart::UnknownAlgorithm)
                              << QDateTime::fromSecsSinceEpoch(1797802837, QTimeZone::utc()) << QDateTime()
                              << int(GpgOp::KeyPart::CanEncrypt);
        // An expiry of "0" is a real date in 1970, not "no expiry", which is written as an empty
        // column. The rule is the same as in timeFromField().
        QTest::newRow("expires at 0")
            << keyRecord("pub", "u", "2048", "1", "K", "1797802833", "0", "") << true << 2048
            << int(GpgOp::KeyPart::Rsa) << made << utc(1970, 1, 1) << 0;
        QTest::newRow("expires after 2038")
            << keyRecord("pub", "u", "255", "22", "K", "1797808679", "2208988800", "scSC") << true << 255
            << int(GpgOp::KeyPart::UnknownAlgorithm)
            << QDateTime::fromSecsSinceEpoch(1797808679, QTimeZone::utc()) << utc(2040, 1, 1) << sc;
        // Unreadable numbers do not drop the record: the bits become 0, the type unknown and the
        // creation date the epoch. The next row shows the difference for empty columns, where the
        // date is null.
        QTest::newRow("numbers that do not parse")
            << keyRecord("pub", "u", "big", "rsa", "K", "yesterday", "", "") << true << 0
            << int(GpgOp::KeyPart::UnknownAlgorithm) << utc(1970, 1, 1) << QDateTime() << 0;
        QTest::newRow("empty numbers")
            << keyRecord("pub", "", "", "", "K", "", "", "") << false << 0
            << int(GpgOp::KeyPart::UnknownAlgorithm) << QDateTime() << QDateTime() << 0;
    }

    void keyRecordFields()
    {
        QFETCH(QString, record);
        QFETCH(bool, trusted);
        QFETCH(int, bits);
        QFETCH(int, type);
        QFETCH(QDateTime, created);
        QFETCH(QDateTime, expires);
        QFETCH(int, caps);

        // A subkey record carries the same fields (validity aside) and lands in the second part.
        QString sub = record;
        // Overwrites the three letters of the record type, so the rest of the columns are
        // identical and one set of expected values fits both parts. It works for rows that start
        // with pub as well as sec, since both have three letters.
        sub.replace(0, 3, QStringLiteral("sub"));
        const KeyList keys = parsed(record + QLatin1Char('\n') + sub + QLatin1Char('\n'));
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).isTrusted, trusted);
        QCOMPARE(keys.at(0).parts.size(), 2);
        for (const GpgOp::KeyPart &part : keys.at(0).parts) {
            QCOMPARE(part.id, QStringLiteral("K"));
            QCOMPARE(part.bits, bits);
            QCOMPARE(part.type, type);
            // Nullness is compared on its own so that a part with no date cannot be confused with
            // one dated at the epoch.
            QCOMPARE(part.creationDate.isNull(), created.isNull());
            QCOMPARE(part.creationDate, created);
            QCOMPARE(part.expirationDate.isNull(), expires.isNull());
            QCOMPARE(part.expirationDate, expires);
            QCOMPARE(part.caps, caps);
            QVERIFY(part.fingerprint.isEmpty());
        }
    }

    // Secret and public listings of the same key give the same records.
    void secretListingLikePublic()
    {
        const QString pub = keyRecord("pub", "u", "2048", "1", "AAAA", "1700000000", "", "scSC") +
                            QLatin1Char('\n') + fprRecord("FA") + QLatin1Char('\n') +
                            uidRecord(QStringLiteral("A")) + QLatin1Char('\n') +
                            keyRecord("sub", "u", "2048", "1", "BBBB", "1700000000", "1900000000", "e") +
                            QLatin1Char('\n') + fprRecord("FB") + QLatin1Char('\n');
        QString sec = pub;
        sec.replace(QStringLiteral("pub:"), QStringLiteral("sec:"))
            .replace(QStringLiteral("sub:"), QStringLiteral("ssb:"));
        // Guards the comparison that follows: if the replacements had matched nothing, the test
        // would compare a text with itself and prove nothing.
        QVERIFY(sec != pub);
        QCOMPARE(details(parsed(sec)), details(parsed(pub)));
        // Fixes the content as well as the equality, since two listings that both parsed to
        // nothing would also be equal.
        QCOMPARE(outline(parsed(sec)), QStringLiteral("AAAA/FA,BBBB/FB[A]"));
    }

    void structure_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("outline");

        const QString nl(QLatin1Char('\n'));
        const QString pubA = keyRecord("pub", "u", "2048", "1", "A1", "1700000000", "", "scSC") + nl;
        const QString subA = keyRecord("sub", "u", "2048", "1", "A2", "1700000000", "", "e") + nl;
        const QString pubB = keyRecord("pub", "-", "255", "22", "B1", "1700000000", "", "scSC") + nl;
        const QString uidA = uidRecord(QStringLiteral("Alice")) + nl;

        // The fingerprint comes after the uid record here and still reaches the primary part: a
        // uid does not change which part is the latest.
        QTest::newRow("header, pub, uid, fpr, sub, fpr")
            << QStringLiteral("/k/pubring.kbx\n---\n") + pubA + uidA + fprRecord("FA1") + nl + subA +
                   fprRecord("FA2") + nl
            << QStringLiteral("A1/FA1,A2/FA2[Alice]");
        QTest::newRow("gpg 2.2 order: fpr and grp before uid")
            << pubA + fprRecord("FA1") + nl + QStringLiteral("grp:::::::::GRIP1:\n") + uidA + subA +
                   fprRecord("FA2") + nl + QStringLiteral("grp:::::::::GRIP2:\n")
            << QStringLiteral("A1/FA1,A2/FA2[Alice]");
        // A new pub record closes the key before it, so the fingerprint and user id that follow it
        // belong to the second key. User ids keep the order they have in the listing.
        QTest::newRow("two keys, several uids")
            << QStringLiteral("tru::1:1797802838:0:3:1:5\n") + pubA + fprRecord("FA1") + nl + uidA +
                   uidRecord(QStringLiteral("Alice Work")) + nl + subA + fprRecord("FA2") + nl + pubB +
                   fprRecord("FB1") + nl + uidRecord(QStringLiteral("Bob")) + nl
            << QStringLiteral("A1/FA1,A2/FA2[Alice;Alice Work]|B1/FB1[Bob]");
        // The fingerprint follows the sub record, so the primary part stays without one, even
        // though it is the first part that lacks it.
        QTest::newRow("fpr goes to the latest part only")
            << pubA + subA + fprRecord("FA2") + nl << QStringLiteral("A1,A2/FA2[]");
        // The later value wins, so "X" disappears; nothing is joined or kept from the first
        // record.
        QTest::newRow("second fpr replaces the first")
            << pubA + fprRecord("X") + nl + fprRecord("FA1") + nl << QStringLiteral("A1/FA1[]");
        // Some of the skipped records have text where others have a user id or fingerprint: the
        // uat and sig records must not add a user id, and the rvk record's hex string must not
        // become the key's fingerprint.
        QTest::newRow("other record types skipped")
            << pubA +
                   QStringLiteral("rvk:::1::::::0123456789ABCDEF0123456789ABCDEF01234567:80:\n"
                                  "uat:u::::1700000000::HASH::1 2000:\nsig:::1:A1:1700000000::::Alice:13x:\n"
                                  "spk:24:1:1:2:\ncfg:version:2.2.40\n") +
                   uidA
            << QStringLiteral("A1[Alice]");
        QTest::newRow("no trailing line feed")
            << pubA + uidRecord(QStringLiteral("Alice")) << QStringLiteral("A1[Alice]");
        // Two empty lines at the start make neither a header nor an error, and the empty ones
        // between the records do not end the key, so the user id still finds it.
        QTest::newRow("blank lines") << QStringLiteral("\n\n") + pubA + QStringLiteral("\n\n") + uidA
                                     << QStringLiteral("A1[Alice]");
    }

    void structure()
    {
        QFETCH(QString, text);
        QFETCH(QString, outline);
        QCOMPARE(::outline(parsed(text)), outline);
    }

    void userId_data()
    {
        QTest::addColumn<QByteArray>("field");
        // In the row with invalid UTF-8, byte ff becomes the three bytes of the replacement
        // character U+FFFD. Its literals are split before the b because C++ reads as many hex
        // digits as it finds: without the split, b would be taken as part of the escape.
        QTest::addColumn<QString>("expected");

        QTest::newRow("escaped utf-8") << QByteArray("J\\xc3\\xb6rg") << QString::fromUtf8("J\xc3\xb6rg");
        QTest::newRow("raw utf-8") << QByteArray("J\xc3\xb6rg M\xc3\xbcller")
                                   << QString::fromUtf8("J\xc3\xb6rg M\xc3\xbcller");
        QTest::newRow("escaped colon")
            << QByteArray("J\xc3\xb6rg M\xc3\xbcller\\x3a test <joerg@example.org>")
            << QString::fromUtf8(Fixture::JoergUid);
        // The zero byte is decoded first and then cuts the user id there, so "hidden" is dropped.
        // Both spellings of the zero byte must behave alike.
        QTest::newRow("escaped zero ends it") << QByteArray("Alice\\x00 hidden") << QStringLiteral("Alice");
        QTest::newRow("zero by letter ends it") << QByteArray("Alice\\0 hidden") << QStringLiteral("Alice");
        QTest::newRow("tab and line feed") << QByteArray("Lena\\x09Lines\\nsecond line <lena@example.org>")
                                           << QString::fromUtf8(Fixture::LenaUid);
        // gpg passes bytes that are not UTF-8 through raw.
        QTest::newRow("not utf-8") << QByteArray("a\xff"
                                                 "b")
                                   << QString::fromUtf8("a\xef\xbf\xbd"
                                                        "b");
        // Nothing is left before the zero byte, yet the record still counts: the key gets one user
        // id that is empty, not an empty list.
        QTest::newRow("zero first") << QByteArray("\\x00Alice") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void userId()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, expected);
        // gpg's bytes reach the parser decoded as Latin-1.
        const QString text = keyRecord("pub", "u", "2048", "1", "K", "1", "", "") + QLatin1Char('\n') +
                             uidRecord(QString::fromLatin1(field)) + QLatin1Char('\n');
        const KeyList keys = parsed(text);
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).userIds, QStringList(expected));
    }

    void malformed_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("outline");

        const QString nl(QLatin1Char('\n'));
        const QString pubA = keyRecord("pub", "u", "2048", "1", "A1", "1700000000", "", "scSC") + nl;
        const QString subA = keyRecord("sub", "u", "2048", "1", "A2", "1700000000", "", "e") + nl;

        QTest::newRow("empty text") << QString() << QString();
        QTest::newRow("only line feeds") << QStringLiteral("\n\n\n") << QString();
        QTest::newRow("a line of colons") << QStringLiteral("::::::::::::::::::::\n") << QString();
        QTest::newRow("not a listing") << QStringLiteral("gpg: keybox created\nhello world\n") << QString();
        // A record that needs a key is dropped when none has come yet. It is not kept for later
        // either: the pub record after it starts with one part, its own.
        QTest::newRow("sub before any key") << subA + pubA << QStringLiteral("A1[]");
        QTest::newRow("ssb before any key")
            << keyRecord("ssb", "u", "1", "1", "S", "1", "", "e") + nl << QString();
        QTest::newRow("uid before any key")
            << uidRecord(QStringLiteral("Nobody")) + nl + pubA << QStringLiteral("A1[]");
        QTest::newRow("fpr before any key") << fprRecord("F") + nl + pubA << QStringLiteral("A1[]");
        // The record is too short to be a key, so the sub record after it has no key to join and
        // is dropped as well; the result is empty, not a key made of a subkey.
        QTest::newRow("short pub") << QStringLiteral("pub:u:2048:1:A1\n") + subA << QString();
        // These two rows mark the limit. Five colons after the date end the record at column 11
        // and it is refused; one more colon and "sc" make the twelfth column, the capabilities,
        // and the key is accepted.
        QTest::newRow("pub with 11 columns")
            << QStringLiteral("pub:u:2048:1:A1:1700000000:::::\n") << QString();
        QTest::newRow("pub with 12 columns")
            << QStringLiteral("pub:u:2048:1:A1:1700000000::::::sc\n") << QStringLiteral("A1[]");
        // A short record costs only itself: the key before it stays as it was. The uid and fpr
        // rows that follow are too short to reach column 10, where their value would be.
        QTest::newRow("short sub") << pubA + QStringLiteral("sub:u:2048:1:A2\n") << QStringLiteral("A1[]");
        QTest::newRow("short uid") << pubA + QStringLiteral("uid:u::::1::H\n") << QStringLiteral("A1[]");
        QTest::newRow("short fpr") << pubA + QStringLiteral("fpr:::::F\n") << QStringLiteral("A1[]");
        QTest::newRow("bare record types") << QStringLiteral("pub\nsub\nuid\nfpr\nsec\nssb\n") << QString();
        // After the unusable lines the parser must still know the current key and part, so that
        // the subkey joins A1 and the fingerprint goes to A2.
        QTest::newRow("bad records between good ones")
            << pubA + QStringLiteral("uid\nfpr:\n::::\n") + subA + fprRecord("FA2") + nl
            << QStringLiteral("A1,A2/FA2[]");
        QTest::newRow("record type in upper case")
            << QStringLiteral("PUB:u:2048:1:A1:1::::::sc:\n") << QString();
    }

    void malformed()
    {
        QFETCH(QString, text);
        QFETCH(QString, outline);
        KeyList keys;
        QString path;
        // The call reports success for each of these texts, even for one that is no listing at
        // all. Bad input shows in what is missing from the result, so callers cannot use the
        // return value to recognize it.
        QVERIFY(parseKeyListing(text, &keys, &path));
        QCOMPARE(::outline(keys), outline);
    }

    void outputs()
    {
        const QString text = QStringLiteral("/k/pubring.kbx\n---\n") +
                             keyRecord("pub", "u", "2048", "1", "A1", "1700000000", "", "scSC") +
                             QLatin1Char('\n');
        // Either output may be nullptr, and both together as well; a caller passes only what it
        // wants to have.
        QVERIFY(parseKeyListing(text, nullptr, nullptr));

        QString path = QStringLiteral("untouched");
        QVERIFY(parseKeyListing(text, nullptr, &path));
        QCOMPARE(path, QStringLiteral("/k/pubring.kbx"));

        // What the outputs held before is replaced, not added to.
        KeyList keys = parsed(text);
        QVERIFY(parseKeyListing(text, &keys, &path));
        QCOMPARE(keys.size(), 1);
        // An empty text clears both outputs, which a parser that returned early on empty input
        // would fail to do, leaving the previous keys in the caller's list.
        QVERIFY(parseKeyListing(QString(), &keys, &path));
        QVERIFY(keys.isEmpty());
        QVERIFY(path.isEmpty());
    }

    void readerInPieces_data()
    {
        QTest::addColumn<QByteArray>("text");

        // The records are turned into bytes here because the reader takes what gpg writes, before
        // any decoding.
        const QByteArray pub =
            keyRecord("pub", "u", "2048", "1", "A1", "1700000000", "", "scSC").toLatin1() + '\n';
        const QByteArray sub =
            keyRecord("sub", "u", "2048", "1", "A2", "1700000000", "", "e").toLatin1() + '\n';
        const QByteArray uid = uidRecord(QStringLiteral("Alice")).toLatin1() + '\n';
        const QByteArray key = pub + fprRecord("FA1").toLatin1() + "\ngrp:::::::::GRIP1:\n" + uid + sub;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("header only") << QByteArray("/k/pubring.kbx\n---\n");
        QTest::newRow("header and key") << "/k/pubring.kbx\n---\n" + key;
        QTest::newRow("no header") << "tru::1:1797802838:0:3:1:5\n" + key + key;
        // Without a line feed at the end the last record is still incomplete when the pieces run
        // out, so it is finish() that has to take it.
        QTest::newRow("one line, no line feed") << pub.left(pub.size() - 1);
        QTest::newRow("one line") << pub;
        QTest::newRow("second line empty") << pub + '\n' + key;
        QTest::newRow("record above a separator") << pub + "-\n" + key;
        QTest::newRow("no trailing line feed") << key + uid.left(uid.size() - 1);
        QTest::newRow("blank lines") << "\n\n" + pub + "\n\n" + uid;
        QTest::newRow("Latin-1 bytes in a user id") << pub + "uid:u::::1::H::J\xc3\xb6rg \xff::::\n";
        // The length 16 counts the 15 characters of the record and the zero byte, which a plain
        // string literal would lose. The key that follows the zero byte must not appear in the
        // result.
        QTest::newRow("zero byte ends the listing") << key + QByteArray("pub:u:2048:1:B1\0", 16) + key;
        QTest::newRow("zero byte in the header") << QByteArray("/k/pub\0ring\n---\n", 17) + key;
        // readListing() decodes as Latin-1, so toLatin1() restores the bytes of the file exactly.
        QTest::newRow("public fixture listing") << readListing(QStringLiteral("public-keys.txt")).toLatin1();
        QTest::newRow("secret fixture listing") << readListing(QStringLiteral("secret-keys.txt")).toLatin1();
    }

    // Read piece by piece as gpg writes it, a listing gives what it gives read whole, wherever the
    // pieces end: in a line, between lines, in the header.
    void readerInPieces()
    {
        QFETCH(QByteArray, text);
        // The comparison text is cut at the first zero byte before it is parsed, while the reader
        // below is given all the bytes and has to stop there by itself.
        const int zero = text.indexOf('\0');
        KeyList whole;
        QString wholePath = QStringLiteral("stale");
        QVERIFY(parseKeyListing(QString::fromLatin1(zero < 0 ? text : text.left(zero)), &whole, &wholePath));

        QList<QList<QByteArray>> splits;
        // The step sizes put the breaks at different places; a text of 7 bytes with step 3 is
        // split as 3, 3 and 1. Step 1 puts a break between any two bytes, and 4096 leaves short
        // texts in one piece. An empty text gives no pieces at all, so finish() is also called
        // without add().
        for (const int step : {1, 3, 7, 64, 4096}) {
            QList<QByteArray> pieces;
            for (int at = 0; at < text.size(); at += step)
                pieces << text.mid(at, step);
            splits << pieces;
        }
        // A text of n bytes gives n + 1 splits in two, including those with an empty first or last
        // piece, and each split reads the whole text again, so the work grows with the square of
        // the size. Longer texts are covered by the fixed steps alone.
        const int twoPieceLimit = 600; // beyond it every split is too many runs
        for (int at = 0; at <= text.size() && text.size() <= twoPieceLimit; ++at)
            splits << (QList<QByteArray>() << text.left(at) << text.mid(at));

        // One reader serves all the splits, so finish() must also put it back to its starting
        // state. A leftover half line, a remembered header or the mark that a zero byte ended the
        // listing would spoil the next round.
        KeyListingReader reader;
        for (const QList<QByteArray> &pieces : std::as_const(splits)) {
            for (const QByteArray &piece : pieces)
                reader.add(piece);
            KeyList keys;
            QString path = QStringLiteral("stale");
            reader.finish(&keys, &path);
            QCOMPARE(path, wholePath);
            QCOMPARE(details(keys), details(whole));
        }
    }

    // liveListing() uses these rows too, so a listing added here is also compared with what the
    // installed gpg writes.
    void fixtureListings_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("secret");
        QTest::newRow("secret") << QStringLiteral("secret-keys.txt") << true;
        QTest::newRow("public") << QStringLiteral("public-keys.txt") << false;
    }

    // Listings written by gpg 2.2 for the fixture home.
    void fixtureListings()
    {
        QFETCH(QString, file);
        QFETCH(bool, secret);
        const QString text = readListing(file);
        QVERIFY2(!text.isEmpty(), qPrintable(QStringLiteral("no fixture listing %1").arg(file)));
        // A secret listing starts directly with a key and a public one with the trust record.
        // Neither begins with a path and separator, which is why the path is expected to be empty
        // further down.
        QVERIFY(text.startsWith(secret ? QStringLiteral("sec:") : QStringLiteral("tru:")));
        // Keygrips appear in the secret listing only; the public one was made without asking for
        // them.
        QCOMPARE(text.contains(QStringLiteral("\ngrp:")), secret);

        KeyList keys;
        QString path = QStringLiteral("stale");
        QVERIFY(parseKeyListing(text, &keys, &path));
        QVERIFY(path.isEmpty());
        QCOMPARE(keys.size(), secret ? 3 : 11);

        // gpg writes a fingerprint after every key and subkey; a v4 fingerprint ends in the key id.
        for (const GpgOp::KeyEntry &e : keys) {
            QCOMPARE(e.userIds.size(), 1);
            for (const GpgOp::KeyPart &p : e.parts) {
                // A v4 fingerprint has 40 hex digits and the key id is the last 16 of them:
                // EB5AA7D8BC99AEB8239547CB68909CA0A2A0166D belongs to 68909CA0A2A0166D. A
                // fingerprint attached to the wrong part would fail the check that follows.
                QCOMPARE(p.fingerprint.size(), 40);
                QVERIFY2(p.fingerprint.endsWith(p.id), qPrintable(p.fingerprint + QLatin1Char(' ') + p.id));
                QVERIFY(p.creationDate.isValid());
            }
        }

        const int sc = GpgOp::KeyPart::CanSign | GpgOp::KeyPart::CanCertify;
        const GpgOp::KeyEntry *alice = findByUid(keys, Fixture::AliceUid);
        QVERIFY(alice);
        QCOMPARE(alice->isTrusted, true);
        QCOMPARE(alice->parts.size(), 2);
        QCOMPARE(alice->parts.at(0).id, QLatin1String(Fixture::AliceId));
        QCOMPARE(alice->parts.at(0).fingerprint, QLatin1String(Fixture::AliceFingerprint));
        QCOMPARE(alice->parts.at(0).type, int(GpgOp::KeyPart::Rsa));
        QCOMPARE(alice->parts.at(0).bits, 2048);
        QCOMPARE(alice->parts.at(0).caps, sc);
        QCOMPARE(alice->parts.at(1).id, QLatin1String(Fixture::AliceSubkeyId));
        QCOMPARE(alice->parts.at(1).caps, int(GpgOp::KeyPart::CanEncrypt));

        const GpgOp::KeyEntry *bob = findByUid(keys, Fixture::BobUid);
        QVERIFY(bob);
        QCOMPARE(bob->parts.size(), 2);
        QCOMPARE(bob->parts.at(0).id, QLatin1String(Fixture::BobId));
        // An elliptic curve key has no type of its own here, so it is reported as unknown, with
        // its length of 255 bits still read from the record.
        QCOMPARE(bob->parts.at(0).type, int(GpgOp::KeyPart::UnknownAlgorithm));
        QCOMPARE(bob->parts.at(0).bits, 255);
        QCOMPARE(bob->parts.at(0).caps, sc);
        QCOMPARE(bob->parts.at(1).id, QLatin1String(Fixture::BobSubkeyId));
        QCOMPARE(bob->parts.at(1).type, int(GpgOp::KeyPart::UnknownAlgorithm));
        QCOMPARE(bob->parts.at(1).caps, int(GpgOp::KeyPart::CanEncrypt));

        // Raw UTF-8 and an escaped colon in the user id.
        const GpgOp::KeyEntry *joerg = findByUid(keys, Fixture::JoergUid);
        QVERIFY(joerg);
        QCOMPARE(joerg->parts.at(0).id, QLatin1String(Fixture::JoergId));

        QCOMPARE(alice->isRevoked || alice->isExpired || alice->isDisabled, false);

        // The secret listing holds just the three keys checked so far; the keys below exist in the
        // public listing alone, and looking them up would give nullptr.
        if (secret)
            return;
        // A tab and a line feed in a user id.
        const GpgOp::KeyEntry *lena = findByUid(keys, Fixture::LenaUid);
        QVERIFY(lena);
        QCOMPARE(lena->parts.at(0).id, QLatin1String(Fixture::LenaId));
        const GpgOp::KeyEntry *rita = findByUid(keys, Fixture::RitaUid);
        QVERIFY(rita);
        // Revoked, disabled and expired are checked on separate keys, each time together with a
        // flag that must stay off, so that one state cannot be reported as another.
        QCOMPARE(rita->isRevoked, true);
        QCOMPARE(rita->isDisabled, false);
        const GpgOp::KeyEntry *dora = findByUid(keys, Fixture::DoraUid);
        QVERIFY(dora);
        QCOMPARE(dora->isDisabled, true);
        QCOMPARE(dora->isRevoked, false);

        const GpgOp::KeyEntry *carol = findByUid(keys, Fixture::CarolUid);
        QVERIFY(carol);
        QCOMPARE(carol->isTrusted, true);
        const GpgOp::KeyEntry *dave = findByUid(keys, Fixture::DaveUid);
        QVERIFY(dave);
        QCOMPARE(dave->isTrusted, false);
        const GpgOp::KeyEntry *eve = findByUid(keys, Fixture::EveUid);
        QVERIFY(eve);
        QCOMPARE(eve->isTrusted, false);
        QCOMPARE(eve->isExpired, true);
        QCOMPARE(eve->isRevoked, false);
        QCOMPARE(eve->parts.at(0).creationDate,
                 QDateTime::fromSecsSinceEpoch(Fixture::EveCreated, QTimeZone::utc()));
        QCOMPARE(eve->parts.at(0).expirationDate,
                 QDateTime::fromSecsSinceEpoch(Fixture::EveExpiry, QTimeZone::utc()));

        // A key made today that expires after 2038 must not read as expired in 1970.
        const GpgOp::KeyEntry *frank = findByUid(keys, Fixture::FutureUid);
        QVERIFY(frank);
        QCOMPARE(frank->parts.size(), 2);
        QCOMPARE(frank->parts.at(0).id, QLatin1String(Fixture::FutureId));
        QCOMPARE(frank->parts.at(1).id, QLatin1String(Fixture::FutureSubkeyId));
        // Makes sure the fixture still does its job: with an expiry inside the signed 32-bit range
        // the comparisons below would pass even for a parser that cannot go beyond 2038.
        QVERIFY(Fixture::FutureExpiry > 2147483647LL);
        for (const GpgOp::KeyPart &p : frank->parts) {
            QCOMPARE(p.creationDate, QDateTime::fromSecsSinceEpoch(Fixture::FutureCreated, QTimeZone::utc()));
            QCOMPARE(p.expirationDate,
                     QDateTime::fromSecsSinceEpoch(Fixture::FutureExpiry, QTimeZone::utc()));
            QCOMPARE(p.expirationDate.date().year(), 2040);
        }
    }

    // A "grp" record gives the keygrip of the key part before it.
    void keygrips()
    {
        // Two parts get a keygrip and two do not: the second subkey has no grp record, and the
        // last key is followed by one that ends before column 10. An earlier value must not carry
        // over to either of them.
        const QString text =
            QStringList{
                QStringLiteral("grp:::::::::00000000000000000000000000000000000000AA:"),
                keyRecord("pub", "u", "255", "22", "P1", "1700000000", "", "scSC"),
                fprRecord("FPR1"),
                QStringLiteral("grp:::::::::1111111111111111111111111111111111111111:"),
                uidRecord(QStringLiteral("One")),
                keyRecord("sub", "u", "255", "18", "S1", "1700000000", "", "e"),
                fprRecord("FPR2"),
                QStringLiteral("grp:::::::::2222222222222222222222222222222222222222:"),
                keyRecord("sub", "u", "255", "18", "S2", "1700000000", "", "e"),
                keyRecord("pub", "u", "255", "22", "P2", "1700000000", "", "scSC"),
                QStringLiteral("grp:::"),
            }
                .join(QLatin1Char('\n'));
        const KeyList keys = parsed(text);
        QCOMPARE(keys.size(), 2);
        // The record before any key is skipped; a part without one, or after a short one, has none.
        QCOMPARE(keygripsOf(keys), (QStringList{QStringLiteral("1111111111111111111111111111111111111111"),
                                                QStringLiteral("2222222222222222222222222222222222222222"),
                                                QString(), QString()}));
        // grp and fpr records have their value in the same column, so this checks that the keygrip
        // after it did not replace the fingerprint.
        QCOMPARE(keys.at(0).parts.at(1).fingerprint, QStringLiteral("FPR2"));
    }

    // Fingerprints come out upper case, as gpg writes them, also from a listing that has them lower.
    void fingerprintCase()
    {
        // Upper case is what lets fingerprints from different sources be compared as plain
        // strings. The second one is already upper case and must pass through unchanged.
        const QString text = QStringList{keyRecord("pub", "u", "255", "22", "P1", "1700000000", "", "scSC"),
                                         fprRecord("abcdef0123456789abcdef0123456789abcdef01"),
                                         keyRecord("sub", "u", "255", "18", "S1", "1700000000", "", "e"),
                                         fprRecord("ABCDEF0123456789ABCDEF0123456789ABCDEF02")}
                                 .join(QLatin1Char('\n'));
        const KeyList keys = parsed(text);
        QCOMPARE(keys.size(), 1);
        QCOMPARE(keys.at(0).parts.at(0).fingerprint,
                 QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
        QCOMPARE(keys.at(0).parts.at(1).fingerprint,
                 QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF02"));
    }

    // gpg-connect-agent's answers to "GETINFO restricted", "KEYINFO --list": only a connection
    // the agent denies being restricted, with a listing that ends in OK, tells which keys exist.
    void agentKeyList_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QStringList>("keygrips");

        // The answer is an error line because the agent reports "no" to this question as an error
        // whose text is False. A plain OK means the connection is restricted, so here the ERR is
        // the good case.
        const QString notRestricted = QStringLiteral("ERR 67109120 False <GPG Agent>\n");
        const QString a = QStringLiteral("0844C5AE758EC02AF281BCA05B58FB49BAE321E6");
        const QString b = QStringLiteral("CF08BD3F4A4A7A96D602BE247719A12A5642902D");
        const QString onDisk = QStringLiteral("S KEYINFO %1 D - - - C - - -\n");
        const QString stub =
            QStringLiteral("S KEYINFO %1 T D2760001240102000005000012340000 OPENPGP.2 - - - - -\n");
        const QStringList none;
        // As gpg 2.2.40 and 2.4.7 answer.
        QTest::newRow("keys on disk and a card stub")
            << notRestricted + onDisk.arg(a) + stub.arg(b) + QStringLiteral("OK\n") << true
            << QStringList{a, b};
        // An empty list with a trusted answer says that there are no secret keys. The same empty
        // list with an untrusted answer says nothing, so callers need the return value to tell the
        // two apart.
        QTest::newRow("no keys") << notRestricted + QStringLiteral("OK\n") << true << none;
        QTest::newRow("restricted, gpg 2.2")
            << QStringLiteral("OK\nERR 67109115 Forbidden <GPG Agent>\n") << false << none;
        // The listing itself looks complete and empty. Only the first OK reveals that the
        // connection is restricted; without it the answer would read as "no secret keys exist".
        QTest::newRow("restricted, gpg 2.4: no keys at all") << QStringLiteral("OK\nOK\n") << false << none;
        QTest::newRow("restricted, with keys")
            << QStringLiteral("OK\n") + onDisk.arg(a) + QStringLiteral("OK\n") << false << none;
        QTest::newRow("listing refused")
            << notRestricted + QStringLiteral("ERR 67109115 Forbidden <GPG Agent>\n") << false << none;
        // An error other than False does not deny a restriction, so checking just for ERR in the
        // first line would be too loose.
        QTest::newRow("question unknown to the agent")
            << QStringLiteral("ERR 67109139 Unknown IPC command <GPG Agent>\nOK\n") << false << none;
        // The final OK is missing, so more keys might have followed; the one that was read is
        // thrown away too.
        QTest::newRow("listing cut short") << notRestricted + onDisk.arg(a) << false << none;
        QTest::newRow("nothing") << QString() << false << none;
        QTest::newRow("CR LF") << QString(notRestricted + onDisk.arg(a) + QStringLiteral("OK\n"))
                                      .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                               << true << QStringList{a};
        QTest::newRow("lower case") << notRestricted + onDisk.arg(a.toLower()) + QStringLiteral("OK\n")
                                    << true << QStringList{a};
        // Type X marks a key the agent does not have. It is left out of the list but does not make
        // the answer doubtful, unlike the unknown type Q in the next row, which rejects the whole
        // answer.
        QTest::newRow("a key that is missing")
            << notRestricted + QStringLiteral("S KEYINFO %1 X - - - - - - -\n").arg(a) + onDisk.arg(b) +
                   QStringLiteral("OK\n")
            << true << QStringList{b};
        QTest::newRow("unknown key type")
            << notRestricted + QStringLiteral("S KEYINFO %1 Q - - -\n").arg(a) + QStringLiteral("OK\n")
            << false << none;
        // One malformed keygrip, here 39 digits instead of 40, rejects the whole listing. Skipping
        // just that line would make an existing key look absent.
        QTest::newRow("keygrip too short")
            << notRestricted + onDisk.arg(a.left(39)) + QStringLiteral("OK\n") << false << none;
        QTest::newRow("keygrip not hex")
            << notRestricted + onDisk.arg(QString(a).replace(0, 1, QLatin1Char('G'))) + QStringLiteral("OK\n")
            << false << none;
        QTest::newRow("data line") << notRestricted + QStringLiteral("D 1234\nOK\n") << false << none;
        QTest::newRow("another status")
            << notRestricted + QStringLiteral("S PROGRESS x\nOK\n") << false << none;
        // The first OK ends the listing, and no further line may follow it, since the lines would
        // then no longer match the two questions asked.
        QTest::newRow("trailing text after the end")
            << notRestricted + onDisk.arg(a) + QStringLiteral("OK\nOK\n") << false << none;
    }

    void agentKeyList()
    {
        QFETCH(QString, answer);
        QFETCH(bool, trusted);
        QFETCH(QStringList, keygrips);
        // The list starts with a stale entry, so the rows that are not trusted also prove that the
        // parser empties it and leaves no old keygrips behind.
        QStringList got{QStringLiteral("stale")};
        QCOMPARE(parseAgentKeyList(answer, &got), trusted);
        QCOMPARE(got, keygrips);
    }

    // The secret listing made from the public listing's keygrips and the agent's answer is gpg's
    // own secret listing, record for record, also for a key whose primary secret is gone and for a
    // card stub; ListAgentKeys runs the real gpg-connect-agent.
    void keysHeldByAgent_data()
    {
        QTest::addColumn<bool>("deletePrimary"); // Alice's primary secret key
        QTest::addColumn<bool>("stubOnly");      // Bob: the subkey a card stub, the primary gone
        QTest::addColumn<bool>("noSecrets");
        QTest::newRow("as made") << false << false << false;
        QTest::newRow("primary secret deleted, subkey kept") << true << false << false;
        // The primary key file is deleted as well, so the stub is the one thing that keeps this
        // key in the secret listing.
        QTest::newRow("a card stub the only secret") << false << true << false;
        QTest::newRow("both") << true << true << false;
        QTest::newRow("no secret keys") << false << false << true;
    }

    void keysHeldByAgent()
    {
        VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                            "agent's keygrips are asked through");
        QFETCH(bool, deletePrimary);
        QFETCH(bool, stubOnly);
        QFETCH(bool, noSecrets);
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        GpgOp op(QStringLiteral("gpg"));
        op.setHomeDir(home.path());
        // This first listing supplies the keygrips, which name the key files to change; it has to
        // run before any of them is removed.
        op.doListSecretKeys();
        QVERIFY(runToEnd(op));
        // The copy is needed: op is used again for the later listings, while the two pointers
        // below lead into this list and must stay usable.
        const KeyList before = op.keys();
        const GpgOp::KeyEntry *alice = findByUid(before, Fixture::AliceUid);
        const GpgOp::KeyEntry *bob = findByUid(before, Fixture::BobUid);
        // Checks the pointers before the sizes, in that order, because && stops at the first false
        // operand; the code below indexes both parts of each key.
        QVERIFY(alice && bob && alice->parts.size() == 2 && bob->parts.size() == 2);
        const QString keys = home.path() + QStringLiteral("/private-keys-v1.d/");
        if (deletePrimary)
            QVERIFY(QFile::remove(keys + alice->parts.at(0).keygrip + QStringLiteral(".key")));
        if (stubOnly) {
            // The stub is made from the public key the agent reads for this keygrip, so the
            // subkey's own file must still be there at this point. Only the primary key's file is
            // removed afterwards.
            QVERIFY(makeCardStub(home.path(), bob->parts.at(1).keygrip));
            QVERIFY(QFile::remove(keys + bob->parts.at(0).keygrip + QStringLiteral(".key")));
        }
        if (noSecrets)
            QVERIFY(QDir(keys).removeRecursively() && QDir().mkdir(keys));
        // The key files were changed behind the agent's back. Stopping the daemons makes the
        // listings below come from an agent that starts with the files as they are now.
        gnupgHome::ThrowawayHome::stopDaemons(home.path());

        op.doListSecretKeys();
        QVERIFY(runToEnd(op));
        QVERIFY(op.success());
        // Each result is copied before op starts its next operation, as keys() reports on the
        // latest one.
        const KeyList gpgSecret = op.keys();
        op.doListPublicKeysWithKeygrips();
        QVERIFY(runToEnd(op));
        QVERIFY(op.success());
        const KeyList publicKeys = op.keys();
        // The match with the agent goes by keygrip, so a public part without one could not be
        // recognized as held, and the final comparison would fail with a less telling message.
        QVERIFY(!keygripsOf(publicKeys).contains(QString()));
        op.doListAgentKeys();
        QVERIFY(runToEnd(op));
        QVERIFY2(op.success(), qPrintable(op.readDiagnosticText()));

        // No card serials are passed in, so the built list has none where gpg's has one for the
        // stub. The comparison still holds because details() leaves that field out;
        // agentCardSerials() covers it separately.
        QCOMPARE(details(gpgVESKPlugin::keysHeldByAgent(publicKeys, op.agentKeygrips())), details(gpgSecret));
        QCOMPARE(gpgSecret.isEmpty(), noSecrets);
        // Both keys are expected in each row that has secrets, even with the primary secret gone:
        // one remaining secret subkey or stub is enough to list the whole key.
        QCOMPARE(findByUid(gpgSecret, Fixture::AliceUid) != nullptr, !noSecrets);
        QCOMPARE(findByUid(gpgSecret, Fixture::BobUid) != nullptr, !noSecrets);
    }

    // Asked not to start an agent, the agent question fails while none runs and leaves none
    // running; once one runs it answers.
    void agentKeysWithoutStartingAnAgent()
    {
        VESK_SKIP_ON_GPG_SQ("it ships no gpg-connect-agent, so none is beside the link named gpg that the "
                            "agent's keygrips are asked through");
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        gnupgHome::ThrowawayHome::stopDaemons(home.path());
        // The check for a running agent must not start one itself, hence --no-autostart. It goes
        // straight to gpg-connect-agent and not through the class being tested, so its answer is
        // independent.
        const QStringList askPid = QStringList() << QStringLiteral("--homedir") << home.path()
                                                 << QStringLiteral("--no-autostart")
                                                 << QStringLiteral("GETINFO pid") << QStringLiteral("/bye");
        GpgOp op(QStringLiteral("gpg"));
        op.setHomeDir(home.path());
        op.doListAgentKeys(false);
        QVERIFY(runToEnd(op));
        // The operation comes to its end normally and then reports failure. An empty keygrip list
        // alone would look like a home without secret keys, so success() is what tells the cases
        // apart.
        QVERIFY(!op.success());
        QVERIFY(op.agentKeygrips().isEmpty());
        QByteArray out;
        TestSupport::runProgram(QStringLiteral("gpg-connect-agent"), askPid, QByteArray(), &out);
        // A running agent would answer with a data line, which starts with "D " and holds its
        // process id. The exit status is not looked at, since being unable to connect is the
        // expected outcome.
        QVERIFY(!out.startsWith("D "));

        op.doListAgentKeys();
        QVERIFY(runToEnd(op));
        QVERIFY(op.success());
        // The call before it was allowed to start an agent, and that agent is still running, so
        // the same question that failed at first now gets an answer.
        op.doListAgentKeys(false);
        QVERIFY(runToEnd(op));
        QVERIFY(op.success());
        QVERIFY(!op.agentKeygrips().isEmpty());
    }

    // The installed gpg lists the fixture home as the committed listings show it.
    void liveListing_data() { fixtureListings_data(); }

    void liveListing()
    {
        VESK_SKIP_ON_GPG_SQ("it lists the keys in another order than gpg 2.2's committed listings");
        QFETCH(QString, file);
        QFETCH(bool, secret);
        TestSupport::TestHome home;
        QVERIFY(home.isValid());
        QByteArray out;
        QByteArray err;
        // Works on a copy, since the list command appended next differs between the two rows and
        // must not end up in the shared arguments.
        QStringList args = listArguments;
        args << (secret ? QStringLiteral("--list-secret-keys") : QStringLiteral("--list-public-keys"));
        QCOMPARE(home.gpg(args, QByteArray(), &out, &err), 0);

        KeyList live;
        QString path = QStringLiteral("stale");
        QVERIFY(parseKeyListing(QString::fromLatin1(out), &live, &path));
        QVERIFY(path.isEmpty());
        // Needed as a guard: if gpg printed nothing and the fixture file could not be read, both
        // sides of the last comparison would be empty and equal.
        QVERIFY(!live.isEmpty());
        // Compares parsed fields and not the raw text, so columns the parser does not read may
        // differ between the installed gpg and the one that wrote the fixture listings. The order
        // of the keys does count.
        QCOMPARE(details(live), details(parsed(readListing(file))));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included after
// it because a class with Q_OBJECT that is defined in a .cpp file needs its generated code
// compiled in the same place.
QTEST_GUILESS_MAIN(TestKeyListing)
#include "tst_keylisting.moc"
