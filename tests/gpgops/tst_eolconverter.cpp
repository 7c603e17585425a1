// SPDX-License-Identifier: LGPL-2.1-or-later
#include "eolconverter.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace gpgVESKPlugin;

using Chunks = QList<QByteArray>;
using Counts = QList<int>;

namespace {

// Runs the chunks as one stream through a fresh converter and returns everything it gave out. The
// flush at the end belongs to the result: without it, a CR ending the last chunk would be missing,
// as "a\r" alone converts to "a" and the CR comes only from flush().
QByteArray convertChunks(EolConverter::Mode mode, const Chunks &chunks)
{
    EolConverter c;
    c.setup(mode);
    QByteArray out;
    for (const QByteArray &chunk : chunks)
        out += c.convert(chunk);
    out += c.flush();
    return out;
}

// Bytes drawn mostly from the characters that matter here, so that CR LF pairs, lone CRs, CR at
// chunk ends and runs of line ends all turn up.
QByteArray randomData(QRandomGenerator &rng, int size, bool withCr)
{
    // The order matters: without CRs only the first three entries, 'a', 'b' and LF, are drawn. The
    // doubled LF and CR make line ends likelier than other bytes.
    static const char alphabet[] = {'a', 'b', '\n', '\r', '\n', '\r', '\0', 'x'};
    const int choices = withCr ? 8 : 3;
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        char c = alphabet[rng.bounded(choices)];
        // About one byte in eight is drawn from the whole byte range, so zero bytes and values
        // above 127 occur too.
        if (rng.bounded(8) == 0)
            c = char(rng.bounded(256));
        // The draw from the whole range can yield a CR even when none is wanted.
        if (!withCr && c == '\r')
            c = 'z';
        data[i] = c;
    }
    return data;
}

// Cuts data into pieces of 0 to 39 bytes that joined in order give data again. An empty piece
// leaves pos where it was and the loop draws again; empty data gives no chunks at all.
Chunks randomCut(QRandomGenerator &rng, const QByteArray &data)
{
    Chunks chunks;
    int pos = 0;
    while (pos < data.size()) {
        // Empty chunks included: they must not disturb a held CR.
        const int len = qMin(int(rng.bounded(40)), data.size() - pos);
        chunks << data.mid(pos, len);
        pos += len;
    }
    return chunks;
}

} // namespace

// Qt Test runs each slot once per row that its _data slot adds, or once if it has none. The tests
// make their own converters, so no held CR or byte count passes from one row to the next.
class TestEolConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fromGpg_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("crlf") << Chunks{QByteArray("a\r\nb")} << QByteArray("a\nb");
        QTest::newRow("lone cr") << Chunks{QByteArray("a\rb")} << QByteArray("a\rb");
        // Only the CR directly before the LF goes; the one before it is data and stays.
        QTest::newRow("cr cr lf") << Chunks{QByteArray("\r\r\n")} << QByteArray("\r\n");
        QTest::newRow("lone lf") << Chunks{QByteArray("a\nb\n")} << QByteArray("a\nb\n");
        QTest::newRow("lf cr") << Chunks{QByteArray("\n\r")} << QByteArray("\n\r");
        QTest::newRow("empty") << Chunks{QByteArray()} << QByteArray();
        QTest::newRow("no chunks") << Chunks() << QByteArray();
        QTest::newRow("cr | lf") << Chunks{QByteArray("a\r"), QByteArray("\nb")} << QByteArray("a\nb");
        QTest::newRow("cr | x") << Chunks{QByteArray("a\r"), QByteArray("xb")} << QByteArray("a\rxb");
        // The held CR is let go when another CR follows, and that second CR then pairs with the
        // LF.
        QTest::newRow("cr | cr lf") << Chunks{QByteArray("\r"), QByteArray("\r\n")} << QByteArray("\r\n");
        QTest::newRow("cr | cr | lf")
            << Chunks{QByteArray("\r"), QByteArray("\r"), QByteArray("\n")} << QByteArray("\r\n");
        QTest::newRow("cr | empty | lf")
            << Chunks{QByteArray("a\r"), QByteArray(), QByteArray("\n")} << QByteArray("a\n");
        QTest::newRow("ends in cr") << Chunks{QByteArray("a\r\nb\r")} << QByteArray("a\nb\r");
        QTest::newRow("cr | empty at end") << Chunks{QByteArray("a\r"), QByteArray()} << QByteArray("a\r");
        // The lengths are given because a QByteArray made from a bare literal would end at the
        // first zero byte.
        QTest::newRow("zero bytes") << Chunks{QByteArray("\0\r\n\0", 4)} << QByteArray("\0\n\0", 3);
    }

    void fromGpg()
    {
        QFETCH(Chunks, chunks);
        QFETCH(QByteArray, expected);
        QCOMPARE(convertChunks(EolConverter::FromGpg, chunks), expected);
    }

    // Looks at the single calls, where the joined output of fromGpg() would hide when the CR
    // appears: convert() keeps it back, an empty chunk does not release it, and flush() gives it
    // out once.
    void fromGpgHoldsTrailingCr()
    {
        EolConverter c;
        c.setup(EolConverter::FromGpg);
        QCOMPARE(c.convert("ab\r"), QByteArray("ab"));
        QCOMPARE(c.convert(QByteArray()), QByteArray());
        QCOMPARE(c.flush(), QByteArray("\r"));
        QCOMPARE(c.flush(), QByteArray());

        // setup() starts a new stream: a held CR is dropped.
        QCOMPARE(c.convert("x\r"), QByteArray("x"));
        c.setup(EolConverter::FromGpg);
        QCOMPARE(c.convert("\ny"), QByteArray("\ny"));
        QCOMPARE(c.flush(), QByteArray());
    }

    void toGpg_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("lf") << QByteArray("a\nb") << QByteArray("a\r\nb");
        // Each LF gets a CR whatever stands before it, so existing pairs are not recognised as
        // line ends.
        QTest::newRow("crlf gets another cr") << QByteArray("a\r\n") << QByteArray("a\r\r\n");
        QTest::newRow("no lf") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("lone cr") << QByteArray("a\rb") << QByteArray("a\rb");
        QTest::newRow("only lfs") << QByteArray("\n\n") << QByteArray("\r\n\r\n");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("long run of lfs")
            << QByteArray("x") + QByteArray(5000, '\n') + QByteArray("y")
            << QByteArray("x") + QByteArray("\r\n").repeated(5000) + QByteArray("y");
    }

    void toGpg()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        EolConverter c;
        c.setup(EolConverter::ToGpg);
        QCOMPARE(c.convert(input), expected);
        // In this direction no byte is ever held back, so flush() has nothing to add.
        QCOMPARE(c.flush(), QByteArray());

        EolConverter whole;
        whole.setup(EolConverter::ToGpg);
        QCOMPARE(whole.convertAll(input), expected);
    }

    // Reports count converted bytes, expectations count the caller's. "a\nb\n" becomes the six
    // bytes a CR LF b CR LF: a report of 4 covers a CR LF b, three of them the caller's, and the
    // remaining 2 cover CR LF, one of them the caller's.
    void accounting_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<Counts>("reports");
        QTest::addColumn<Counts>("expected");

        const Chunks twoLines{QByteArray("a\nb\n")};
        QTest::newRow("4 then 2") << twoLines << Counts{4, 2} << Counts{3, 1};
        QTest::newRow("all 6") << twoLines << Counts{6} << Counts{4};
        QTest::newRow("byte by byte") << twoLines << Counts{1, 1, 1, 1, 1, 1} << Counts{1, 0, 1, 1, 0, 1};
        QTest::newRow("across chunks")
            << Chunks{QByteArray("ab\ncd"), QByteArray("ef\n")} << Counts{10} << Counts{8};
        // The converted stream is ab CR LF cdef CR LF. The first 3 end on an inserted CR and count
        // 2, the next 4 (LF c d e) count in full, and the last 3 (f CR LF) count 2.
        QTest::newRow("across chunks in parts")
            << Chunks{QByteArray("ab\ncd"), QByteArray("ef\n")} << Counts{3, 4, 3} << Counts{2, 4, 2};
        QTest::newRow("nothing converted") << Chunks() << Counts{5} << Counts{0};
        QTest::newRow("no lf") << Chunks{QByteArray("abc")} << Counts{2, 1, 1} << Counts{2, 1, 0};
        // Three converted bytes exist, so a report of 5 counts only the caller's two, and later
        // reports find nothing left.
        QTest::newRow("more than handed out") << Chunks{QByteArray("a\n")} << Counts{5, 3} << Counts{2, 0};
        QTest::newRow("zero report") << Chunks{QByteArray("a\n")} << Counts{0, 3} << Counts{0, 2};
    }

    void accounting()
    {
        QFETCH(Chunks, chunks);
        QFETCH(Counts, reports);
        QFETCH(Counts, expected);
        EolConverter c;
        c.setup(EolConverter::ToGpg);
        for (const QByteArray &chunk : chunks)
            c.convert(chunk);
        Counts got;
        for (int written : reports)
            got << c.toCallerCount(written);
        QCOMPARE(got, expected);
    }

    // Without the second setup() the six converted bytes would count as 4 for the caller.
    void setupForgetsBookkeeping()
    {
        EolConverter c;
        c.setup(EolConverter::ToGpg);
        c.convert("a\nb\n");
        c.setup(EolConverter::ToGpg);
        QCOMPARE(c.toCallerCount(6), 0);
    }

    void randomCuts_data()
    {
        QTest::addColumn<quint32>("seed");
        // Fixed seeds make a failure repeatable, and the row name tells which one to rerun.
        for (quint32 seed : {1u, 2u, 3u, 42u, 1234u, 99991u})
            QTest::addRow("seed %u", seed) << seed;
    }

    // However the stream is cut, the result is that of the whole stream; LF to CR LF and back gives
    // the original when it held no CR.
    void randomCuts()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        for (int round = 0; round < 50; ++round) {
            const QByteArray data = randomData(rng, int(rng.bounded(600)), true);
            const Chunks chunks = randomCut(rng, data);

            EolConverter from;
            from.setup(EolConverter::FromGpg);
            const QByteArray fromWhole = from.convertAll(data);
            // QByteArray's own replace serves as the independent reference; it changes its object
            // in place, hence the copy.
            QCOMPARE(fromWhole, QByteArray(data).replace("\r\n", "\n"));
            QCOMPARE(convertChunks(EolConverter::FromGpg, chunks), fromWhole);

            EolConverter to;
            to.setup(EolConverter::ToGpg);
            const QByteArray toWhole = to.convertAll(data);
            QCOMPARE(toWhole, QByteArray(data).replace("\n", "\r\n"));
            QCOMPARE(convertChunks(EolConverter::ToGpg, chunks), toWhole);

            const QByteArray plain = randomData(rng, int(rng.bounded(600)), false);
            const Chunks plainChunks = randomCut(rng, plain);
            const QByteArray there = convertChunks(EolConverter::ToGpg, plainChunks);
            // The converted bytes are cut afresh, so a cut can fall between an inserted CR and its
            // LF.
            QCOMPARE(convertChunks(EolConverter::FromGpg, randomCut(rng, there)), plain);
        }
    }

    // Reports of any size, interleaved with conversion, always add up to the caller's bytes: after k
    // converted bytes are reported, the caller has had k minus the inserted CRs among them.
    void randomAccounting()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        for (int round = 0; round < 50; ++round) {
            const QByteArray data = randomData(rng, int(rng.bounded(600)), true);
            const Chunks chunks = randomCut(rng, data);

            // insertedBefore[k]: inserted CRs among the first k converted bytes.
            QList<int> insertedBefore{0};
            // For "a\nb" the list becomes 0, 0, 1, 1, 1: an LF adds two entries, one for its CR
            // and one for itself. With k = 2 (a CR) the caller has had 2 - 1 = 1 byte.
            for (char b : data) {
                if (b == '\n')
                    insertedBefore << insertedBefore.last() + 1;
                insertedBefore << insertedBefore.last();
            }

            EolConverter c;
            c.setup(EolConverter::ToGpg);
            int handedOut = 0;
            int reported = 0;
            int callerTotal = 0;
            auto report = [&](int n) {
                callerTotal += c.toCallerCount(n);
                reported += n;
            };
            for (const QByteArray &chunk : chunks) {
                handedOut += c.convert(chunk).size();
                // The coin toss often leaves converted bytes unreported, so later reports span
                // several chunks. The first condition also keeps the range of the next draw above
                // zero.
                while (reported < handedOut && rng.bounded(2)) {
                    report(1 + int(rng.bounded(quint32(handedOut - reported))));
                    QCOMPARE(callerTotal, reported - insertedBefore.at(reported));
                }
            }
            if (reported < handedOut)
                report(handedOut - reported);
            QCOMPARE(reported, handedOut);
            QCOMPARE(callerTotal, int(data.size()));
        }
    }

    // Qt Test finds rows by the test's name plus _data, so sharing the seeds takes a slot of its
    // own.
    void randomAccounting_data() { randomCuts_data(); }
};

QTEST_GUILESS_MAIN(TestEolConverter)
#include "tst_eolconverter.moc"
