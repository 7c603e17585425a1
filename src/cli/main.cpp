// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp: OpenPGP on the command line through the vesk-gnupg provider plug-in.

#include "cliargs.h"
#include "commands.h"
#include "demo.h"
#include "fileio.h"
#include "session.h"
#include "terminal.h"

#include <vesk/properties.h>

#include <QCoreApplication>

#include <cstdio>

namespace {

// What one command may hold at once: the event loop's wake-up pipes, the plug-in, the runner's
// pipes to a gpg and the process's own, the files, with room for gpg's start-up (it inherits our
// limit). Measured need is about 32 beyond standard input, output and error; below it, Qt's and
// GLib's start-up or a gpg start fail, some by aborting the process.
constexpr int NeededDescriptors = 64;

using Command = int (*)(Session &, const Invocation &);

struct Dispatch
{
    const char *name;
    Command run;
    bool prompts;        // may need a passphrase
    bool followsKeyring; // follows keyring changes after the key store has read the keyrings
};

int runDemo(Session &s, const Invocation &)
{
    return runDemoTour(s);
}

const Dispatch dispatchTable[] = {
    {"info", runInfo, false, false},      {"keys", runKeys, false, false},
    {"show", runShow, false, false},      {"import", runImport, false, false},
    {"export", runExport, false, false},  {"delete", runDelete, false, false},
    {"encrypt", runEncrypt, true, false}, {"decrypt", runDecrypt, true, false},
    {"sign", runSign, true, false},       {"verify", runVerify, true, false},
    {"watch", runWatch, false, true},     {"demo", runDemo, false, true},
};

// The arguments as the system gave them: file names are bytes, whatever the locale says.
QList<QByteArray> rawArguments(int argc, char **argv)
{
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    return args;
}

void printTo(FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

int usageError(const QString &command, const QString &message)
{
    printTo(stderr, command.isEmpty() ? QStringLiteral("vesk-pgp: %1\n").arg(message)
                                      : QStringLiteral("vesk-pgp: %1: %2\n").arg(command, message));
    return ExitUsage;
}

int runHelp(const Invocation &inv)
{
    if (inv.arguments.isEmpty()) {
        printTo(stdout, helpText(nullptr));
        return ExitSuccess;
    }
    const CommandInfo *cmd = findCommand(inv.arguments.first());
    if (!cmd)
        return usageError(inv.command, QStringLiteral("unknown command '%1'").arg(inv.arguments.first()));
    printTo(stdout, helpText(cmd));
    return ExitSuccess;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything makes a thread, an event dispatcher or a file.
    int spare = 0;
    if (!haveSpareDescriptors(NeededDescriptors, &spare)) {
        std::fprintf(
            stderr, "vesk-pgp: too few file descriptors: it needs %d free, the limit (ulimit -n) leaves %d\n",
            NeededDescriptors, spare);
        return ExitFailure;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vesk-pgp"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_PGP_VERSION));

    Invocation inv;
    QString error;
    if (!parseCommandLine(rawArguments(argc, argv), &inv, &error))
        return usageError(inv.command, error);
    if (inv.command.isEmpty()) {
        printTo(inv.help ? stdout : stderr, helpText(nullptr));
        return inv.help ? ExitSuccess : ExitUsage;
    }
    if (inv.command == QLatin1String("help"))
        return runHelp(inv);
    if (inv.help) {
        printTo(stdout, helpText(findCommand(inv.command)));
        return ExitSuccess;
    }

    for (const Dispatch &d : dispatchTable) {
        if (inv.command != QLatin1String(d.name))
            continue;
        StopSignals stop;
        int code = ExitFailure;
        // A command that reads the keyrings once has no use for a watch on them.
        VESK::setProperty(QStringLiteral("pgp-keystore-no-watch"), !d.followsKeyring);
        {
            // Everything the command made (gpg runs, temporary files and homes) is cleaned up
            // here, also when a stop signal cut the command short.
            Session session(inv.command, inv.global);
            if (!session.prepareEnvironment())
                code = ExitUsage;
            else if (!session.loadProvider())
                code = ExitFailure;
            else {
                if (d.prompts)
                    session.installTerminalHandler();
                code = d.run(session, inv);
            }
        }
        StopSignals::exitWithPendingSignal();
        return code;
    }
    return usageError(QString(), QStringLiteral("unknown command '%1'").arg(inv.command));
}
