// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_FILEIO_H
#define VESK_PGP_FILEIO_H

// Files as vesk-pgp reads and writes them: named by the bytes given on the command line, every
// read error reported (never taken for the end of the data), and an output that replaces nothing
// until the whole result is there.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// True for "" and "-": standard input or output.
bool isStandardStream(const QByteArray &name);
// The name as it is shown in messages: "standard input" / "standard output" or the escaped name.
QString shownFileName(const QByteArray &name, bool input);

class InputFile
{
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // FILE, or standard input for "" and "-". The path is walked one component at a time, and a
    // symbolic link on it is followed only when it is ours or root's, or the owner's of a folder
    // nobody else may write into: another user's link in /tmp is refused, wherever on the path.
    bool open(const QByteArray &name, QString *error);
    // Bytes already in memory (the demo's messages).
    void openBytes(const QByteArray &data);
    // The size of a regular file, -1 for anything else (a pipe, a terminal, a device).
    qint64 size() const { return m_size; }
    // Up to max bytes; empty at the end. On a failed read, *ok is false and *error says why. On a
    // pipe or a terminal it waits for data, but not past a stop signal.
    QByteArray read(qint64 max, bool *ok, QString *error);
    // True when read() would not wait.
    bool isReady() const;
    // The descriptor to watch for data, -1 when read() never waits (a regular file, bytes).
    int waitableDescriptor() const { return m_size >= 0 ? -1 : m_fd; }
    // The whole rest of the input.
    bool readAll(QByteArray *data, QString *error);
    // The file's identity, to refuse an output that names it.
    dev_t device() const { return m_dev; }
    ino_t inode() const { return m_ino; }
    bool hasIdentity() const { return m_haveIdentity; }

private:
    QByteArray m_name;
    QByteArray m_bytes; // openBytes
    qint64 m_bytesRead = 0;
    int m_fd = -1;
    bool m_ownFd = false;
    qint64 m_size = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_haveIdentity = false;
};

// Where a command's result goes:
// - standard output (also named as /dev/stdout, /dev/fd/N), an existing device node or FIFO
//   (never replaced: that would destroy a node): written into as the result comes, or, with
//   holdUntilCommit, first into an unnamed private temporary file that commit() copies out (a
//   result that must not be seen before its outcome is known);
// - a regular file or a new name: a private temporary file in the target's folder, unnamed where
//   the file system allows, named into place by commit(); a failure, an interruption or a kill
//   leaves the old file, or no file.
// The name is never followed when it is a symbolic link, nor a folder on the way through a link
// another user may have planted (as for InputFile), and in a folder that others may write into,
// what another user put there is never written into or replaced.
// Destroying an output that was not committed removes its temporary file.
class OutputFile
{
public:
    struct Options
    {
        bool overwrite = false;           // --yes
        bool holdUntilCommit = false;     // regular files are always held
        const InputFile *input = nullptr; // never written over
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the target and prepares the writing; nothing visible happens yet. An existing FIFO
    // without a reader is waited for, but not past a stop signal.
    bool open(const QByteArray &name, const Options &options, QString *error);
    bool write(const QByteArray &data, QString *error);
    // Hands out the result: copies the held output or names the temporary file as the target.
    bool commit(QString *error);
    // Drops what was written (the temporary file); a direct target keeps what it got.
    void discard();

private:
    bool fail(const QString &what, int err, QString *error) const;
    bool refuse(const QString &why, QString *error) const;
    bool openNode(const struct stat &st, QString *error);
    bool openReplacement(QString *error);
    bool holdInTemporaryFile(QString *error);
    // Copies the held output to the target in the kernel; *copied stays false when the target
    // cannot be sent to and nothing was sent.
    bool sendHeld(bool *copied, int *err);
    bool commitReplacement(QString *error);
    // Gives the temporary file a fresh name of its own (.OUT.XXXXXX) in the folder.
    bool nameTemporaryFile(int *err);
    void forgetTemporaryName();

    QByteArray m_name;
    QByteArray m_base;     // the last part of the name, looked up in m_dir
    QByteArray m_tempName; // the temporary file's name in m_dir, while it has one
    int m_dir = -1;        // the target's folder: every step on the name goes through it
    int m_tempSlot = -1;   // the temporary name in the table a second stop signal clears
    int m_fd = -1;         // where write() goes
    int m_target = -1;     // with m_held: where commit() copies to
    bool m_toStdout = false;
    bool m_ownTarget = false; // a device or FIFO we opened
    bool m_held = false;      // unnamed spool
    bool m_replace = false;   // temporary file named as the target
    bool m_unnamed = false;   // the temporary file has no name yet (O_TMPFILE)
    bool m_overwrite = false;
    mode_t m_mode = 0;
};

// Checks that the process can open at least needed more descriptors, before anything that takes
// them (the event loop, threads, gpg's pipes) is made. *spare (when given) is how many it could.
bool haveSpareDescriptors(int needed, int *spare = nullptr);

#endif
