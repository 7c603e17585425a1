// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/properties.h>
#include <vesk/securearray.h>

#include <cstdio>

int main()
{
    const VESK::SecureArray secret("secret");
    std::printf("vesk %x, secure array of %d\n", static_cast<unsigned>(VESK::veskVersion()), secret.size());
    return secret.size() == 6 ? 0 : 1;
}
