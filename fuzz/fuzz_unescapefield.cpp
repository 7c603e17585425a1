// SPDX-License-Identifier: LGPL-2.1-or-later
// gpg's backslash escapes in user ids. Decoding never grows a field, leaves a field without a
// backslash alone, undoes gpg's own escaping of any user id, and keeps what is no escape.

#include "fuzzsupport.h"

#include "gpgescape.h"
#include "keylisting.h"

using namespace gpgVESKPlugin;

namespace {

QByteArray escapeEveryByte(const QByteArray &in)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(in.size() * 4);
    for (const char c : in) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += '\\';
        out += 'x';
        out += hex[u >> 4];
        out += hex[u & 0xF];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = FuzzSupport::bytes(data, size);

    const QByteArray out = unescapeField(in);
    FUZZ_CHECK(out.size() <= in.size());
    if (!in.contains('\\'))
        FUZZ_CHECK(out == in);

    FUZZ_CHECK(unescapeField(escapeEveryByte(in)) == in);
    FUZZ_CHECK(unescapeField(TestSupport::escapeLikeGpg(in)) == in);

    // A backslash that starts no escape is kept with what follows it.
    QByteArray inert = in;
    inert.replace('\\', QByteArray("\\q"));
    FUZZ_CHECK(unescapeField(inert) == inert);

    // gpg escapes the backslash itself by doubling it.
    QByteArray doubled = in;
    doubled.replace('\\', QByteArray("\\\\"));
    FUZZ_CHECK(unescapeField(doubled) == in);
    return 0;
}
