// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_KEYCOMMANDS_H
#define VESK_PGP_KEYCOMMANDS_H

// The key management commands of vesk-pgp, through VESK::Keyring. Each returns the exit code.

class Session;
struct Invocation;

int runGenerate(Session &s, const Invocation &inv);
int runTrust(Session &s, const Invocation &inv);
int runCertify(Session &s, const Invocation &inv);
int runExpire(Session &s, const Invocation &inv);
int runRevoke(Session &s, const Invocation &inv);

#endif
