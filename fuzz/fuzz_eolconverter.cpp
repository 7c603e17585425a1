// SPDX-License-Identifier: LGPL-2.1-or-later
// Both directions of the line-ending converter, fed in pieces the input chooses. However a stream
// is cut, the output is the one of the whole stream; in the direction to gpg, the caller's counts
// derived from gpg's reports never exceed what the caller wrote, and add up to it exactly once gpg
// has reported every converted byte.

#include "fuzzsupport.h"

#include "eolconverter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>

using namespace gpgVESKPlugin;

namespace {

QByteArray expectedFromGpg(const QByteArray &in)
{
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        if (in.at(i) == '\r' && i + 1 < in.size() && in.at(i + 1) == '\n')
            continue;
        out += in.at(i);
    }
    return out;
}

QByteArray expectedToGpg(const QByteArray &in)
{
    QByteArray out = in;
    out.replace('\n', QByteArray("\r\n"));
    return out;
}

void fromGpg(FuzzedDataProvider &fdp)
{
    EolConverter conv;
    conv.setup(EolConverter::FromGpg);
    QByteArray stream, out;
    while (fdp.remaining_bytes() > 0) {
        const size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 16);
        const std::string piece = fdp.ConsumeBytesAsString(n);
        const QByteArray chunk(piece.data(), int(piece.size()));
        stream += chunk;
        out += conv.convert(chunk);
    }
    out += conv.flush();
    FUZZ_CHECK(conv.flush().isEmpty());
    FUZZ_CHECK(out == expectedFromGpg(stream));

    EolConverter whole;
    whole.setup(EolConverter::FromGpg);
    FUZZ_CHECK(whole.convertAll(stream) == out);
}

void toGpg(FuzzedDataProvider &fdp)
{
    EolConverter conv;
    conv.setup(EolConverter::ToGpg);
    QByteArray stream, out;
    qint64 handedOut = 0; // converted bytes not yet reported by gpg
    qint64 callerCounted = 0;
    while (fdp.remaining_bytes() > 0) {
        if (fdp.ConsumeBool()) {
            const size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 16);
            const std::string piece = fdp.ConsumeBytesAsString(n);
            const QByteArray chunk(piece.data(), int(piece.size()));
            stream += chunk;
            const QByteArray converted = conv.convert(chunk);
            out += converted;
            handedOut += converted.size();
        } else {
            // Mostly reports within what gpg was given; now and then one beyond it.
            const bool beyond = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
            const int maxReport = int(beyond ? handedOut + 8 : handedOut);
            const int written = fdp.ConsumeIntegralInRange<int>(0, maxReport);
            const int caller = conv.toCallerCount(written);
            FUZZ_CHECK(caller >= 0 && caller <= written);
            callerCounted += caller;
            handedOut = qMax<qint64>(0, handedOut - written);
            FUZZ_CHECK(callerCounted <= stream.size());
        }
    }
    FUZZ_CHECK(conv.flush().isEmpty());
    FUZZ_CHECK(out == expectedToGpg(stream));

    EolConverter whole;
    whole.setup(EolConverter::ToGpg);
    FUZZ_CHECK(whole.convertAll(stream) == out);

    // gpg reports the rest: the caller has then been told of every byte it wrote, no more.
    if (handedOut > 0)
        callerCounted += conv.toCallerCount(int(handedOut));
    FUZZ_CHECK(conv.toCallerCount(1) == 0);
    FUZZ_CHECK(callerCounted == stream.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    if (fdp.ConsumeBool())
        toGpg(fdp);
    else
        fromGpg(fdp);
    return 0;
}
