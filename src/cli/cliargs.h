// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_CLIARGS_H
#define VESK_PGP_CLIARGS_H

// The command line of vesk-pgp: the one table of commands (name, options, arguments, handler),
// parsing and help texts.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

class Session;
struct Invocation;

struct OptionInfo
{
    const char *longName;  // without the leading "--"
    char shortName;        // 0: none
    const char *valueName; // nullptr: a flag without a value
    bool repeatable;
    const char *help;
    // gpg's spellings of the same option, space-separated long names ("clearsign clear-sign"):
    // accepted and stored under longName.
    const char *synonyms = nullptr;
};

using CommandHandler = int (*)(Session &, const Invocation &);

enum CommandFlag {
    LoadsProvider = 1,  // runs in a session with the plug-in loaded
    Prompts = 2,        // may need a passphrase
    FollowsKeyring = 4, // follows keyring changes after the key store has read the keyrings
};

// One row per command: everything the parser, the help and the dispatch know of it.
struct CommandInfo
{
    const char *name;
    const char *arguments; // synopsis after the options, e.g. "[FILE]"
    int minArguments;
    int maxArguments; // -1: any number
    const char *summary;
    const char *description;
    QList<OptionInfo> options;
    CommandHandler run;
    int flags; // CommandFlag
};

struct GlobalOptions
{
    QString homedir;
    QString plugin;
    bool alwaysTrust = false;
    int passphraseFd = -1;
    bool verbose = false;
    bool quiet = false;
    bool overwrite = false; // --yes: an existing output file is replaced
    bool assumeYes = false; // --yes: delete without asking
};

struct Invocation
{
    QString command;
    GlobalOptions global;
    bool help = false;
    bool version = false;
    QMap<QString, QStringList> options; // long name -> values, an empty string for each flag
    QStringList arguments;
    // The same values as given, byte for byte: file names are opened by these, since a name that
    // is not valid in the locale's encoding does not survive the round trip through QString.
    QMap<QString, QList<QByteArray>> rawOptions;
    QList<QByteArray> rawArguments;

    bool has(const char *name) const { return options.contains(QLatin1String(name)); }
    QString value(const char *name) const;
    QStringList values(const char *name) const { return options.value(QLatin1String(name)); }
    QByteArray rawValue(const char *name) const;
    QByteArray rawArgument(int i) const { return rawArguments.value(i); }
};

const QList<CommandInfo> &commandTable();
const CommandInfo *findCommand(const QString &name);

// Fills *inv from the arguments (without the program name). On wrong usage returns false with a
// one-line *error; inv->command names the command when it was recognised.
bool parseCommandLine(const QList<QByteArray> &args, Invocation *inv, QString *error);

// The general help (cmd nullptr) or one command's help.
QString helpText(const CommandInfo *cmd);

#endif
