// SPDX-License-Identifier: LGPL-2.1-or-later
// The runner's cutting of the status stream into lines, fed in pieces the input chooses (the first
// byte seeds the piece sizes, the rest is the stream). However the stream is cut, the lines handed
// out are the prefixed lines of the whole stream, in order, and only the unfinished last line is
// held.

#include "fuzzsupport.h"

#include "gpgproc.h"
#include "gpgproc_p.h"

#include <QStringList>

using namespace gpgVESKPlugin;

namespace {

QStringList expectedLines(const QByteArray &stream, QByteArray *tail)
{
    QStringList lines;
    int from = 0;
    for (int lf = stream.indexOf('\n'); lf >= 0; lf = stream.indexOf('\n', from)) {
        const QString line = QString::fromUtf8(stream.mid(from, lf - from));
        if (line.startsWith(QLatin1String("[GNUPG:] ")))
            lines += line.mid(9);
        from = lf + 1;
    }
    *tail = stream.mid(from);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::ensureApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static GPGProc *proc = new GPGProc;
    static GPGProc::Private *d = proc->findChild<GPGProc::Private *>();
    FUZZ_CHECK(d);
    proc->reset();
    if (size == 0)
        return 0;

    unsigned seed = data[0];
    const QByteArray stream = FuzzSupport::bytes(data + 1, size - 1);

    QStringList got;
    int at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const int n = qMin(int((seed >> 16) % 24), int(stream.size() - at));
        const QByteArray piece = stream.mid(at, n);
        at += n;
        const bool added = d->splitStatusData(piece);
        const QStringList fresh = proc->readStatusLines();
        FUZZ_CHECK(added == !fresh.isEmpty());
        got += fresh;
        FUZZ_CHECK(!d->statusBuffer.contains('\n'));
    }

    QByteArray tail;
    FUZZ_CHECK(got == expectedLines(stream, &tail));
    FUZZ_CHECK(d->statusBuffer == tail);
    for (const QString &line : std::as_const(got))
        FUZZ_CHECK(!line.contains(QLatin1Char('\n')));
    return 0;
}
