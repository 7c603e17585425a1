// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_CLIARGS_H
#define VESK_PGP_CLIARGS_H

// The command line of vesk-pgp: commands, their options, parsing and help texts.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

struct OptionInfo
{
    const char *longName;  // without the leading "--"
    char shortName;        // 0: none
    const char *valueName; // nullptr: a flag without a value
    bool repeatable;
    const char *help;
};

struct CommandInfo
{
    const char *name;
    const char *arguments; // synopsis after the options, e.g. "[FILE]"
    int minArguments;
    int maxArguments;
    const char *summary;
    const char *description;
    QList<OptionInfo> options;
};

struct GlobalOptions
{
    QString homedir;
    QString plugin;
    bool alwaysTrust = false;
    int passphraseFd = -1;
    bool verbose = false;
    bool quiet = false;
};

struct Invocation
{
    QString command;
    GlobalOptions global;
    bool help = false;
    QMap<QString, QStringList> options; // long name -> values, an empty string for each flag
    QStringList arguments;

    bool has(const char *name) const { return options.contains(QLatin1String(name)); }
    QString value(const char *name) const;
    QStringList values(const char *name) const { return options.value(QLatin1String(name)); }
};

const QList<CommandInfo> &commandTable();
const CommandInfo *findCommand(const QString &name);

// Fills *inv from the arguments (without the program name). On wrong usage returns false with a
// one-line *error; inv->command names the command when it was recognised.
bool parseCommandLine(const QStringList &args, Invocation *inv, QString *error);

// The general help (cmd nullptr) or one command's help.
QString helpText(const CommandInfo *cmd);

#endif
