// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_COMMANDS_H
#define VESK_PGP_COMMANDS_H

// The commands of vesk-pgp. Each returns the exit code; the session is ready (environment set,
// provider loaded, prompts answered).

class Session;
struct Invocation;

int runInfo(Session &s, const Invocation &inv);
int runKeys(Session &s, const Invocation &inv);
int runShow(Session &s, const Invocation &inv);
int runImport(Session &s, const Invocation &inv);
int runExport(Session &s, const Invocation &inv);
int runDelete(Session &s, const Invocation &inv);
int runEncrypt(Session &s, const Invocation &inv);
int runDecrypt(Session &s, const Invocation &inv);
int runSign(Session &s, const Invocation &inv);
int runVerify(Session &s, const Invocation &inv);
int runWatch(Session &s, const Invocation &inv);

#endif
