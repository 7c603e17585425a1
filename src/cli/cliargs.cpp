// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cliargs.h"

#include "commands.h"
#include "keycommands.h"

namespace {

// Turns the words of the command line into an Invocation and builds the help texts, both from the
// same option and command tables, so an option that parses is also one the help shows.
// parseCommandLine walks the words once: the first plain word picks the command, each option is
// looked up among that command's options and then the global ones, and takeOption stores what was
// found. Values are kept twice, as decoded text and as the bytes that were typed, in lists that
// must grow together. Invocation::value and rawValue read those lists afterwards, under an
// option's long name. The tables are function-local statics, so pointers into them may be kept.
const OptionInfo optJson{"json", 0, nullptr, false, "print the key as a JSON document instead of text"};
// The columns are the long name, the short letter (0 for none), the name of the value (nullptr
// makes the option a flag), whether it may be repeated, the help text and, optionally, synonyms.
// An option defined here is shared by the commands that list it, so a change to its text or letter
// shows in each of them.
const OptionInfo optArmor{"armor", 'a', nullptr, false, "ASCII-armoured output"};
const OptionInfo optOutput{"output", 'o', "OUT", false,
                           "write the result to OUT (not over an existing file without --yes)"};

// These options are accepted before and after the command. Each name also needs its branch in
// takeOption: a new entry without one would parse and show in the help, but have no effect.
const QList<OptionInfo> &globalOptionInfos()
{
    static const QList<OptionInfo> table{
        {"homedir", 0, "DIR", false, "the GnuPG home gpg is run with (sets GNUPGHOME)"},
        {"always-trust", 0, nullptr, false, "encrypt to keys whose owner is not certified"},
        {"passphrase-fd", 0, "N", false, "read passphrases from descriptor N, one line per request"},
        {"plugin", 0, "PATH", false, "the provider plug-in file to load"},
        {"verbose", 'v', nullptr, false, "show gpg's diagnostic text on standard error"},
        {"quiet", 'q', nullptr, false, "no progress bar"},
        {"yes", 0, nullptr, false,
         "overwrite an existing output file; delete, expire, revoke without asking"},
        {"help", 'h', nullptr, false, "show help"},
        {"version", 0, nullptr, false, "show the version of vesk-pgp and of the gpg it runs"},
    };
    return table;
}

// Synonyms are long names in one string, separated by spaces: "clearsign clear-sign" gives two. An
// option without synonyms has a null pointer here, hence the test.
QStringList synonymsOf(const OptionInfo &o)
{
    return o.synonyms ? QString::fromLatin1(o.synonyms).split(QLatin1Char(' '), Qt::SkipEmptyParts)
                      : QStringList();
}

// Looks by long name or synonym when longName is not empty, else by the short letter. The result
// points into the table passed in, so that table has to outlive it; nullptr means no match.
const OptionInfo *findOption(const QList<OptionInfo> &table, const QString &longName, QChar shortName)
{
    for (const OptionInfo &o : table) {
        // The test of o.shortName keeps options without a letter out of the short search. The word
        // "--=x" arrives with an empty long name and a null QChar; without the test that null
        // would equal the 0 of the first option that has no letter, and the word would be taken
        // for that option.
        if (!longName.isEmpty() ? longName == QLatin1String(o.longName) || synonymsOf(o).contains(longName)
                                : (o.shortName && shortName == QLatin1Char(o.shortName)))
            return &o;
    }
    return nullptr;
}

QString formatOptions(const QList<OptionInfo> &table)
{
    QString out;
    for (const OptionInfo &o : table) {
        // The four spaces are as wide as "-o, ", so the long names line up whether or not an
        // option has a letter.
        QString left =
            o.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(o.shortName)) : QStringLiteral("    ");
        left += QStringLiteral("--") + QLatin1String(o.longName);
        if (o.valueName)
            left += QLatin1Char(' ') + QLatin1String(o.valueName);
        QString help = QLatin1String(o.help);
        // For --clear of the sign command this adds " (also --clearsign, --clear-sign)": the
        // separator carries the dashes of every name but the first.
        const QStringList synonyms = synonymsOf(o);
        if (!synonyms.isEmpty())
            help += QStringLiteral(" (also --") + synonyms.join(QStringLiteral(", --")) + QLatin1Char(')');
        // A negative field width pads on the right. "-o, --output OUT" has 16 characters and gets
        // 10 spaces; a left part longer than 26 is not cut, it pushes its help text to the right.
        out += QStringLiteral("  %1  %2\n").arg(left, -26).arg(help);
    }
    return out;
}

// Builds the usage line, for sign "vesk-pgp sign [-u KEYID]... [--clear] [-b] [-a] [-o OUT]
// [--json] [FILE]". The short letter is preferred where there is one. Options are bracketed
// without exception, so one that a command insists on has to say so in its help text.
QString synopsis(const CommandInfo &c)
{
    QString s = QStringLiteral("vesk-pgp ") + QLatin1String(c.name);
    for (const OptionInfo &o : c.options) {
        QString opt = o.shortName ? QStringLiteral("-%1").arg(QLatin1Char(o.shortName))
                                  : QStringLiteral("--") + QLatin1String(o.longName);
        if (o.valueName)
            opt += QLatin1Char(' ') + QLatin1String(o.valueName);
        s += QStringLiteral(" [") + opt + QStringLiteral("]");
        if (o.repeatable)
            s += QStringLiteral("...");
    }
    // Tests for an empty string by its first character, so a command without arguments must have
    // "" here and not nullptr.
    if (*c.arguments)
        s += QLatin1Char(' ') + QLatin1String(c.arguments);
    return s;
}

} // namespace

// Of several values the last one counts; callers of a repeatable option need values() to see them
// all. An option that was not given yields an empty string, and so does one given with an empty
// value such as "--comment=".
QString Invocation::value(const char *name) const
{
    const QStringList v = values(name);
    return v.isEmpty() ? QString() : v.last();
}

// Gives the value as the bytes that were typed, which suits file names: decoding to a QString can
// lose bytes that are not valid in the locale's encoding. The name must be the long name from the
// table, since takeOption files synonyms and short letters under it.
QByteArray Invocation::rawValue(const char *name) const
{
    const QList<QByteArray> v = rawOptions.value(QLatin1String(name));
    return v.isEmpty() ? QByteArray() : v.last();
}

// The columns are the name, the arguments as shown in the usage line, their least and greatest
// number (-1 for no limit), the summary, the description, the command's options, the function that
// runs it, and flags. The general help lists the commands in this order. A command's option is
// found before a global one, so reusing a global name or letter here would hide the global option
// once the command has been read.
const QList<CommandInfo> &commandTable()
{
    static const QList<CommandInfo> table{
        {"info",
         "",
         0,
         0,
         "show the provider, its features and the gpg it runs",
         "Loads the plug-in and prints the provider's name, version and features, the gpg\n"
         "program on PATH and its version line, and the GnuPG home in use.\n",
         {},
         runInfo,
         LoadsProvider},
        {"keys",
         "[QUERY...]",
         0,
         -1,
         "list the key store entries",
         "Lists the entries of the GnuPG key store: for each key whether the secret key is\n"
         "there (sec) or only the public key (pub), key id, fingerprint, creation and expiry\n"
         "dates, whether the key is trusted, REVOKED or disabled, and its user ids.\n"
         "With QUERY (a KEYID), only the keys it names; with several, the keys any of them\n"
         "names, in the keyring's order. A QUERY that names no key fails the command.\n",
         {{"secret", 0, nullptr, false, "only keys whose secret key is in the keyring"},
          {"json", 0, nullptr, false, "print a JSON document instead of text"}},
         runKeys,
         LoadsProvider},
        {"show",
         "[FILE]",
         0,
         1,
         "read key data and show its keys, without touching the keyring",
         "Reads key data (binary or ASCII-armoured) from FILE or standard input and prints\n"
         "the properties of every key in it; a key whose secret key the data holds is shown\n"
         "as sec. The keyring is not changed.\n",
         {{"json", 0, nullptr, false, "print a JSON document instead of text"}},
         runShow,
         LoadsProvider},
        {"import",
         "[FILE]",
         0,
         1,
         "import keys into the keyring",
         "Reads key data (binary or ASCII-armoured) from FILE or standard input and imports\n"
         "every key in it, public and secret keys alike (a secret key keeps its passphrase).\n"
         "Says for each key what happened: new key, unchanged, what was new in it, secret\n"
         "key imported, or why it was not imported. Fails when gpg could not import all of\n"
         "the data.\n",
         {{"json", 0, nullptr, false, "print a JSON document instead of text"}},
         runImport,
         LoadsProvider},
        {"export",
         "KEYID...",
         1,
         -1,
         "export public keys, or secret keys",
         "Writes the public keys KEYID... from the keyring to standard output or OUT, in one\n"
         "block of key data; with --secret their secret keys (gpg asks each key's passphrase).\n"
         "Every key must be exported, or nothing is written. Binary output is not written to\n"
         "a terminal: use -o OUT or --armor.\n",
         {{"secret", 0, nullptr, false, "export the secret keys"}, optArmor, optOutput},
         runExport,
         LoadsProvider | Prompts},
        {"delete",
         "KEYID",
         1,
         1,
         "delete a key from the keyring",
         "Deletes the public key KEYID from the keyring. A key whose secret key is in the\n"
         "keyring is deleted only with --secret, which deletes both. On a terminal it asks\n"
         "first (default no); when standard input is not a terminal it needs --yes.\n",
         {{"secret", 0, nullptr, false, "delete the secret key too"}},
         runDelete,
         LoadsProvider},
        {"generate",
         "\"NAME <MAIL>\"",
         1,
         1,
         "make a new key with an encryption subkey",
         "Makes a key for the user id with an encryption subkey and prints it. The new\n"
         "passphrase is asked twice at the terminal (once from --passphrase-fd).\n",
         {{"algo", 0, "ALGO", false, "default, ed25519, rsa3072 or rsa4096 (default: default)"},
          {"expires", 0, "WHEN", false, "never, or a count with d, w, m or y (default: 2y)"},
          {"no-passphrase", 0, nullptr, false, "make the key without a passphrase"},
          optJson},
         runGenerate,
         LoadsProvider | Prompts},
        {"trust",
         "KEYID LEVEL",
         2,
         2,
         "set a key's owner trust",
         "Sets how far certifications by the key's owner are relied on: undefined, never,\n"
         "marginal, full or ultimate (for your own keys).\n",
         {optJson},
         runTrust,
         LoadsProvider},
        {"certify",
         "KEYID",
         1,
         1,
         "certify a key with your own",
         "Certifies the key's user ids (or those given with --uid) with your secret key.\n",
         {{"local-user", 'u', "KEYID", false, "certify with this secret key (default: the only one)"},
          {"local", 0, nullptr, false, "a certification that is not exported"},
          {"uid", 0, "TEXT", true, "certify only this user id (repeatable)"},
          optJson},
         runCertify,
         LoadsProvider | Prompts},
        {"expire",
         "KEYID WHEN",
         2,
         2,
         "set the expiry of your key and its subkeys",
         "Sets the expiry (never, or a count with d, w, m or y) of one of your keys and of\n"
         "its subkeys. On a terminal it asks first (default no); when standard input is\n"
         "not a terminal it needs --yes.\n",
         {optJson},
         runExpire,
         LoadsProvider | Prompts},
        {"revoke",
         "KEYID",
         1,
         1,
         "revoke one of your keys",
         "Revokes one of your keys in the keyring, for good. On a terminal it asks first\n"
         "(default no); when standard input is not a terminal it needs --yes.\n",
         {{"reason", 0, "REASON", false, "unspecified, compromised, superseded or retired"},
          {"comment", 0, "TEXT", false, "a description of the reason"},
          optJson},
         runRevoke,
         LoadsProvider | Prompts},
        {"encrypt",
         "[FILE]",
         0,
         1,
         "encrypt (and optionally sign) a message",
         "Encrypts FILE or standard input to every recipient; with --sign-with it is signed\n"
         "as well. Binary output is not written to a terminal: use -o OUT or --armor. With\n"
         "--json the keys gpg refused and the signatures it made go to standard output as\n"
         "a JSON document, and the message to -o OUT.\n",
         {{"recipient", 'r', "KEYID", true, "encrypt to this key (repeatable; required without --symmetric)"},
          {"sign-with", 'u', "KEYID", false, "also sign with this secret key", "local-user"},
          {"symmetric", 'c', nullptr, false, "encrypt with a passphrase too (or alone)"},
          optArmor,
          optOutput,
          {"json", 0, nullptr, false, "print what gpg reported as a JSON document"}},
         runEncrypt,
         LoadsProvider | Prompts},
        {"decrypt",
         "[FILE]",
         0,
         1,
         "decrypt a message",
         "Decrypts FILE or standard input. When the message is signed, the signer and the\n"
         "verdict go to standard error; a bad signature, or one by a key that is not in the\n"
         "keyring, fails the command and nothing is written. The plaintext is kept in a\n"
         "private temporary file until gpg's outcome is known. With --json the facts of the\n"
         "message (recipients, the key that decrypted it, signatures) go to standard output,\n"
         "and the plaintext to -o OUT.\n",
         {optOutput, {"json", 0, nullptr, false, "print the message's facts as a JSON document"}},
         runDecrypt,
         LoadsProvider | Prompts},
        {"sign",
         "[FILE]",
         0,
         1,
         "sign a message",
         "Signs FILE or standard input with the secret key KEYID: a signed message, a\n"
         "clear-text signature (--clear) or a detached signature (--detach). A binary\n"
         "result is not written to a terminal: use -o OUT or --armor. With --json the\n"
         "signatures gpg made (and the keys it refused) go to standard output as a JSON\n"
         "document, and the result to -o OUT.\n",
         {{"local-user", 'u', "KEYID", true, "sign with this secret key (required, repeatable)"},
          {"clear", 0, nullptr, false, "clear-text signature", "clearsign clear-sign"},
          {"detach", 'b', nullptr, false, "detached signature", "detach-sign"},
          optArmor,
          optOutput,
          {"json", 0, nullptr, false, "print what gpg reported as a JSON document"}},
         runSign,
         LoadsProvider | Prompts},
        {"verify",
         "[FILE]",
         0,
         1,
         "verify a signature",
         "Verifies a signed or clear-signed message in FILE or standard input, or, with\n"
         "--signature, a detached signature over FILE. Prints the signer's key id, user id,\n"
         "the signature time (UTC) and the verdict. Runs gpg once; keeps no content.\n",
         {{"signature", 0, "SIGFILE", false, "the detached signature of FILE"},
          {"json", 0, nullptr, false, "print a JSON document instead of text"}},
         runVerify,
         LoadsProvider | Prompts},
        {"watch",
         "",
         0,
         0,
         "report keyring changes until interrupted",
         "Prints a line with the time and the keys added, removed or changed each time the\n"
         "key store reports that the keyrings changed. Ctrl-C (or SIGTERM) stops it.\n",
         {},
         runWatch,
         LoadsProvider | FollowsKeyring},
        {"demo",
         "",
         0,
         0,
         "show the whole system at work in a throwaway GnuPG home",
         "Makes a throwaway GnuPG home, creates keys for Alice, Bob and Carol with gpg, and\n"
         "then, through the plug-in only, lists keys, signs, encrypts, decrypts, verifies,\n"
         "rejects a tampered message, exports, reads, deletes and imports a key. Ends with a\n"
         "summary table; exits 0 only when every step did what it should.\n",
         {},
         runDemo,
         LoadsProvider | FollowsKeyring},
        {"help", "[COMMAND]", 0, 1, "show help for vesk-pgp or a command", "", {}, runHelp, 0},
    };
    return table;
}

// The match is exact and case-sensitive, with no abbreviations. The pointer refers to the static
// table and stays valid for the rest of the run; nullptr means there is no such command.
const CommandInfo *findCommand(const QString &name)
{
    for (const CommandInfo &c : commandTable()) {
        if (name == QLatin1String(c.name))
            return &c;
    }
    return nullptr;
}

namespace {

// Takes one option with its value into *inv: a command's option into the option map, a global one
// into its field. False, with *error set, when it is given twice or its value is wrong.
bool takeOption(const OptionInfo &option, bool global, const QString &value, const QByteArray &rawValue,
                Invocation *inv, QString *error)
{
    // Storing under the table's long name brings all spellings together. For encrypt, "-u A
    // --local-user B" is reported as --sign-with given twice, because local-user is its synonym.
    const QString name = QLatin1String(option.longName);
    if (!global) {
        // Only a command's options are held to one use. A global option given again simply sets
        // its field again, so "--homedir A --homedir B" leaves B.
        if (inv->options.contains(name) && !option.repeatable) {
            *error = QStringLiteral("option --%1 given twice").arg(name);
            return false;
        }
        // A flag is stored too, with an empty value, so the presence of its name in the map is
        // what tells that it was given. Both maps are appended to together, which keeps the text
        // and the bytes of one use at the same index.
        inv->options[name] << value;
        inv->rawOptions[name] << rawValue;
        return true;
    }
    GlobalOptions &g = inv->global;
    if (name == QLatin1String("homedir")) {
        g.homedir = value;
    } else if (name == QLatin1String("plugin")) {
        g.plugin = value;
    } else if (name == QLatin1String("always-trust")) {
        g.alwaysTrust = true;
    } else if (name == QLatin1String("verbose")) {
        g.verbose = true;
    } else if (name == QLatin1String("quiet")) {
        g.quiet = true;
    } else if (name == QLatin1String("yes")) {
        // One option answers two questions, whether an existing output file may be replaced and
        // whether confirmations are skipped; they are separate fields so that code can test the
        // one it means.
        g.overwrite = true;
        g.assumeYes = true;
    } else if (name == QLatin1String("help")) {
        inv->help = true;
    } else if (name == QLatin1String("version")) {
        inv->version = true;
    } else if (name == QLatin1String("passphrase-fd")) {
        bool ok = false;
        // toInt yields 0 for text that is no number, and 0 is standard input, so ok has to be
        // checked as well as the sign: "abc" fails on ok, "-1" on the range.
        g.passphraseFd = value.toInt(&ok);
        if (!ok || g.passphraseFd < 0) {
            *error = QStringLiteral("--passphrase-fd needs a descriptor number, not '%1'").arg(value);
            return false;
        }
    }
    return true;
}

// The command's option of that name, else the global one; *global tells which.
const OptionInfo *lookUpOption(const CommandInfo *cmd, const QString &longName, QChar shortName, bool *global)
{
    // Before the command has been read cmd is null and only global options are known: "vesk-pgp
    // keys --json" parses, while "vesk-pgp --json keys" ends with an unknown option. *global is
    // also true when nothing matches, so callers test the returned pointer first.
    const OptionInfo *option = cmd ? findOption(cmd->options, longName, shortName) : nullptr;
    *global = !option;
    return option ? option : findOption(globalOptionInfos(), longName, shortName);
}

// The hint leads to the help of the command in hand, "see vesk-pgp keys --help", or to the general
// help when there is none yet. Both texts go through a single arg() call, which fills the places
// in one pass, so a "%2" typed by the user is printed as it is.
QString unknownOption(const QString &arg, const CommandInfo *cmd)
{
    return QStringLiteral("unknown option '%1' (see vesk-pgp %2--help)")
        .arg(arg, cmd ? QLatin1String(cmd->name) + QLatin1Char(' ') : QString());
}

// Meant for options that take a value, since it prints valueName: "option --output needs a value
// OUT".
QString missingValue(const OptionInfo &option)
{
    return QStringLiteral("option --%1 needs a value %2")
        .arg(QLatin1String(option.longName), QLatin1String(option.valueName));
}

} // namespace

// Expects the words without the program name, as the first plain word is taken for the command. On
// false, *error holds the message and *inv may be partly filled, so it should not be used. True
// does not promise a command: with global options alone, or no words at all, inv->command is left
// as it was.
bool parseCommandLine(const QList<QByteArray> &rawArgs, Invocation *inv, QString *error)
{
    QStringList args;
    // args and rawArgs share their indices: the decoded word is used for matching, the bytes at
    // the same index are what gets stored as raw.
    for (const QByteArray &a : rawArgs)
        args << QString::fromLocal8Bit(a);
    const CommandInfo *cmd = nullptr;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        const QByteArray rawArg = rawArgs.at(i);
        // A lone "-" is an ordinary argument, which the commands' help uses for standard input. An
        // empty word counts as an argument as well. After "--" even the command may follow, and
        // words with a leading dash are taken literally.
        if (optionsEnded || arg == QLatin1String("-") || !arg.startsWith(QLatin1Char('-'))) {
            if (!cmd) {
                cmd = findCommand(arg);
                if (!cmd) {
                    *error = QStringLiteral("unknown command '%1' (see vesk-pgp help)").arg(arg);
                    return false;
                }
                inv->command = arg;
            } else {
                inv->arguments << arg;
                inv->rawArguments << rawArg;
            }
            continue;
        }
        // Reached only for the first "--"; a later one has already been taken as an argument by
        // the branch above.
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        bool global = false;
        if (arg.startsWith(QLatin1String("--"))) {
            // Only the first '=' separates name and value. "--output=a=b" has eq at 6, so the name
            // is "output" and the value starts at 2 + 6 + 1 = 9, which gives "a=b".
            QString longName = arg.mid(2);
            const int eq = longName.indexOf(QLatin1Char('='));
            if (eq >= 0)
                longName.truncate(eq);
            const OptionInfo *option = lookUpOption(cmd, longName, QChar(), &global);
            if (!option) {
                *error = unknownOption(arg, cmd);
                return false;
            }
            QString value;
            QByteArray rawValue;
            // A flag must come without '=': "--json=yes" is refused rather than having its value
            // dropped.
            if (option->valueName) {
                if (eq >= 0) {
                    value = arg.mid(2 + eq + 1);
                    // The cut is searched for anew in the bytes because positions in the decoded
                    // text need not match byte positions. The name before it has matched a table
                    // entry, so the first '=' is the same one in both. "--output=" is accepted
                    // with an empty value.
                    rawValue = rawArg.mid(rawArg.indexOf('=') + 1);
                } else if (i + 1 < args.size()) {
                    // The next word is the value whatever it looks like: in "--output --json" the
                    // file is named "--json". Advancing i keeps the loop from reading that word
                    // again, and the line below relies on i having moved already.
                    value = args.at(++i);
                    rawValue = rawArgs.at(i);
                } else {
                    *error = missingValue(*option);
                    return false;
                }
            } else if (eq >= 0) {
                *error = QStringLiteral("option --%1 takes no value").arg(QLatin1String(option->longName));
                return false;
            }
            if (!takeOption(*option, global, value, rawValue, inv, error))
                return false;
            continue;
        }
        // Short options may be bundled, as with gpg: "-ar bob" is "-a -r bob". The first one that
        // takes a value takes the rest of the word ("-rbob"), or else the next word.
        for (int j = 1; j < arg.size(); ++j) {
            // Every letter is looked up on its own, so one word can mix the command's flags with
            // global ones, as "-av" does for export. The lookup sets global anew for each letter,
            // as takeOption needs it.
            const OptionInfo *option = lookUpOption(cmd, QString(), arg.at(j), &global);
            // The message quotes only the letter at fault: "-axb" is reported as "-x" when the
            // command has -a but no -x.
            if (!option) {
                *error =
                    unknownOption(j == 1 && arg.size() == 2 ? arg : QStringLiteral("-") + arg.at(j), cmd);
                return false;
            }
            if (!option->valueName) {
                if (!takeOption(*option, global, QString(), QByteArray(), inv, error))
                    return false;
                continue;
            }
            QString value;
            QByteArray rawValue;
            // In "-arbob" the r is at j = 2 and the value is the word from 3 on, "bob". An '=' is
            // not special here: "-r=bob" gives the value "=bob".
            if (j + 1 < arg.size()) {
                value = arg.mid(j + 1);
                // Every letter before the value is an option letter, one byte each.
                rawValue = rawArg.mid(j + 1);
            } else if (i + 1 < args.size()) {
                value = args.at(++i);
                rawValue = rawArgs.at(i);
            } else {
                *error = missingValue(*option);
                return false;
            }
            if (!takeOption(*option, global, value, rawValue, inv, error))
                return false;
            // The value has used up the rest of the word; going on would read the letters of "bob"
            // as options.
            break;
        }
    }
    // Help and version requests skip the argument count, so "vesk-pgp delete --help" works without
    // a KEYID. They don't excuse earlier mistakes: an unknown option or command anywhere in the
    // line has already returned false.
    if (!cmd || inv->help || inv->version)
        return true;
    const int n = inv->arguments.size();
    // Only the number of arguments is checked here. "trust KEY" has one of two and gets "missing
    // KEYID LEVEL", the whole argument text; "delete A B" has one too many and gets "unexpected
    // argument 'B'", the last word given. A negative maximum, as for keys and export, sets no
    // upper limit.
    if (n < cmd->minArguments || (cmd->maxArguments >= 0 && n > cmd->maxArguments)) {
        *error = n < cmd->minArguments
                     ? QStringLiteral("missing %1").arg(QLatin1String(cmd->arguments))
                     : QStringLiteral("unexpected argument '%1'").arg(inv->arguments.last());
        return false;
    }
    return true;
}

// A null cmd gives the general help, otherwise the help of that command. The text comes from the
// tables, so a new command or option appears without a change here.
QString helpText(const CommandInfo *cmd)
{
    if (!cmd) {
        QString out = QStringLiteral("Usage: vesk-pgp [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGUMENTS]\n\n"
                                     "OpenPGP with GnuPG through the vesk-gnupg plug-in.\n\nCommands:\n");
        // The width of 8 fits "generate", the longest command name; a longer one would push its
        // summary out of the column.
        for (const CommandInfo &c : commandTable())
            out += QStringLiteral("  %1  %2\n").arg(QLatin1String(c.name), -8).arg(QLatin1String(c.summary));
        out += QStringLiteral("\nGlobal options (before or after the command):\n") +
               formatOptions(globalOptionInfos());
        out +=
            QStringLiteral("\nKEYID is a key id, a fingerprint (with or without 0x) or part of a user id.\n"
                           "Short options may be bundled, as with gpg: -ar KEYID is -a -r KEYID.\n"
                           "FILE - or no FILE means standard input. File names are taken as bytes.\n"
                           "-o OUT: an existing file is refused without --yes, the input file always;\n"
                           "a file is replaced only by a whole result (temporary file, then rename);\n"
                           "a device or a FIFO is written into directly. A binary result is not written\n"
                           "to a terminal (use -o OUT or --armor).\n"
                           "Text from keys, messages and gpg is printed with control characters\n"
                           "escaped (\\x1b); --json keeps it exact.\n"
                           "Exit status: 0 success, 1 the operation failed or a signature is bad,\n"
                           "2 wrong usage; SIGINT, SIGTERM, SIGHUP: cleaned up, then that signal's.\n\n"
                           "Start with: vesk-pgp demo\n"
                           "Help on one command: vesk-pgp COMMAND --help\n");
        return out;
    }
    QString out = QStringLiteral("Usage: %1\n\n%2\n").arg(synopsis(*cmd), QLatin1String(cmd->summary));
    // The help command has an empty description, and the test keeps a stray blank line out of its
    // text. As with the arguments, the pointer itself must not be null.
    if (*cmd->description)
        out += QLatin1Char('\n') + QLatin1String(cmd->description);
    // Commands without options of their own, such as info and watch, get no empty "Options:"
    // heading.
    if (!cmd->options.isEmpty())
        out += QStringLiteral("\nOptions:\n") + formatOptions(cmd->options);
    out += QStringLiteral("\nGlobal options:\n") + formatOptions(globalOptionInfos());
    return out;
}
