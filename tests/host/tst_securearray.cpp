// SPDX-License-Identifier: LGPL-2.1-or-later
#include <vesk/securearray.h>

#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The allocator takes its blocks from mmap(); this one refuses while a NoSecureMemory exists, so
// that a test can run out of secure memory on demand. A thread sanitizer's runtime calls it while
// it starts, before it can track anything: it must not be instrumented, so it keeps to compiler
// built-ins.
namespace {
bool g_refuseMaps = false;

struct NoSecureMemory
{
    NoSecureMemory() { __atomic_store_n(&g_refuseMaps, true, __ATOMIC_SEQ_CST); }
    ~NoSecureMemory() { __atomic_store_n(&g_refuseMaps, false, __ATOMIC_SEQ_CST); }
};

using Mmap = void *(*)(void *, size_t, int, int, int, off_t);
Mmap g_realMmap = nullptr;
} // namespace

extern "C" __attribute__((no_sanitize("thread"))) void *mmap(void *addr, size_t len, int prot, int flags,
                                                             int fd, off_t offset) noexcept
{
    if (__atomic_load_n(&g_refuseMaps, __ATOMIC_SEQ_CST)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    Mmap real = __atomic_load_n(&g_realMmap, __ATOMIC_RELAXED);
    if (!real) {
        real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
        __atomic_store_n(&g_realMmap, real, __ATOMIC_RELAXED);
    }
    return real(addr, len, prot, flags, fd, offset);
}

using VESK::SecureArray;

namespace {
// Where the bytes are; QCOMPARE() would compare two char pointers as strings.
const void *storage(const SecureArray &a)
{
    return a.constData();
}

// Built byte by byte, so that there is room behind the bytes: an append that fits would be made in
// place.
SecureArray withRoom(const char *text)
{
    SecureArray a;
    for (const char *p = text; *p; ++p)
        a.append(*p);
    return a;
}

struct Mutation
{
    const char *name;
    std::function<void(SecureArray &)> apply;
    QByteArray result;
};

// Each starts from withRoom("abcdef").
const std::vector<Mutation> &mutations()
{
    static const std::vector<Mutation> list = {
        {"data()", [](SecureArray &a) { a.data()[0] = 'X'; }, "Xbcdef"},
        {"operator[]", [](SecureArray &a) { a[5] = 'Y'; }, "abcdeY"},
        {"grow", [](SecureArray &a) { a.resize(8); }, QByteArray("abcdef\0\0", 8)},
        {"shrink", [](SecureArray &a) { a.resize(2); }, "ab"},
        {"fill", [](SecureArray &a) { a.fill('z'); }, "zzzzzz"},
        {"fill to a size", [](SecureArray &a) { a.fill('z', 3); }, "zzz"},
        {"clear", [](SecureArray &a) { a.clear(); }, ""},
        {"append bytes into the room", [](SecureArray &a) { a.append("g", 1); }, "abcdefg"},
        {"append a byte", [](SecureArray &a) { a.append('g'); }, "abcdefg"},
        {"append an array", [](SecureArray &a) { a.append(SecureArray("gh")); }, "abcdefgh"},
        {"append itself", [](SecureArray &a) { a.append(a); }, "abcdefabcdef"},
        {"append part of itself", [](SecureArray &a) { a.append(a.constData() + 1, 2); }, "abcdefbc"},
        {"+=", [](SecureArray &a) { a += SecureArray("!"); }, "abcdef!"},
        {"assigned over", [](SecureArray &a) { a = SecureArray("other"); }, "other"},
        {"moved over",
         [](SecureArray &a) {
             SecureArray other("other");
             a = std::move(other);
         },
         "other"},
    };
    return list;
}
} // namespace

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
    void copiesShare();
    void mutationDetaches_data();
    void mutationDetaches();
    void failedDetachChangesNothing_data();
    void failedDetachChangesNothing();
    void writeWithoutSecureMemoryEnds();
    void assignmentAndMoves();
    void copiesOnSeveralThreads();
    void lastReleaseOnAnotherThread();
    void append();
    void fill();
    void comparison_data();
    void comparison();
    void storageIsLocked();
    void freedStorageIsWiped_data();
    void freedStorageIsWiped();
    void wipeCheckSeesLeftovers();
    void overrunHitsGuardPage();

private:
    bool m_allocatorUnmaps = false;
};

void TestSecureArray::initTestCase()
{
    QVERIFY(VESK::secureMemoryInit());
    QVERIFY(VESK::secureMemoryInit()); // a second call is harmless

    // Whether freed blocks go back with munmap(), where the wipe check can see them.
    auto *probe = new SecureArray("probe");
    watchBlock(probe->constData(), probe->size());
    delete probe;
    g_watching = false;
    m_allocatorUnmaps = g_seen;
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

void TestSecureArray::copiesShare()
{
    const SecureArray original("hunter2");
    const SecureArray copy(original);
    SecureArray assigned;
    assigned = copy;
    SecureArray appended;
    appended.append(original); // an empty array takes the other's storage
    SecureArray added;
    added += original;
    for (const SecureArray *a :
         std::initializer_list<const SecureArray *>{&copy, &assigned, &appended, &added}) {
        QCOMPARE(storage(*a), storage(original));
        QCOMPARE(a->toByteArray(), QByteArray("hunter2"));
        QCOMPARE(a->isLocked(), original.isLocked());
        QVERIFY(*a == original);
    }

    // Sharing needs no secure memory, so a copy cannot come out empty.
    NoSecureMemory none;
    const SecureArray more(copy);
    QCOMPARE(storage(more), storage(original));
    QVERIFY(SecureArray("x").isEmpty()); // and the refusal is real: a new array gets no block
}

void TestSecureArray::mutationDetaches_data()
{
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < mutations().size(); ++i)
        QTest::newRow(mutations()[i].name) << int(i);
}

void TestSecureArray::mutationDetaches()
{
    QFETCH(int, index);
    const Mutation &m = mutations()[size_t(index)];
    const QByteArray start("abcdef");

    SecureArray alone = withRoom(start.constData());
    m.apply(alone);
    QCOMPARE(alone.toByteArray(), m.result);

    // Shared, the other owners see no change, whichever of them makes it.
    for (const bool changeTheCopy : {true, false}) {
        SecureArray original = withRoom(start.constData());
        SecureArray copy(original);
        const SecureArray third(original);
        const void *block = storage(original);
        SecureArray &changed = changeTheCopy ? copy : original;
        const SecureArray &kept = changeTheCopy ? original : copy;
        m.apply(changed);
        QCOMPARE(changed.toByteArray(), m.result);
        QCOMPARE(changed.constData()[changed.size()], '\0');
        QVERIFY(storage(changed) != block);
        QCOMPARE(kept.toByteArray(), start);
        QCOMPARE(storage(kept), block);
        QCOMPARE(third.toByteArray(), start);
        QCOMPARE(storage(third), block);
    }
}

void TestSecureArray::failedDetachChangesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("shared");
    for (const bool shared : {true, false}) {
        for (const char *how : {"grow", "shrink", "append into the room", "append beyond the room",
                                "append itself", "fill", "fill to a size"}) {
            // Not shared, these need no new block.
            if (!shared && (qstrcmp(how, "append into the room") == 0 || qstrcmp(how, "fill") == 0))
                continue;
            QTest::addRow("%s%s", how, shared ? ", shared" : "") << QString::fromLatin1(how) << shared;
        }
    }
}

void TestSecureArray::failedDetachChangesNothing()
{
    QFETCH(QString, how);
    QFETCH(bool, shared);
    SecureArray a = withRoom("abcdef");
    SecureArray other;
    if (shared)
        other = a;
    const void *block = storage(a);
    {
        NoSecureMemory none;
        if (how == QLatin1String("grow")) {
            QCOMPARE(a.resize(100), false);
        } else if (how == QLatin1String("shrink")) {
            QCOMPARE(a.resize(2), false);
        } else if (how == QLatin1String("append into the room")) {
            a.append('g');
        } else if (how == QLatin1String("append beyond the room")) {
            a.append("ghijklmnopqr", 12);
        } else if (how == QLatin1String("append itself")) {
            a.append(a);
        } else if (how == QLatin1String("fill")) {
            a.fill('z');
        } else if (how == QLatin1String("fill to a size")) {
            a.fill('z', 3);
        }
    }
    QCOMPARE(a.toByteArray(), QByteArray("abcdef"));
    QCOMPARE(storage(a), block);
    if (shared) {
        QCOMPARE(other.toByteArray(), QByteArray("abcdef"));
        QCOMPARE(storage(other), block);
    }
    // Still a working array once there is memory again.
    a.append('g');
    QCOMPARE(a.toByteArray(), QByteArray("abcdefg"));
    if (shared)
        QCOMPARE(other.toByteArray(), QByteArray("abcdef"));
}

void TestSecureArray::writeWithoutSecureMemoryEnds()
{
    // Writable access to shared bytes with no block to copy them to: rather than write into the
    // other copies (or past an empty array), the process ends.
    const SecureArray a("shared");
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // The test library would report the fatal message as the child's own test run.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        signal(SIGABRT, SIG_DFL);
        SecureArray copy(a);
        NoSecureMemory none;
        copy.data()[0] = 'S';
        _exit(a.at(0) == 'S' ? 3 : 0);
    }
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("exit %1").arg(WEXITSTATUS(status))));
    QCOMPARE(WTERMSIG(status), SIGABRT);
}

void TestSecureArray::assignmentAndMoves()
{
    SecureArray a("hunter2");
    const void *block = storage(a);
    SecureArray &same = a;
    a = same;
    QCOMPARE(a.toByteArray(), QByteArray("hunter2"));
    QCOMPARE(storage(a), block);
    a = std::move(same);
    QCOMPARE(a.toByteArray(), QByteArray("hunter2"));

    // Assigning a copy of itself, and moving out of a shared array, leave the others as they were.
    SecureArray b(a);
    a = b;
    QCOMPARE(storage(a), block);
    SecureArray c(std::move(b));
    QCOMPARE(storage(c), block);
    QVERIFY(b.isEmpty()); // NOLINT: checking the moved-from state on purpose
    SecureArray d("old");
    d = std::move(c);
    QCOMPARE(storage(d), block);
    QVERIFY(c.isEmpty()); // NOLINT
    QCOMPARE(a.toByteArray(), QByteArray("hunter2"));

    // Moved-from arrays are empty arrays, fit for use.
    QCOMPARE(b.constData()[0], '\0'); // NOLINT
    b.append("new", 3);
    c = a;
    c[0] = 'H';
    QCOMPARE(b.toByteArray(), QByteArray("new"));
    QCOMPARE(c.toByteArray(), QByteArray("Hunter2"));
    QCOMPARE(a.toByteArray(), QByteArray("hunter2"));
    QCOMPARE(d.toByteArray(), QByteArray("hunter2"));
}

void TestSecureArray::copiesOnSeveralThreads()
{
    // Threads copy, read, change and drop copies of one array at once: the count must hold, so
    // that nobody's bytes change or vanish under them.
    const SecureArray original("a passphrase shared by all");
    const QByteArray expected = original.toByteArray();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([mine = SecureArray(original), &expected, &wrong, t]() mutable {
            for (int n = 0; n < 1000; ++n) {
                SecureArray copy(mine);
                SecureArray another;
                another = copy;
                if (n % 3 == t % 3)
                    another.append('\n');
                else if (n % 3 == 0)
                    another[0] = 'A';
                if (copy.toByteArray() != expected || copy.constData() != mine.constData())
                    ++wrong;
                if (n % 100 == 0)
                    mine = SecureArray(copy); // let go and taken again
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(original.toByteArray(), expected);
}

void TestSecureArray::lastReleaseOnAnotherThread()
{
    // A copy is read and dropped on another thread while this one changes the array: once that
    // thread has let go, the change is made in place, and must come after its reads.
    std::atomic<int> wrong{0};
    for (int round = 0; round < 200; ++round) {
        SecureArray a("a secret");
        std::thread reader([copy = SecureArray(a), &wrong]() mutable {
            if (copy.toByteArray() != QByteArray("a secret"))
                ++wrong;
            copy.clear();
        });
        for (int n = 0; n < 50; ++n)
            a[n % a.size()] = 'x';
        reader.join();
        QCOMPARE(a.toByteArray(), QByteArray("xxxxxxxx"));
    }
    QCOMPARE(wrong.load(), 0);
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
    QTest::addColumn<bool>("shared");
    for (const bool shared : {false, true}) {
        for (const char *how : {"destroyed", "cleared", "grown", "shrunk", "appended to", "assigned over",
                                "moved over", "written to"}) {
            if (!shared && qstrcmp(how, "written to") == 0)
                continue; // changed in place
            QTest::addRow("%s%s", how, shared ? ", shared" : "") << QString::fromLatin1(how) << shared;
        }
    }
}

void TestSecureArray::freedStorageIsWiped()
{
    QFETCH(QString, how);
    QFETCH(bool, shared);
    if (!m_allocatorUnmaps)
        QSKIP("the allocator does not hand blocks back with munmap()");
    auto *a = new SecureArray("correct horse battery staple");
    auto *copy = shared ? new SecureArray(*a) : nullptr;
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
    } else if (how == QLatin1String("written to")) {
        (*a)[0] = 'C';
    }
    if (copy) {
        // The block is the copy's as well: it stays, whole, until the copy lets go of it too.
        QCOMPARE(g_seen, false);
        QCOMPARE(copy->toByteArray(), QByteArray("correct horse battery staple"));
        delete copy;
    }
    g_watching = false;
    const bool seen = g_seen;
    const bool wiped = g_wiped;
    delete a;
    QVERIFY2(seen, "the block was not freed");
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
