// SPDX-License-Identifier: LGPL-2.1-or-later
// vesk-pgp: OpenPGP on the command line through the vesk-gnupg provider plug-in.

#include "cliargs.h"
#include "commands.h"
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
    if (inv.version)
        return printVersion(inv.global);
    if (inv.command.isEmpty()) {
        printTo(inv.help ? stdout : stderr, helpText(nullptr));
        return inv.help ? ExitSuccess : ExitUsage;
    }
    const CommandInfo *cmd = findCommand(inv.command);
    if (inv.help) {
        printTo(stdout, helpText(cmd));
        return ExitSuccess;
    }

    StopSignals stop;
    int code = ExitFailure;
    // A command that reads the keyrings once has no use for a watch on them.
    VESK::setProperty(QStringLiteral("pgp-keystore-no-watch"), !(cmd->flags & FollowsKeyring));
    {
        // Everything the command made (gpg runs, temporary files and homes) is cleaned up here,
        // also when a stop signal cut the command short.
        Session session(inv.command, inv.global);
        if (!(cmd->flags & LoadsProvider))
            code = cmd->run(session, inv);
        else if (!session.prepareEnvironment())
            code = ExitUsage;
        else if (!session.loadProvider())
            code = ExitFailure;
        else {
            if (cmd->flags & Prompts)
                session.installTerminalHandler();
            code = cmd->run(session, inv);
        }
    }
    StopSignals::exitWithPendingSignal();
    return code;
}
