// SPDX-License-Identifier: LGPL-2.1-or-later
// Prints what the registry lookup of the gpg program finds: "none" when nothing is configured, else
// "configured LENGTH [VALUE]" with bytes outside printable ASCII written as \xNN.
// scripts/windows-test.sh sets the registry up for each case and compares this line.
#include "gpgregistry_win.h"

#include <cstdio>
#include <string>

int main()
{
    std::string value;
    if (!gpgVESKPlugin::readGpgProgramValue(&value)) {
        std::puts("none");
        return 0;
    }
    std::printf("configured %u [", unsigned(value.size()));
    for (const unsigned char c : value) {
        if (c >= 0x20 && c < 0x7f)
            std::putchar(c);
        else
            std::printf("\\x%02x", c);
    }
    std::puts("]");
    return 0;
}
