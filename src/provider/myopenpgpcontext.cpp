// SPDX-License-Identifier: LGPL-2.1-or-later
#include "myopenpgpcontext.h"

#include "mymessagecontext.h"

namespace gpgVESKPlugin {

// Registers under the type name "openpgp" and builds a new message context on its own provider at
// each createMessage() call; clone() yields null.
MyOpenPGPContext::MyOpenPGPContext(VESK::Provider *p) : VESK::SMSContext(p, QStringLiteral("openpgp"))
{
}

VESK::Provider::Context *MyOpenPGPContext::clone() const
{
    return nullptr;
}

VESK::MessageContext *MyOpenPGPContext::createMessage()
{
    return new MyMessageContext(provider());
}

} // namespace gpgVESKPlugin
