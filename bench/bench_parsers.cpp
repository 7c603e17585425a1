// SPDX-License-Identifier: LGPL-2.1-or-later
// Throughput of the line-ending converter and the key listing parser.
//
// The converter runs on 64 MiB of text with 70-byte lines, once as a single chunk and once cut into
// 64 KiB chunks (what a pipe read delivers), next to a plain copy of the same bytes into a new
// QByteArray. The parser reads a generated listing of 10,000 keys shaped as gpg 2.2 writes it.

#include "eolconverter.h"
#include "keylisting.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

#include <cstring>

using namespace gpgVESKPlugin;

namespace {

// Generates all input in memory, so no gpg process runs and no file is read while timing. The two
// conversion benchmarks share one timed loop, which cuts static text into slices and feeds them in
// order to a fresh converter. The copy benchmark walks the same chunk sizes, so its rate is the
// yardstick for theirs. The parser benchmark builds its listing before its loop and checks the key
// count afterwards.
constexpr int TextSize = 64 * 1024 * 1024;
constexpr int LineLength = 70; // line end included
constexpr int ListingKeys = 10000;

// Fills exactly TextSize bytes, breaking the line when the letters and the line end together make
// 70: 69 letters and LF, or 68 letters and CR LF. 67108864 is 958698 full lines plus 4 bytes, so
// the text ends in "abcd" without a line end.
QByteArray makeText(bool crlf)
{
    QByteArray text(TextSize, Qt::Uninitialized);
    char *p = text.data();
    const char *const end = p + TextSize;
    const int eol = crlf ? 2 : 1;
    int col = 0;
    while (p < end) {
        if (col == LineLength - eol) {
            if (crlf)
                *p++ = '\r';
            // Checked again because the CR may have taken the last byte of the buffer.
            if (p < end)
                *p++ = '\n';
            col = 0;
            continue;
        }
        *p++ = char('a' + col % 26);
        ++col;
    }
    return text;
}

const QByteArray &callerText()
{
    // Built on first use and kept until exit, so slices that point into it stay valid.
    static const QByteArray text = makeText(false);
    return text;
}

const QByteArray &gpgText()
{
    static const QByteArray text = makeText(true);
    return text;
}

QString makeListing()
{
    QString text;
    // A key with one user ID takes about 350 characters and one with two about 460. Only every
    // fourth key has two, so the text never outgrows this reservation.
    text.reserve(ListingKeys * 460);
    // This record belongs to no key and must not add to the parsed count.
    text += QStringLiteral("tru::1:1797802838:0:3:1:5\n");
    for (int i = 0; i < ListingKeys; ++i) {
        // Distinct for each key and padded to 16 digits: i = 1 gives 1000000000001EEF. Subkey IDs
        // start with 2 instead, so the two ranges never meet.
        const QString id = QStringLiteral("%1")
                               .arg(0x1000000000000000ULL + quint64(i) * 7919, 16, 16, QLatin1Char('0'))
                               .toUpper();
        const QString sub = QStringLiteral("%1")
                                .arg(0x2000000000000000ULL + quint64(i) * 7919, 16, 16, QLatin1Char('0'))
                                .toUpper();
        // 24 digits; with the 16 of an ID they make a 40-digit fingerprint that ends in that ID.
        const QString fprHead = QStringLiteral("0C5030760C8898C73D02D41F");
        const bool rsa = i % 2 == 0;
        // Every fifth key, from the first on, has the expiry 2208988800, which is above 2147483647
        // and so does not fit a signed 32-bit integer. The others leave the field empty.
        text += QStringLiteral("pub:%1:%2:%3:%4:1797802833:%5::-:::scESC::::::23::0:\n")
                    .arg(i % 3 ? QStringLiteral("f") : QStringLiteral("-"))
                    .arg(rsa ? 2048 : 255)
                    .arg(rsa ? 1 : 22)
                    .arg(id)
                    .arg(i % 5 ? QString() : QStringLiteral("2208988800"));
        text += QStringLiteral("fpr:::::::::%1%2:\n").arg(fprHead, id);
        text += QStringLiteral("uid:f::::1797802833::550A088279198BA2D09CB0D7455BB8BDF8B98E69::"
                               "User %1 <user%1@example.org>::::::::::0:\n")
                    .arg(i);
        // The name carries the two UTF-8 bytes of an o-umlaut as separate characters, and \x3a for
        // a colon, which would otherwise end the field.
        if (i % 4 == 0)
            text += QStringLiteral("uid:f::::1797802833::450A088279198BA2D09CB0D7455BB8BDF8B98E69::"
                                   "J\u00c3\u00b6rg %1\\x3a work <j%1@example.org>::::::::::0:\n")
                        .arg(i);
        text += QStringLiteral("sub:%1:%2:%3:%4:1797802833::::::e::::::23:\n")
                    .arg(i % 3 ? QStringLiteral("f") : QStringLiteral("-"))
                    .arg(rsa ? 2048 : 255)
                    .arg(rsa ? 1 : 18)
                    .arg(sub);
        text += QStringLiteral("fpr:::::::::%1%2:\n").arg(fprHead, sub);
    }
    return text;
}

// Call after the timed loop, since iterations() is 0 before it. The counter takes the bytes of one
// iteration, and the library scales them by the iteration count and divides by the time.
void setRate(benchmark::State &state, qint64 bytesPerIteration)
{
    state.SetBytesProcessed(state.iterations() * bytesPerIteration);
    state.counters["MB/s"] =
        benchmark::Counter(double(bytesPerIteration) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): chunk size, 0 for the whole text in one chunk.
int chunkSize(const benchmark::State &state)
{
    return state.range(0) ? int(state.range(0)) : TextSize;
}

void BM_PlainCopy(benchmark::State &state)
{
    const QByteArray &src = callerText();
    const int chunk = chunkSize(state);
    for (auto _ : state) {
        for (int pos = 0; pos < src.size(); pos += chunk) {
            const int n = qMin(chunk, int(src.size()) - pos);
            // Allocated inside the loop so that the rate includes a new array per chunk, not just
            // the memcpy.
            QByteArray out(n, Qt::Uninitialized);
            std::memcpy(out.data(), src.constData() + pos, size_t(n));
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    setRate(state, src.size());
}

void convertInChunks(benchmark::State &state, EolConverter::Mode mode, const QByteArray &src)
{
    const int chunk = chunkSize(state);
    // Slices of the source, cut beforehand so that only the conversion is timed.
    QList<QByteArray> chunks;
    // fromRawData copies nothing, so src must outlive the list. In the CR LF text no 64 KiB cut
    // separates a pair: the cuts fall at even offsets, and each LF sits at an odd one.
    for (int pos = 0; pos < src.size(); pos += chunk)
        chunks << QByteArray::fromRawData(src.constData() + pos, qMin(chunk, int(src.size()) - pos));
    for (auto _ : state) {
        // One converter per pass sees all pieces in order and is then flushed, so no state carries
        // over into the next pass.
        EolConverter c;
        c.setup(mode);
        for (const QByteArray &piece : chunks) {
            QByteArray out = c.convert(piece);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::DoNotOptimize(c.flush());
        benchmark::ClobberMemory();
    }
    setRate(state, src.size());
}

void BM_ToGpg(benchmark::State &state)
{
    convertInChunks(state, EolConverter::ToGpg, callerText());
}

void BM_FromGpg(benchmark::State &state)
{
    convertInChunks(state, EolConverter::FromGpg, gpgText());
}

void BM_ParseKeyListing(benchmark::State &state)
{
    const QString text = makeListing();
    QList<GpgOp::KeyEntry> keys;
    for (auto _ : state) {
        parseKeyListing(text, &keys, nullptr);
        benchmark::DoNotOptimize(keys.size());
    }
    // The list is reused across passes, so this also fails if entries pile up from one pass to the
    // next.
    if (keys.size() != ListingKeys)
        state.SkipWithError("the listing did not parse into the expected number of keys");
    state.SetItemsProcessed(state.iterations() * ListingKeys);
    state.counters["keys/s"] = benchmark::Counter(ListingKeys, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

// Each Arg registers a separate run and becomes range(0), which chunkSize() reads; 64 KiB gives
// 1024 chunks.
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToGpg)->Arg(0)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromGpg)->Arg(0)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKeyListing)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
