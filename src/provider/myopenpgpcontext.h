// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef GPGVESKPLUGIN_MYOPENPGPCONTEXT_H
#define GPGVESKPLUGIN_MYOPENPGPCONTEXT_H

#include <vesk/contexts.h>

namespace gpgVESKPlugin {

// The host's OpenPGP messaging system ("openpgp"). Its only work is making message contexts; it
// holds no state and cannot be copied.
class MyOpenPGPContext : public VESK::SMSContext
{
    Q_OBJECT
public:
    explicit MyOpenPGPContext(VESK::Provider *p);

    VESK::Provider::Context *clone() const override;
    // The caller owns the returned context.
    VESK::MessageContext *createMessage() override;
};

} // namespace gpgVESKPlugin

#endif
