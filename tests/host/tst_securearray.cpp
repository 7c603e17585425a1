// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/securearray.h>

#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The allocator returns freed blocks to the system with munmap(), after which their bytes cannot be
// read any more. This munmap() sees the pages while they are still mapped: it looks at one watched
// block as it goes away and records whether anything of it was left unwiped.
namespace {
std::atomic<bool> g_watching{false};
std::uintptr_t g_begin = 0;
std::size_t g_length = 0;
bool g_seen = false;
bool g_wiped = false;

void watchBlock(const char *p, int length)
{
    g_begin = reinterpret_cast<std::uintptr_t>(p);
    g_length = static_cast<std::size_t>(length);
    g_seen = false;
    g_wiped = false;
    g_watching = true;
}
} // namespace

extern "C" int munmap(void *addr, size_t len) noexcept
{
    using Munmap = int (*)(void *, size_t);
    static const Munmap real = reinterpret_cast<Munmap>(dlsym(RTLD_NEXT, "munmap"));
    const auto begin = reinterpret_cast<std::uintptr_t>(addr);
    if (g_watching && begin <= g_begin && g_begin + g_length <= begin + len) {
        g_watching = false;
        g_seen = true;
        const auto *bytes = reinterpret_cast<const unsigned char *>(g_begin);
        g_wiped = true;
        for (std::size_t i = 0; i < g_length; ++i) {
            if (bytes[i] != 0)
                g_wiped = false;
        }
    }
    return real(addr, len);
}

using VESK::SecureArray;

class TestSecureArray : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void construction_data();
    void construction();
    void emptyNeedsNoStorage();
    void resizeKeepsContent_data();
    void resizeKeepsContent();
    void copiesAreIndependent();
    void moveLeavesSourceEmpty();
    void append();
    void fill();
    void comparison_data();
    void comparison();
    void storageIsLocked();
    void freedStorageIsWiped_data();
    void freedStorageIsWiped();
    void wipeCheckSeesLeftovers();
    void overrunHitsGuardPage();
};

void TestSecureArray::initTestCase()
{
    QVERIFY(VESK::secureMemoryInit());
    QVERIFY(VESK::secureMemoryInit()); // a second call is harmless
}

void TestSecureArray::construction_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text") << QByteArray("passphrase");
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("embedded zero") << QByteArray("a\0b", 3);
    QTest::newRow("large") << QByteArray(100000, 'q');
}

void TestSecureArray::construction()
{
    QFETCH(QByteArray, bytes);
    const SecureArray a(bytes);
    QCOMPARE(a.size(), bytes.size());
    QCOMPARE(a.isEmpty(), false);
    QCOMPARE(a.toByteArray(), bytes);
    QCOMPARE(QByteArray(a.constData(), a.size()), bytes);
    QCOMPARE(a.at(0), bytes.at(0));
    QCOMPARE(a[a.size() - 1], bytes.at(bytes.size() - 1));
    // Like QByteArray, the bytes are followed by a zero.
    QCOMPARE(a.constData()[a.size()], '\0');

    if (!bytes.contains('\0'))
        QCOMPARE(SecureArray(bytes.constData()).toByteArray(), bytes);
    const SecureArray filled(bytes.size(), 'z');
    QCOMPARE(filled.toByteArray(), QByteArray(bytes.size(), 'z'));
}

void TestSecureArray::emptyNeedsNoStorage()
{
    const QList<SecureArray> empties = {SecureArray(),   SecureArray(0, 'x'),
                                        SecureArray(-3), SecureArray(static_cast<const char *>(nullptr)),
                                        SecureArray(""), SecureArray(QByteArray())};
    for (const SecureArray &e : empties) {
        QCOMPARE(e.size(), 0);
        QVERIFY(e.isEmpty());
        QVERIFY(e.constData() != nullptr);
        QCOMPARE(e.constData()[0], '\0');
        QCOMPARE(e.isLocked(), false);
        QCOMPARE(e.toByteArray(), QByteArray());
    }

    SecureArray a("secret");
    a.clear();
    QVERIFY(a.isEmpty());
    QCOMPARE(a.isLocked(), false);
    QVERIFY(a.resize(0));
    QCOMPARE(a.resize(-1), false);
}

void TestSecureArray::resizeKeepsContent_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("grow") << QByteArray("abc") << 6 << QByteArray("abc\0\0\0", 6);
    QTest::newRow("shrink") << QByteArray("abcdef") << 2 << QByteArray("ab");
    QTest::newRow("same") << QByteArray("abc") << 3 << QByteArray("abc");
    QTest::newRow("to empty") << QByteArray("abc") << 0 << QByteArray();
    QTest::newRow("from empty") << QByteArray() << 2 << QByteArray("\0\0", 2);
}

void TestSecureArray::resizeKeepsContent()
{
    QFETCH(QByteArray, start);
    QFETCH(int, newSize);
    QFETCH(QByteArray, expected);
    SecureArray a(start);
    QVERIFY(a.resize(newSize));
    QCOMPARE(a.size(), newSize);
    QCOMPARE(a.toByteArray(), expected);
    QCOMPARE(a.constData()[a.size()], '\0');
}

void TestSecureArray::copiesAreIndependent()
{
    SecureArray original("hunter2");
    SecureArray copy(original);
    QVERIFY(copy.constData() != original.constData());
    QVERIFY(copy == original);
    QCOMPARE(copy.isLocked(), original.isLocked());

    copy[0] = 'H';
    copy.append('!');
    QCOMPARE(original.toByteArray(), QByteArray("hunter2"));
    QCOMPARE(copy.toByteArray(), QByteArray("Hunter2!"));

    SecureArray assigned;
    assigned = original;
    original.fill('x');
    QCOMPARE(assigned.toByteArray(), QByteArray("hunter2"));

    SecureArray &same = assigned;
    assigned = same; // self-assignment keeps the bytes
    QCOMPARE(assigned.toByteArray(), QByteArray("hunter2"));
}

void TestSecureArray::moveLeavesSourceEmpty()
{
    SecureArray a("moved");
    const char *storage = a.constData();
    SecureArray b(std::move(a));
    QCOMPARE(b.constData(), storage);
    QCOMPARE(b.toByteArray(), QByteArray("moved"));
    QVERIFY(a.isEmpty()); // NOLINT: checking the moved-from state on purpose

    SecureArray c("old");
    c = std::move(b);
    QCOMPARE(c.toByteArray(), QByteArray("moved"));
    QVERIFY(b.isEmpty()); // NOLINT
}

void TestSecureArray::append()
{
    SecureArray a;
    a.append("ab", 2).append(SecureArray("cd")).append('e');
    a += SecureArray("f");
    QCOMPARE(a.toByteArray(), QByteArray("abcdef"));
    a.append(nullptr, 5).append("zz", 0).append(SecureArray());
    QCOMPARE(a.toByteArray(), QByteArray("abcdef"));

    // Appending an array, or part of it, to itself reads the old bytes before they are released.
    a.append(a);
    QCOMPARE(a.toByteArray(), QByteArray("abcdefabcdef"));
    a.append(a.constData() + 1, 2);
    QCOMPARE(a.toByteArray(), QByteArray("abcdefabcdefbc"));
    QCOMPARE(a.constData()[a.size()], '\0');

    // Piece by piece, with room to spare behind the bytes: still exactly the bytes appended, and
    // copies and shrinking see no more than those.
    SecureArray grown;
    QByteArray expected;
    for (int i = 0; i < 1000; ++i) {
        const char c = char('a' + i % 26);
        grown.append(c);
        expected.append(c);
        QCOMPARE(grown.constData()[grown.size()], '\0');
    }
    QCOMPARE(grown.toByteArray(), expected);
    QCOMPARE(SecureArray(grown).toByteArray(), expected);
    QVERIFY(grown.resize(10));
    grown.append("!", 1);
    QCOMPARE(grown.toByteArray(), expected.left(10) + '!');
}

void TestSecureArray::fill()
{
    SecureArray a("abc");
    a.fill('x');
    QCOMPARE(a.toByteArray(), QByteArray("xxx"));
    a.fill('y', 5);
    QCOMPARE(a.toByteArray(), QByteArray("yyyyy"));
    a.fill('z', 0);
    QVERIFY(a.isEmpty());
}

void TestSecureArray::comparison_data()
{
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QByteArray>("right");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("last byte") << QByteArray("abc") << QByteArray("abd") << false;
    QTest::newRow("prefix") << QByteArray("ab") << QByteArray("abc") << false;
    QTest::newRow("empty and not") << QByteArray() << QByteArray("a") << false;
    QTest::newRow("after zero") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3) << false;
}

void TestSecureArray::comparison()
{
    QFETCH(QByteArray, left);
    QFETCH(QByteArray, right);
    QFETCH(bool, equal);
    QCOMPARE(SecureArray(left) == SecureArray(right), equal);
    QCOMPARE(SecureArray(right) == SecureArray(left), equal);
    QCOMPARE(SecureArray(left) != SecureArray(right), !equal);
}

void TestSecureArray::storageIsLocked()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur < 3 * 4096)
        QSKIP("this process may not lock memory");
    const SecureArray a("locked");
    QVERIFY(a.isLocked());
    const SecureArray copy(a);
    QVERIFY(copy.isLocked());
    SecureArray grown(a);
    QVERIFY(grown.resize(5000));
    QVERIFY(grown.isLocked());
}

void TestSecureArray::freedStorageIsWiped_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("destroyed") << QStringLiteral("destroyed");
    QTest::newRow("cleared") << QStringLiteral("cleared");
    QTest::newRow("grown") << QStringLiteral("grown");
    QTest::newRow("shrunk") << QStringLiteral("shrunk");
    QTest::newRow("appended to") << QStringLiteral("appended to");
    QTest::newRow("assigned over") << QStringLiteral("assigned over");
    QTest::newRow("moved over") << QStringLiteral("moved over");
}

void TestSecureArray::freedStorageIsWiped()
{
    QFETCH(QString, how);
    auto *a = new SecureArray("correct horse battery staple");
    watchBlock(a->constData(), a->size());
    if (how == QLatin1String("destroyed")) {
        delete a;
        a = nullptr;
    } else if (how == QLatin1String("cleared")) {
        a->clear();
    } else if (how == QLatin1String("grown")) {
        QVERIFY(a->resize(100));
    } else if (how == QLatin1String("shrunk")) {
        QVERIFY(a->resize(3));
    } else if (how == QLatin1String("appended to")) {
        a->append("!", 1);
    } else if (how == QLatin1String("assigned over")) {
        *a = SecureArray("other");
    } else if (how == QLatin1String("moved over")) {
        SecureArray other("other");
        *a = std::move(other);
    }
    g_watching = false;
    const bool seen = g_seen;
    const bool wiped = g_wiped;
    delete a;
    if (!seen)
        QSKIP("the allocator did not hand the block back with munmap()");
    QVERIFY(wiped);
}

void TestSecureArray::wipeCheckSeesLeftovers()
{
    // The check above must be able to fail: an ordinary mapping handed back unwiped is noticed.
    const long page = sysconf(_SC_PAGESIZE);
    void *p =
        mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(p != MAP_FAILED);
    std::memcpy(p, "leftover", 8);
    watchBlock(static_cast<const char *>(p), 8);
    munmap(p, static_cast<size_t>(page));
    QVERIFY(g_seen);
    QCOMPARE(g_wiped, false);
}

void TestSecureArray::overrunHitsGuardPage()
{
    // The block ends right before a guard page: reading just past the terminating zero faults.
    const SecureArray a("guarded");
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // The test library's crash handler is inherited; the child should just die.
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        volatile const char *p = a.constData();
        const char c = p[a.size() + 1];
        _exit(c == 0x7f ? 3 : 0);
    }
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY(WIFSIGNALED(status));
    QVERIFY(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
}

QTEST_GUILESS_MAIN(TestSecureArray)
#include "tst_securearray.moc"
