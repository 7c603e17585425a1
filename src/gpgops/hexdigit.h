// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_HEXDIGIT_H
#define GPGVESKPLUGIN_HEXDIGIT_H

// The value of one hexadecimal digit in either case, -1 for any other byte. Plain C++ on purpose:
// the fake gpg of the tests, which uses no Qt, reads its escapes with the same function as the
// listing parser.

namespace gpgVESKPlugin {

constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace gpgVESKPlugin

#endif
