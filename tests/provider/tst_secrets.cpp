// SPDX-License-Identifier: LGPL-2.1-or-later
// Where a passphrase goes in this process: after a sign answered through GpgOp and through the
// message context's asker, the passphrase must be found in no writable memory of the process
// outside the secure array the test itself keeps, and not in the diagnostic text.
//
// The passphrase is put together at run time from two halves, in a page of its own, so that the
// whole text never sits in the program's data and the test's own copy is easy to leave out.

#include "mykeystorelist.h"
#include "mymessagecontext.h"
#include "providertest.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/securearray.h>

#include <QtTest>

#include <QFile>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace gpgVESKPlugin;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_HAS_ASAN 1
#endif
#endif
#ifndef VESK_HAS_ASAN
#define VESK_HAS_ASAN 0
#endif

namespace {

using ProviderTest::NullProvider;

const char FirstHalf[] = "vesk-Qw7#Lantern-";
const char SecondHalf[] = "Orchid_93x-Tundra";

// The needle, as bytes and as UTF-16, in one page mapped for it alone.
class Needle
{
public:
    explicit Needle(char tag)
    {
        m_page = static_cast<char *>(
            ::mmap(nullptr, PageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_page == MAP_FAILED) {
            m_page = nullptr;
            return;
        }
        const size_t a = std::strlen(FirstHalf);
        const size_t b = std::strlen(SecondHalf);
        std::memcpy(m_page, FirstHalf, a);
        std::memcpy(m_page + a, SecondHalf, b);
        m_size = a + b;
        if (tag)
            m_page[m_size++] = tag;
        char *wide = m_page + WideOffset;
        for (size_t i = 0; i < m_size; ++i) {
            wide[2 * i] = m_page[i];
            wide[2 * i + 1] = 0;
        }
    }
    ~Needle()
    {
        if (m_page)
            ::munmap(m_page, PageBytes);
    }
    Needle(const Needle &) = delete;
    Needle &operator=(const Needle &) = delete;

    bool isValid() const { return m_page != nullptr; }
    const char *bytes() const { return m_page; }
    size_t size() const { return m_size; }
    const char *wide() const { return m_page + WideOffset; }
    size_t wideSize() const { return 2 * m_size; }
    quintptr begin() const { return quintptr(m_page); }
    quintptr end() const { return quintptr(m_page) + PageBytes; }

    // Built byte by byte, so that no ordinary buffer ever holds the whole passphrase on the way.
    VESK::SecureArray secure() const
    {
        VESK::SecureArray s(static_cast<int>(m_size));
        for (size_t i = 0; i < m_size; ++i)
            s[int(i)] = m_page[i];
        return s;
    }

    // Writes the passphrase into a file straight from the page.
    bool writeFile(const QString &path) const
    {
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool ok = ::write(fd, m_page, m_size) == ssize_t(m_size);
        ::close(fd);
        return ok;
    }

private:
    static constexpr size_t PageBytes = 4096;
    static constexpr size_t WideOffset = 2048;
    char *m_page = nullptr;
    size_t m_size = 0;
};

struct Mapping
{
    quintptr start = 0;
    quintptr end = 0;
    std::string perms;
    std::string name;
};

std::vector<Mapping> readMappings()
{
    std::vector<Mapping> maps;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return maps;
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, size_t(n));
    ::close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        const std::string line = text.substr(at, eol - at);
        at = eol + 1;
        Mapping m;
        char perms[8] = {0};
        unsigned long long s = 0, e = 0;
        int nameAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &s, &e, perms, &nameAt) < 3)
            continue;
        m.start = quintptr(s);
        m.end = quintptr(e);
        m.perms = perms;
        if (nameAt > 0 && size_t(nameAt) <= line.size())
            m.name = line.substr(size_t(nameAt));
        maps.push_back(m);
    }
    return maps;
}

// A block of the secure allocator: an anonymous writable mapping between two inaccessible guard
// mappings.
bool guarded(const std::vector<Mapping> &maps, size_t i)
{
    const auto inaccessible = [](const Mapping &m) { return m.perms.compare(0, 3, "---") == 0; };
    return i > 0 && i + 1 < maps.size() && maps[i].name.empty() && inaccessible(maps[i - 1]) &&
           maps[i - 1].end == maps[i].start && inaccessible(maps[i + 1]) && maps[i + 1].start == maps[i].end;
}

struct Hit
{
    quintptr address;
    Mapping mapping;
    bool secure;
    bool wide;
    QByteArray around;
};

// Scans every readable and writable mapping through /proc/self/mem for the needle in both forms,
// leaving out the needle's page, the scan buffer, and the mapping that holds keep's bytes.
class MemoryScan
{
public:
    MemoryScan()
    {
        m_buffer = static_cast<char *>(
            ::mmap(nullptr, BufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_buffer == MAP_FAILED)
            m_buffer = nullptr;
        m_mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    }
    ~MemoryScan()
    {
        if (m_buffer)
            ::munmap(m_buffer, BufferBytes);
        if (m_mem >= 0)
            ::close(m_mem);
    }
    MemoryScan(const MemoryScan &) = delete;
    MemoryScan &operator=(const MemoryScan &) = delete;

    bool isValid() const { return m_buffer && m_mem >= 0; }
    quintptr scannedBytes() const { return m_scanned; }

    std::vector<Hit> find(const Needle &needle, const VESK::SecureArray *keep = nullptr)
    {
        std::vector<Hit> hits;
        m_scanned = 0;
        const std::vector<Mapping> maps = readMappings();
        const quintptr kept = keep && !keep->isEmpty() ? quintptr(keep->constData()) : 0;
        for (size_t i = 0; i < maps.size(); ++i) {
            const Mapping &m = maps[i];
            if (m.perms.compare(0, 2, "rw") != 0)
                continue;
            if (kept >= m.start && kept < m.end)
                continue;
            // Nothing of this process is that large but a sanitizer's shadow memory (terabytes,
            // reserved, never touched): reading it would take hours and find only zeros.
            if (m.end - m.start > HugeMapping)
                continue;
            // The parts of the mapping that are neither the needle's page nor our buffer.
            std::vector<std::pair<quintptr, quintptr>> parts{{m.start, m.end}};
            for (const auto &ex : {std::make_pair(needle.begin(), needle.end()),
                                   std::make_pair(quintptr(m_buffer), quintptr(m_buffer) + BufferBytes)}) {
                std::vector<std::pair<quintptr, quintptr>> next;
                for (const auto &p : parts) {
                    if (ex.second <= p.first || ex.first >= p.second) {
                        next.push_back(p);
                        continue;
                    }
                    if (p.first < ex.first)
                        next.push_back({p.first, ex.first});
                    if (ex.second < p.second)
                        next.push_back({ex.second, p.second});
                }
                parts = next;
            }
            for (const auto &p : parts) {
                scanRange(p.first, p.second, needle.bytes(), needle.size(), false, maps, i, &hits);
                scanRange(p.first, p.second, needle.wide(), needle.wideSize(), true, maps, i, &hits);
            }
        }
        return hits;
    }

private:
    static constexpr size_t BufferBytes = 1024 * 1024;
    static constexpr quintptr HugeMapping = quintptr(4) << 30;

    void scanRange(quintptr from, quintptr to, const char *pattern, size_t len, bool wide,
                   const std::vector<Mapping> &maps, size_t index, std::vector<Hit> *hits)
    {
        // Consecutive reads overlap by the pattern's length, so that no match is cut in two.
        quintptr at = from;
        while (at < to) {
            const size_t want = size_t(qMin<quintptr>(to - at, BufferBytes));
            const ssize_t got = ::pread(m_mem, m_buffer, want, off_t(at));
            if (got <= 0)
                return; // gone meanwhile, or not readable after all
            if (!wide)
                m_scanned += quintptr(got);
            const char *p = m_buffer;
            const char *end = m_buffer + got;
            while (p < end) {
                const void *found = ::memmem(p, size_t(end - p), pattern, len);
                if (!found)
                    break;
                const size_t offset = size_t(static_cast<const char *>(found) - m_buffer);
                const size_t lo = offset >= 32 ? offset - 32 : 0;
                const size_t hi = qMin(size_t(got), offset + len + 32);
                hits->push_back(Hit{at + offset, maps[index], guarded(maps, index), wide,
                                    // no raw copy: it would be one more to find
                                    QByteArray::fromRawData(m_buffer + lo, int(hi - lo)).toHex()});
                p = static_cast<const char *>(found) + 1;
            }
            if (size_t(got) < want || at + quintptr(got) >= to)
                break;
            at += quintptr(got) - (len - 1);
        }
    }

    char *m_buffer = nullptr;
    int m_mem = -1;
    quintptr m_scanned = 0;
};

QString describe(const std::vector<Hit> &hits)
{
    QStringList lines;
    for (const Hit &h : hits) {
        lines << QStringLiteral("%1 at 0x%2 in %3-%4 %5 %6 (%7), bytes around: %8")
                     .arg(h.wide ? QStringLiteral("UTF-16") : QStringLiteral("bytes"))
                     .arg(h.address, 0, 16)
                     .arg(h.mapping.start, 0, 16)
                     .arg(h.mapping.end, 0, 16)
                     .arg(QString::fromStdString(h.mapping.perms))
                     .arg(h.mapping.name.empty() ? QStringLiteral("[anonymous]")
                                                 : QString::fromStdString(h.mapping.name))
                     .arg(h.secure ? QStringLiteral("guarded, secure storage")
                                   : QStringLiteral("ordinary memory"))
                     .arg(QString::fromLatin1(h.around));
    }
    return lines.join(QLatin1Char('\n'));
}

bool holds(const QString &text, const Needle &needle)
{
    const char *data = reinterpret_cast<const char *>(text.constData());
    const size_t size = size_t(text.size()) * sizeof(QChar);
    return ::memmem(data, size, needle.wide(), needle.wideSize()) != nullptr;
}

// Lets deferred deletions (actions, runners, processes) and queued notices run.
void settle()
{
    for (int n = 0; n < 3; ++n) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TestHome> home;
    std::unique_ptr<Needle> passphrase;
    QString keyId;
    NullProvider provider;

private Q_SLOTS:
    void initTestCase()
    {
#if defined(__SANITIZE_ADDRESS__) || VESK_HAS_ASAN
        QSKIP("AddressSanitizer lays out and keeps memory its own way (redzones, quarantine); the "
              "scan runs in the plain builds");
#endif
        VESK::secureMemoryInit();
        passphrase.reset(new Needle(0));
        QVERIFY(passphrase->isValid());

        home.reset(new TestSupport::TestHome(true));
        QVERIFY(home->isValid());
        home->setAsGnupgHome();
        // The passphrase reaches gpg from a file written straight from its page, so that this
        // process never holds it in an argument list or an input buffer.
        const QString file = home->path() + QStringLiteral("/passphrase");
        QVERIFY(passphrase->writeFile(file));
        QByteArray out, err;
        const int rc = home->gpg(
            QStringList{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                        QStringLiteral("--passphrase-file"), file, QStringLiteral("--quick-gen-key"),
                        QStringLiteral("Secret Tester <secret@example.org>"), QStringLiteral("ed25519"),
                        QStringLiteral("sign"), QStringLiteral("never")},
            QByteArray(), &out, &err);
        QVERIFY2(rc == 0, err.constData());
        QVERIFY(QFile::remove(file));
        QVERIFY(home->gpg(QStringList{QStringLiteral("--with-colons"), QStringLiteral("--list-secret-keys")},
                          QByteArray(), &out) == 0);
        for (const QByteArray &line : out.split('\n')) {
            if (line.startsWith("sec:"))
                keyId = QString::fromLatin1(line.split(':').value(4));
        }
        QCOMPARE(keyId.size(), 16);
    }

    void cleanupTestCase()
    {
        home.reset();
    }

    // The scan finds a copy in ordinary memory, tells a secure array's storage from it, and no
    // longer finds the copy once it is wiped.
    void scannerFindsPlantedCopies()
    {
        const Needle needle('P');
        MemoryScan scan;
        QVERIFY(scan.isValid());
        const VESK::SecureArray secure = needle.secure();
        char *plain = static_cast<char *>(std::malloc(needle.size() + 64));
        QVERIFY(plain);
        std::memcpy(plain + 17, needle.bytes(), needle.size());

        std::vector<Hit> hits = scan.find(needle);
        QVERIFY(scan.scannedBytes() > 1024 * 1024);
        bool sawPlain = false, sawSecure = false;
        for (const Hit &h : hits) {
            sawPlain |= h.address == quintptr(plain + 17) && !h.secure && !h.wide;
            sawSecure |= h.address == quintptr(secure.constData()) && h.secure;
        }
        QVERIFY2(sawPlain, qPrintable(describe(hits)));
        QVERIFY2(sawSecure, qPrintable(describe(hits)));
        QCOMPARE(int(hits.size()), 2);

        // A plain memset before free() is a dead store the compiler may drop.
        ::explicit_bzero(plain, needle.size() + 64);
        std::free(plain);
        hits = scan.find(needle, &secure);
        QVERIFY2(hits.empty(), qPrintable(describe(hits)));
    }

    void gpgOpSign_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::newRow("signals") << false;
        QTest::newRow("waitForEvent") << true;
    }

    void gpgOpSign()
    {
        VESK_SKIP_ON_GPG_SQ("it asks for no passphrase on the command channel (the provider hands it over up "
                            "front; passphraseOnPipe runs that path)");
        QFETCH(bool, sync);
        MemoryScan scan;
        QVERIFY(scan.isValid());
        const VESK::SecureArray answer = passphrase->secure();
        QString diag;
        QByteArray signature;
        int prompts = 0;
        {
            GpgOp op(QStringLiteral("gpg"));
            connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { diag += op.readDiagnosticText(); });
            connect(&op, &GpgOp::readyRead, this, [&] { signature += op.read(); });
            connect(&op, &GpgOp::needPassphrase, this, [&](const QString &) {
                ++prompts;
                op.submitPassphrase(answer);
            });
            QSignalSpy finished(&op, &GpgOp::finished);
            op.doSign(keyId);
            op.write(QByteArray("a message to sign\n"));
            op.endWrite();
            if (sync) {
                for (int n = 0; n < 100000; ++n) {
                    const GpgOp::Event e = op.waitForEvent(-1);
                    if (e.type == GpgOp::Event::NeedPassphrase) {
                        ++prompts;
                        op.submitPassphrase(answer);
                    } else if (e.type == GpgOp::Event::ReadyRead) {
                        signature += op.read();
                    } else if (e.type == GpgOp::Event::Finished || e.type == GpgOp::Event::EventNone) {
                        break;
                    }
                }
            } else {
                QVERIFY(finished.wait(60000));
            }
            signature += op.read();
            diag += op.readDiagnosticText();
            QVERIFY2(op.success(), qPrintable(diag));
        }
        settle();
        QCOMPARE(prompts, 1);
        QVERIFY(!signature.isEmpty());
        QVERIFY(diag.contains(QStringLiteral("{SIG_CREATED ")));

        const std::vector<Hit> hits = scan.find(*passphrase, &answer);
        QVERIFY2(hits.empty(), qPrintable(describe(hits)));
        QVERIFY(!holds(diag, *passphrase));
    }

    // The answer is on its way when gpg has already given up its command channel: the run fails,
    // and the bytes held for writing are wiped, not dropped into ordinary memory.
    void commandChannelClosedBeforeAnswer()
    {
        const Needle needle('C');
        MemoryScan scan;
        QVERIFY(scan.isValid());
        const VESK::SecureArray answer = needle.secure();
        TestSupport::FakeGpg fake("status USERID_HINT 0011223344556677 Some One\n"
                                  "status GET_HIDDEN passphrase.enter\nclosecommand\nstatus CLOSED\nhang\n");
        QString diag;
        bool prompted = false;
        {
            GpgOp op(fake.program());
            connect(&op, &GpgOp::readyReadDiagnosticText, this, [&] { diag += op.readDiagnosticText(); });
            connect(&op, &GpgOp::needPassphrase, this, [&] { prompted = true; });
            QSignalSpy finished(&op, &GpgOp::finished);
            op.doSign(QStringLiteral("0011223344556677"));
            op.write(QByteArray("data"));
            op.endWrite();
            QTRY_VERIFY_WITH_TIMEOUT(prompted && diag.contains(QStringLiteral("{CLOSED}")), 20000);
            op.submitPassphrase(answer);
            QVERIFY(finished.wait(20000));
            diag += op.readDiagnosticText();
            QVERIFY(!op.success());
            QCOMPARE(op.errorCode(), GpgOp::ErrorProcess);
        }
        settle();
        QTRY_COMPARE_WITH_TIMEOUT(TestSupport::childProcesses(), QList<qint64>(), 20000);
        QVERIFY(fake.recorded(QStringLiteral("command")).isEmpty());
        QVERIFY2(diag.contains(QStringLiteral("Command: Pipe error")), qPrintable(diag));

        const std::vector<Hit> hits = scan.find(needle, &answer);
        QVERIFY2(hits.empty(), qPrintable(describe(hits)));
        QVERIFY(!holds(diag, needle));
    }

    // Right after the answer went to the runner, while gpg still reads it: no copy of it in
    // ordinary memory, not even in a block just freed (the heap has not reused it yet). The
    // runner's own copies are secure arrays.
    void answerPassesOnlyThroughSecureMemory()
    {
        const Needle needle('S');
        MemoryScan scan;
        QVERIFY(scan.isValid());
        const VESK::SecureArray answer = needle.secure();
        TestSupport::FakeGpg fake("status USERID_HINT 0011223344556677 Some One\n"
                                  "status GET_HIDDEN passphrase.enter\nreadcommand\nstatus GOOD_PASSPHRASE\n"
                                  "status SIG_CREATED S 22 8 00 1797802986 F\nexit 0\n");
        std::vector<Hit> plainHits;
        bool answered = false;
        {
            GpgOp op(fake.program());
            connect(&op, &GpgOp::needPassphrase, this, [&] {
                op.submitPassphrase(answer);
                for (const Hit &h : scan.find(needle, &answer)) {
                    if (!h.secure)
                        plainHits.push_back(h);
                }
                answered = true;
            });
            QSignalSpy finished(&op, &GpgOp::finished);
            op.doSign(QStringLiteral("0011223344556677"));
            op.endWrite();
            QVERIFY(finished.wait(20000));
            QVERIFY(op.success());
        }
        QVERIFY(answered);
        QVERIFY2(plainHits.empty(), qPrintable(describe(plainHits)));
    }

    void messageContextSign_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::newRow("async") << false;
        QTest::newRow("waitForFinished") << true;
    }

    // The host's answer travels from its handler through the password asker into the message
    // context and on to gpg.
    void messageContextSign()
    {
        QFETCH(bool, sync);
        MemoryScan scan;
        QVERIFY(scan.isValid());
        // The handler hands out copies of this one; each copy is a secure array that wipes itself.
        const VESK::SecureArray answer = passphrase->secure();
        int asked = 0;
        QString diag;
        QByteArray signature;
        {
            VESK::CallbackHandler handler;
            handler.setPasswordCallback([&](const VESK::Event &, VESK::SecureArray *password) {
                ++asked;
                *password = answer;
                return true;
            });
            handler.start();

            MyKeyStoreList list(&provider);
            QSignalSpy busyEnd(&list, &VESK::KeyStoreListContext::busyEnd);
            list.start();
            QVERIFY(busyEnd.wait(30000));
            QCOMPARE(list.keyStores().size(), 1);

            MyMessageContext m(&provider);
            VESK::SecureMessageKey signer;
            signer.setPGPSecretKey(lookupSecretKey(keyId));
            QVERIFY(!signer.pgpSecretKey().isNull());
            m.prepareSign(VESK::SecureMessageKeyList() << signer, VESK::SecureMessage::Message, false, false);
            m.start(VESK::SecureMessage::Binary, VESK::MessageContext::Sign);
            m.update(QByteArray("a message to sign\n"));
            m.end();
            QVERIFY(ProviderTest::finishMessage(m, sync));
            diag = m.diagnosticText();
            QVERIFY2(m.success(), qPrintable(diag));
            signature = m.read();
        }
        settle();
        QCOMPARE(asked, 1);
        QVERIFY(!signature.isEmpty());

        const std::vector<Hit> hits = scan.find(*passphrase, &answer);
        QVERIFY2(hits.empty(), qPrintable(describe(hits)));
        QVERIFY(!holds(diag, *passphrase));
    }
};

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
