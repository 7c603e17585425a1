// SPDX-License-Identifier: LGPL-2.1-or-later
#include "vesk/securearray.h"

#include <sodium.h>

#include <cstring>
#include <limits>
#include <mutex>

// Secure storage comes from libsodium rather than an allocator of our own: sodium_malloc() puts
// every block between guard pages, checks a canary on free, locks the pages where the OS lets it
// and excludes them from core dumps, and sodium_free() wipes the block before the pages go back to
// the system. That is a well-kept allocator with those properties; a hand-written one would have
// to earn the same trust. The price is a few pages per block, which suits short secrets.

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

bool SecureArray::allocate(int size, int capacity)
{
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_locked = false;
    if (capacity < size)
        capacity = size;
    if (capacity <= 0)
        return true;
    if (!secureMemoryInit())
        return false;
    const size_t bytes = static_cast<size_t>(capacity) + 1;
    auto *p = static_cast<char *>(sodium_malloc(bytes));
    if (!p)
        return false;
    // sodium_malloc() locks the pages but does not report whether that worked; locking them again
    // is harmless and tells us.
    m_locked = sodium_mlock(p, bytes) == 0;
    std::memset(p, 0, bytes); // it fills new blocks with a marker byte
    m_data = p;
    m_size = size;
    m_capacity = capacity;
    return true;
}

void SecureArray::release()
{
    if (m_data)
        sodium_free(m_data); // wipes before unmapping
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_locked = false;
}

SecureArray::SecureArray() = default;

SecureArray::SecureArray(int size, char ch)
{
    if (allocate(size, size) && m_data)
        std::memset(m_data, ch, static_cast<size_t>(m_size));
}

SecureArray::SecureArray(const char *str)
{
    if (!str)
        return;
    const size_t len = std::strlen(str);
    if (allocate(static_cast<int>(len), static_cast<int>(len)) && m_data)
        std::memcpy(m_data, str, len);
}

SecureArray::SecureArray(const QByteArray &a)
{
    if (allocate(a.size(), a.size()) && m_data)
        std::memcpy(m_data, a.constData(), static_cast<size_t>(m_size));
}

SecureArray::SecureArray(const SecureArray &from)
{
    if (allocate(from.m_size, from.m_size) && m_data)
        std::memcpy(m_data, from.m_data, static_cast<size_t>(m_size));
}

SecureArray::SecureArray(SecureArray &&from) noexcept
    : m_data(from.m_data), m_size(from.m_size), m_capacity(from.m_capacity), m_locked(from.m_locked)
{
    from.m_data = nullptr;
    from.m_size = 0;
    from.m_capacity = 0;
    from.m_locked = false;
}

SecureArray::~SecureArray()
{
    release();
}

SecureArray &SecureArray::operator=(const SecureArray &from)
{
    if (this != &from) {
        SecureArray copy(from);
        *this = std::move(copy);
    }
    return *this;
}

SecureArray &SecureArray::operator=(SecureArray &&from) noexcept
{
    if (this != &from) {
        release();
        m_data = from.m_data;
        m_size = from.m_size;
        m_capacity = from.m_capacity;
        m_locked = from.m_locked;
        from.m_data = nullptr;
        from.m_size = 0;
        from.m_capacity = 0;
        from.m_locked = false;
    }
    return *this;
}

char *SecureArray::data()
{
    return m_data ? m_data : g_empty;
}

const char *SecureArray::data() const
{
    return m_data ? m_data : g_empty;
}

const char *SecureArray::constData() const
{
    return data();
}

int SecureArray::size() const
{
    return m_size;
}

bool SecureArray::isEmpty() const
{
    return m_size == 0;
}

char &SecureArray::operator[](int index)
{
    Q_ASSERT(index >= 0 && index < m_size);
    return m_data[index];
}

const char &SecureArray::operator[](int index) const
{
    Q_ASSERT(index >= 0 && index < m_size);
    return m_data[index];
}

char SecureArray::at(int index) const
{
    Q_ASSERT(index >= 0 && index < m_size);
    return m_data[index];
}

bool SecureArray::resize(int size)
{
    if (size < 0)
        return false;
    if (size == m_size)
        return true;
    // Never grow or shrink in place: the old block is released, and so wiped, as a whole.
    SecureArray resized;
    if (!resized.allocate(size, size))
        return false;
    const int keep = qMin(size, m_size);
    if (keep > 0)
        std::memcpy(resized.m_data, m_data, static_cast<size_t>(keep));
    *this = std::move(resized);
    return true;
}

void SecureArray::fill(char value, int size)
{
    if (size >= 0 && !resize(size))
        return;
    if (m_data)
        std::memset(m_data, value, static_cast<size_t>(m_size));
}

void SecureArray::clear()
{
    release();
}

SecureArray &SecureArray::append(const char *data, int len)
{
    if (!data || len <= 0 || len > std::numeric_limits<int>::max() - 1 - m_size)
        return *this;
    const int newSize = m_size + len;
    if (newSize <= m_capacity) {
        // data may lie inside this array, but never in the free room behind m_size.
        std::memmove(m_data + m_size, data, static_cast<size_t>(len));
        m_size = newSize;
        return *this;
    }
    // Room for more, so that a buffer filled piece by piece is not copied over and over; the old
    // block stays alive until its bytes (which data may point into) are copied.
    const int capacity = m_capacity > (std::numeric_limits<int>::max() - 1) / 2
                             ? std::numeric_limits<int>::max() - 1
                             : qMax(newSize, 2 * m_capacity);
    SecureArray joined;
    if (!joined.allocate(newSize, capacity))
        return *this;
    if (m_size > 0)
        std::memcpy(joined.m_data, m_data, static_cast<size_t>(m_size));
    std::memcpy(joined.m_data + m_size, data, static_cast<size_t>(len));
    *this = std::move(joined);
    return *this;
}

SecureArray &SecureArray::append(const SecureArray &a)
{
    return append(a.m_data, a.m_size);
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
    return QByteArray(data(), m_size);
}

bool SecureArray::operator==(const SecureArray &other) const
{
    if (m_size != other.m_size)
        return false;
    if (m_size == 0)
        return true;
    // Constant time, so that comparing a secret does not tell where it differs.
    return sodium_memcmp(m_data, other.m_data, static_cast<size_t>(m_size)) == 0;
}

bool SecureArray::isLocked() const
{
    return m_data && m_locked;
}

} // namespace VESK
