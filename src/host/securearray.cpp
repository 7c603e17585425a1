// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/securearray.h"

#include <QAtomicInt>

#include <sodium.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

// Secure storage comes from libsodium rather than an allocator of our own: sodium_malloc() puts
// every block between guard pages, checks a canary on free, locks the pages where the OS lets it
// and excludes them from core dumps, and sodium_free() wipes the block before the pages go back to
// the system. That is a well-kept allocator with those properties; a hand-written one would have
// to earn the same trust. The price is a few pages per block, which suits short secrets, and some
// ten system calls that change the address space for every block made and freed: that is why
// copies share a block instead of making one each.

namespace VESK {

namespace {

char g_empty[1] = {0};

int sodiumState()
{
    static std::once_flag once;
    static int result = -1;
    std::call_once(once, [] { result = sodium_init(); });
    return result;
}

} // namespace

bool secureMemoryInit()
{
    // 1 means "already initialised", which is fine too.
    return sodiumState() >= 0;
}

// One block of secure storage and what its owners share about it. Only the bytes are secret and
// only they live in secure memory; the count and sizes beside them are ordinary heap data.
struct SecureArray::Block
{
    QAtomicInt ref{1};
    char *bytes = nullptr; // capacity + 1 bytes, zero from size on
    int size = 0;          // never 0: an empty array has no block
    int capacity = 0;
    bool locked = false;
};

SecureArray::Block *SecureArray::allocate(int size, int capacity)
{
    if (capacity < size)
        capacity = size;
    if (capacity <= 0 || !secureMemoryInit())
        return nullptr;
    auto *block = new (std::nothrow) Block;
    if (!block)
        return nullptr;
    const size_t bytes = static_cast<size_t>(capacity) + 1;
    auto *p = static_cast<char *>(sodium_malloc(bytes));
    if (!p) {
        delete block;
        return nullptr;
    }
    // sodium_malloc() locks the pages but does not report whether that worked; locking them again
    // is harmless and tells us.
    block->locked = sodium_mlock(p, bytes) == 0;
    std::memset(p, 0, bytes); // it fills new blocks with a marker byte
    block->bytes = p;
    block->size = size;
    block->capacity = capacity;
    return block;
}

void SecureArray::release(Block *block)
{
    if (block && !block->ref.deref()) {
        sodium_free(block->bytes); // wipes before unmapping
        delete block;
    }
}

bool SecureArray::isShared() const
{
    // Acquire: the other owners' last reads of the bytes come before our writes to them.
    return d && d->ref.loadAcquire() != 1;
}

// Gives this array a block of its own; false, with nothing changed, when none can be had.
bool SecureArray::detach()
{
    if (!isShared())
        return true;
    Block *own = allocate(d->size, d->size);
    if (!own)
        return false;
    std::memcpy(own->bytes, d->bytes, static_cast<size_t>(d->size));
    release(d);
    d = own;
    return true;
}

SecureArray::SecureArray() = default;

SecureArray::SecureArray(int size, char ch)
{
    if (size > 0 && (d = allocate(size, size)))
        std::memset(d->bytes, ch, static_cast<size_t>(size));
}

SecureArray::SecureArray(const char *str)
{
    if (!str)
        return;
    const size_t len = std::strlen(str);
    if (len > 0 && len <= static_cast<size_t>(std::numeric_limits<int>::max() - 1) &&
        (d = allocate(static_cast<int>(len), static_cast<int>(len))))
        std::memcpy(d->bytes, str, len);
}

SecureArray::SecureArray(const QByteArray &a)
{
    if (!a.isEmpty() && (d = allocate(a.size(), a.size())))
        std::memcpy(d->bytes, a.constData(), static_cast<size_t>(a.size()));
}

SecureArray::SecureArray(const SecureArray &from) : d(from.d)
{
    if (d)
        d->ref.ref();
}

SecureArray::SecureArray(SecureArray &&from) noexcept : d(std::exchange(from.d, nullptr))
{
}

SecureArray::~SecureArray()
{
    release(d);
}

SecureArray &SecureArray::operator=(const SecureArray &from)
{
    if (d != from.d) {
        if (from.d)
            from.d->ref.ref();
        release(std::exchange(d, from.d));
    }
    return *this;
}

SecureArray &SecureArray::operator=(SecureArray &&from) noexcept
{
    if (this != &from)
        release(std::exchange(d, std::exchange(from.d, nullptr)));
    return *this;
}

char *SecureArray::data()
{
    if (!d)
        return g_empty;
    // Handing out shared bytes for writing would change every copy; an empty array instead would
    // leave the caller writing size() bytes where there are none.
    if (!detach())
        qFatal("VESK::SecureArray: no secure memory left for a copy to write to");
    return d->bytes;
}

const char *SecureArray::data() const
{
    return d ? d->bytes : g_empty;
}

const char *SecureArray::constData() const
{
    return data();
}

int SecureArray::size() const
{
    return d ? d->size : 0;
}

bool SecureArray::isEmpty() const
{
    return !d;
}

char &SecureArray::operator[](int index)
{
    Q_ASSERT(index >= 0 && index < size());
    return data()[index];
}

const char &SecureArray::operator[](int index) const
{
    Q_ASSERT(index >= 0 && index < size());
    return d->bytes[index];
}

char SecureArray::at(int index) const
{
    Q_ASSERT(index >= 0 && index < size());
    return d->bytes[index];
}

bool SecureArray::resize(int size)
{
    if (size < 0)
        return false;
    const int old = this->size();
    if (size == old)
        return true;
    if (size == 0) {
        clear();
        return true;
    }
    // Never grow or shrink in place: the old block is released, and so wiped, as a whole.
    Block *resized = allocate(size, size);
    if (!resized)
        return false;
    const int keep = qMin(size, old);
    if (keep > 0)
        std::memcpy(resized->bytes, d->bytes, static_cast<size_t>(keep));
    release(std::exchange(d, resized));
    return true;
}

void SecureArray::fill(char value, int size)
{
    if (size >= 0 && !resize(size))
        return;
    if (!d)
        return;
    if (isShared()) {
        // The old bytes are about to be overwritten: a new block need not copy them.
        Block *own = allocate(d->size, d->size);
        if (!own)
            return;
        release(std::exchange(d, own));
    }
    std::memset(d->bytes, value, static_cast<size_t>(d->size));
}

void SecureArray::clear()
{
    release(std::exchange(d, nullptr));
}

SecureArray &SecureArray::append(const char *data, int len)
{
    const int size = this->size();
    if (!data || len <= 0 || len > std::numeric_limits<int>::max() - 1 - size)
        return *this;
    const int newSize = size + len;
    const int room = d ? d->capacity : 0;
    if (newSize <= room && !isShared()) {
        // data may lie inside this array, but never in the free room behind its size.
        std::memmove(d->bytes + size, data, static_cast<size_t>(len));
        d->size = newSize;
        return *this;
    }
    // Room for more, so that a buffer filled piece by piece is not copied over and over; the old
    // block stays alive until its bytes (which data may point into) are copied.
    const int capacity = newSize <= room ? room
                         : room > (std::numeric_limits<int>::max() - 1) / 2
                             ? std::numeric_limits<int>::max() - 1
                             : qMax(newSize, 2 * room);
    Block *joined = allocate(newSize, capacity);
    if (!joined)
        return *this;
    if (size > 0)
        std::memcpy(joined->bytes, d->bytes, static_cast<size_t>(size));
    std::memcpy(joined->bytes + size, data, static_cast<size_t>(len));
    release(std::exchange(d, joined));
    return *this;
}

SecureArray &SecureArray::append(const SecureArray &a)
{
    // As with QByteArray, an empty array takes the other's storage instead of copying its bytes.
    if (!d)
        return *this = a;
    return append(a.constData(), a.size());
}

SecureArray &SecureArray::append(char ch)
{
    return append(&ch, 1);
}

SecureArray &SecureArray::operator+=(const SecureArray &a)
{
    return append(a);
}

QByteArray SecureArray::toByteArray() const
{
    return QByteArray(data(), size());
}

bool SecureArray::operator==(const SecureArray &other) const
{
    if (size() != other.size())
        return false;
    if (d == other.d)
        return true; // both empty, or sharing a block
    // Constant time, so that comparing a secret does not tell where it differs.
    return sodium_memcmp(d->bytes, other.d->bytes, static_cast<size_t>(d->size)) == 0;
}

bool SecureArray::isLocked() const
{
    return d && d->locked;
}

} // namespace VESK
