// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_COMMANDS_H
#define VESK_PGP_COMMANDS_H

// The commands of vesk-pgp, the handlers of the command table (cliargs.h). Each returns the exit
// code; the session is ready (environment set, provider loaded when the command's row says so,
// prompts answered).

#include <QString>

class Session;
struct GlobalOptions;
struct Invocation;

// A change that cannot be undone: at a terminal (standard input) the user answers prompt with y or
// yes; a script says so with --yes beforehand. Otherwise tells "notDoing: ..." or notDone and
// returns false.
bool confirmChange(Session &s, const QString &prompt, const QString &notDoing, const QString &notDone);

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
int runDemo(Session &s, const Invocation &inv);
int runHelp(Session &s, const Invocation &inv);

// --version: vesk-pgp's own version and the gpg the plug-in runs (--plugin chooses the plug-in).
int printVersion(const GlobalOptions &options);

#endif
