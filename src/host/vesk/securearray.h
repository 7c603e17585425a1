// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_SECUREARRAY_H
#define VESK_SECUREARRAY_H

#include "vesk_export.h"

#include <QByteArray>

namespace VESK {

// Bytes kept in locked memory (never swapped where the OS allows locking), wiped when freed or
// resized. Copies are made in secure memory as well; only toByteArray() leaves it.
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

    char *data();
    const char *data() const;
    const char *constData() const;
    int size() const;
    bool isEmpty() const;

    char &operator[](int index);
    const char &operator[](int index) const;
    char at(int index) const;

    // Growing fills with zero bytes; the old storage is wiped before it is released.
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
    bool allocate(int size, int capacity);
    void release();

    // Null for an empty array; otherwise capacity + 1 bytes, zero from m_size on.
    char *m_data = nullptr;
    int m_size = 0;
    int m_capacity = 0;
    bool m_locked = false;
};

// Initialises the secure allocator; called on first use, safe to call more often.
VESK_EXPORT bool secureMemoryInit();

} // namespace VESK

#endif
