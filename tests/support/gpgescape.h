// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_GPGESCAPE_H
#define VESK_GPGESCAPE_H

#include <QByteArray>

namespace TestSupport {

// A user id escaped as gpg writes it in a colon listing (measured with 2.2.40 and 2.4.7): line
// feed, carriage return, form feed, vertical tab, backspace and zero by letter, every other control
// byte, DEL, the colon and the backslash as \xHH, all other bytes raw.
inline QByteArray escapeLikeGpg(const QByteArray &in)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    for (const char c : in) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char *named = nullptr;
        switch (c) {
        case '\n':
            named = "\\n";
            break;
        case '\r':
            named = "\\r";
            break;
        case '\f':
            named = "\\f";
            break;
        case '\v':
            named = "\\v";
            break;
        case '\b':
            named = "\\b";
            break;
        case '\0':
            named = "\\0";
            break;
        default:
            break;
        }
        if (named) {
            out += named;
        } else if (u < 0x20 || u == 0x7f || c == ':' || c == '\\') {
            out += '\\';
            out += 'x';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace TestSupport

#endif
