// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_SECUREARRAY_H
#define VESK_SECUREARRAY_H

#include "vesk_export.h"

#include <QByteArray>

namespace VESK {

// Bytes kept in locked memory (never swapped where the OS allows locking), wiped when freed or
// resized. Only toByteArray() leaves secure memory.
//
// Copies share their storage, as Qt's value classes do: a copy costs a reference count rather than
// a new block of secure memory, and every change to an array whose storage is shared first gives
// it storage of its own, so that no change shows in another copy. Shared storage is wiped and
// freed when its last owner lets go of it. Copies may be made, read and destroyed on different
// threads; one instance is used by one thread at a time.
class VESK_EXPORT SecureArray
{
public:
    SecureArray();
    explicit SecureArray(int size, char ch = 0);
    explicit SecureArray(const char *str);
    // Copies the bytes; the caller remains responsible for wiping the source.
    explicit SecureArray(const QByteArray &a);
    SecureArray(const SecureArray &from);
    SecureArray(SecureArray &&from) noexcept;
    ~SecureArray();

    SecureArray &operator=(const SecureArray &from);
    SecureArray &operator=(SecureArray &&from) noexcept;

    // The writable accessors take storage of their own first, so a pointer from data() is for
    // writing only until the array is next copied (as with QByteArray). They have no way to report
    // that no secure memory is left for it, so that ends the process, as running out of memory does
    // in Qt's containers.
    char *data();
    const char *data() const;
    const char *constData() const;
    int size() const;
    bool isEmpty() const;

    char &operator[](int index);
    const char &operator[](int index) const;
    char at(int index) const;

    // Growing fills with zero bytes. False, and the array unchanged, when no secure memory is left;
    // append() then changes nothing either. Old storage is wiped once no copy shares it any more.
    bool resize(int size);
    void fill(char value, int size = -1);
    void clear();

    SecureArray &append(const SecureArray &a);
    SecureArray &append(const char *data, int len);
    SecureArray &append(char ch);
    SecureArray &operator+=(const SecureArray &a);

    // An ordinary, unwiped copy: only for data that is not secret.
    QByteArray toByteArray() const;

    bool operator==(const SecureArray &other) const;
    bool operator!=(const SecureArray &other) const { return !(*this == other); }

    // True when storage for this array is currently locked in memory.
    bool isLocked() const;

private:
    struct Block;
    static Block *allocate(int size, int capacity);
    static void release(Block *block);
    bool isShared() const;
    bool detach();

    // Null for an empty array.
    Block *d = nullptr;
};

// Initialises the secure allocator; called on first use, safe to call more often.
VESK_EXPORT bool secureMemoryInit();

} // namespace VESK

#endif
