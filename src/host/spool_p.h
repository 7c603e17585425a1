// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_SPOOL_P_H
#define VESK_SPOOL_P_H

#include <QByteArray>
#include <QString>

#include <memory>

class QIODevice;

namespace VESK {

// Output kept aside until the outcome of its run is known: in memory up to a small bound, beyond it
// in a file that has no name (Linux O_TMPFILE in the temporary folder, elsewhere a file of mode 600
// removed right after it was made), so no other process can open it and nothing is left behind.
// What is discarded is never written anywhere else.
class Spool
{
public:
    static constexpr qint64 DefaultMemoryBound = 256 * 1024;

    // unnamedFirst false makes the file the way a file system without unnamed files has it made
    // (for tests).
    explicit Spool(qint64 memoryBound = DefaultMemoryBound, bool unnamedFirst = true);
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // The most bytes kept (not positive: no bound but the disk's room).
    void setLimit(qint64 bytes) { limit = bytes; }
    // False, with errorString() set, when the file cannot be made or written (a full disk), or
    // when the data would take the spool past its limit (overLimit()).
    bool append(const QByteArray &data);
    bool overLimit() const { return over; }
    // Writes everything kept to out, from the start, then drops it; false on a short write. Stops
    // early, true, once *stop is set (by code the device runs).
    bool releaseTo(QIODevice *out, const bool *stop = nullptr);
    // Drops everything kept; the file goes with its descriptor.
    void discard();
    qint64 size() const { return total; }
    bool inFile() const;
    QString errorString() const { return error; }

private:
    bool moveToFile();

    struct File;
    const qint64 memoryBound;
    const bool unnamedFirst;
    QByteArray memory;
    std::unique_ptr<File> file;
    qint64 total = 0;
    qint64 limit = 0;
    bool over = false;
    QString error;
};

} // namespace VESK

#endif
