// SPDX-License-Identifier: LGPL-2.1-or-later
// A soak through the application classes: one process, four threads, each with its own
// VESK::Keyring and VESK::Message on the loaded plug-in, running mixed operations on a copy of the
// fixture home: detached sign and verify, encrypt and decrypt (1 KiB, Alice's passphrase-protected
// key, the passphrase given by a VESK::CallbackHandler), key listings (entries and a search), and
// every hundredth operation an import of a key from data into the keyring and its deletion, one at
// a time. At the start and every 1,000 operations it prints the process's open descriptors,
// threads, resident set, the files in its own temporary folder and its child processes; at the end
// (every thread done), the same once more and the failures. Goal: every figure flat after the
// warm-up, no failure, nothing left over.
//
//   bench_soak [--ops OPS]      default 10,000 operations; exits 1 when anything is left over, 2
//                               when an operation failed;
//                               VESK_PLUGIN=PATH loads another build of the plug-in
//
// CI runs it under AddressSanitizer with a few hundred operations.

#include "fixturekeys.h"
#include "testsupport.h"

#include <vesk/askers.h>
#include <vesk/contexts.h>
#include <vesk/keyring.h>
#include <vesk/loader.h>
#include <vesk/message.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr int Threads = 4;
constexpr int ImportEvery = 100;
constexpr int ReportEvery = 1000;

QString L(const char *s)
{
    return QString::fromLatin1(s);
}

int countEntries(const QString &dir)
{
    int n = 0;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

QByteArray statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(int(qstrlen(name))).trimmed();
    }
    return QByteArray();
}

// Processes whose parent is this one.
int countChildren()
{
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    int n = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid: the command may hold spaces and parentheses, the last ")" ends it.
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.value(1) == self)
            ++n;
    }
    return n;
}

struct Shared
{
    VESK::Provider *provider = nullptr;
    QByteArray importKey; // a key of its own, not in the home, to import and delete
    QString importKeyId;
    int total = 0;
    QAtomicInt next;
    QAtomicInt done;
    QAtomicInt failures;
    QMutex importMutex;
};

class Worker : public QThread
{
public:
    explicit Worker(Shared *shared) : m_shared(shared) {}

protected:
    void run() override
    {
        VESK::Keyring keyring(m_shared->provider);
        if (!keyring.waitForReady(60000)) {
            fail("the keyring", keyring.errorText());
            drain();
            return;
        }
        const VESK::PGPKey publicKey = keyring.publicKey(L(Fixture::AliceId));
        const VESK::PGPKey secretKey = keyring.secretKey(L(Fixture::AliceId));
        VESK::Message message(m_shared->provider);
        message.setTimeLimit(60000);
        message.setRecipients({publicKey});
        message.setSigner(secretKey);
        const QByteArray data = QByteArray(1024, 'x');
        QByteArray signature, ciphertext;
        for (int n = m_shared->next.fetchAndAddOrdered(1); n < m_shared->total;
             n = m_shared->next.fetchAndAddOrdered(1)) {
            if (n % ImportEvery == ImportEvery - 1) {
                importAndDelete();
            } else {
                switch (n % 5) {
                case 0: {
                    const VESK::MessageResult r = message.sign(data, VESK::SecureMessage::Detached);
                    if (r.error || r.signature.isEmpty())
                        fail("sign", r.errorText);
                    signature = r.signature;
                    break;
                }
                case 1:
                    if (!signature.isEmpty()) {
                        const VESK::MessageResult r = message.verifyDetached(data, signature);
                        if (!r.verified())
                            fail("verify", r.errorText);
                    }
                    break;
                case 2: {
                    const VESK::MessageResult r = message.encrypt(data);
                    if (r.error)
                        fail("encrypt", r.errorText);
                    ciphertext = r.output;
                    break;
                }
                case 3:
                    if (!ciphertext.isEmpty()) {
                        const VESK::MessageResult r = message.decrypt(ciphertext);
                        if (r.error || r.output != data)
                            fail("decrypt", r.errorText);
                    }
                    break;
                default:
                    if (keyring.entries().size() < 2 || keyring.find(L("alice")).size() != 1)
                        fail("key listing", QString());
                    break;
                }
            }
            // What the finished operations left for this thread's event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            m_shared->done.fetchAndAddOrdered(1);
        }
        // Made in this thread, it goes in this thread.
        m_store.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    void fail(const char *what, const QString &why)
    {
        m_shared->failures.fetchAndAddOrdered(1);
        std::fprintf(stderr, "bench_soak: %s failed: %s\n", what, qPrintable(why));
    }

    // No operation can run without the keyring: the rest counts as done (and failed above).
    void drain()
    {
        while (m_shared->next.fetchAndAddOrdered(1) < m_shared->total)
            m_shared->done.fetchAndAddOrdered(1);
    }

    // Waits, delivering this thread's events, until the key store does (or no longer does) hold
    // the imported key.
    bool waitForEntry(VESK::KeyStoreListContext *store, bool present)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            std::unique_ptr<VESK::KeyStoreEntryContext> e(store->entry(0, m_shared->importKeyId));
            if (bool(e) == present)
                return true;
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return false;
    }

    void importAndDelete()
    {
        QMutexLocker locker(&m_shared->importMutex);
        if (!m_store) {
            m_store.reset(qobject_cast<VESK::KeyStoreListContext *>(
                m_shared->provider->createContext(QStringLiteral("keystorelist"))));
            if (!m_store)
                return fail("import", QStringLiteral("no key store"));
            QEventLoop loop;
            QObject::connect(m_store.get(), &VESK::KeyStoreListContext::busyEnd, &loop, &QEventLoop::quit);
            m_store->start();
            loop.exec();
        }
        std::unique_ptr<VESK::Provider::Context> made(
            m_shared->provider->createContext(QStringLiteral("pgpkey")));
        auto *ctx = qobject_cast<VESK::PGPKeyContext *>(made.get());
        if (!ctx || ctx->fromBinary(m_shared->importKey) != VESK::ConvertGood)
            return fail("import", QStringLiteral("the key data was not read"));
        made.release();
        VESK::PGPKey key;
        key.change(ctx);
        if (m_store->writeEntry(0, key) != m_shared->importKeyId || !waitForEntry(m_store.get(), true))
            return fail("import", QStringLiteral("the key did not come into the store"));
        if (!m_store->removeEntry(0, m_shared->importKeyId) || !waitForEntry(m_store.get(), false))
            fail("delete", QStringLiteral("the key did not leave the store"));
    }

    Shared *m_shared;
    std::unique_ptr<VESK::KeyStoreListContext> m_store;
};

void report(const char *when, int ops, const QString &work)
{
    const int descriptors =
        int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    std::printf("%-6s %6d ops: descriptors %4d, threads %3s, RSS %10s, leftover files %3d, children %2d\n",
                when, ops, descriptors, statusField("Threads:").constData(),
                statusField("VmRSS:").constData(), countEntries(work), countChildren());
    std::fflush(stdout);
}

// A key of its own for the imports: ed25519 without a passphrase, made in a home of its own.
bool makeImportKey(Shared *shared)
{
    gnupgHome::ThrowawayHome home(QStringLiteral("vsoak-"));
    if (!home.isValid())
        return false;
    auto gpg = [&](const QStringList &args, QByteArray *out) {
        QProcess p;
        p.start(QStringLiteral("gpg"), QStringList{QStringLiteral("--homedir"), home.path(),
                                                   QStringLiteral("--batch"), QStringLiteral("--no-tty")} +
                                           args);
        p.closeWriteChannel();
        const bool ok =
            p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (out)
            *out = p.readAllStandardOutput();
        return ok;
    };
    QByteArray listing;
    if (!gpg({QStringLiteral("--passphrase"), QString(), QStringLiteral("--quick-gen-key"),
              QStringLiteral("Soak Key <soak@example.org>"), QStringLiteral("ed25519"),
              QStringLiteral("sign"), QStringLiteral("never")},
             nullptr) ||
        !gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys")}, &listing) ||
        !gpg({QStringLiteral("--export")}, &shared->importKey))
        return false;
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith("pub:"))
            shared->importKeyId = QString::fromLatin1(line.split(':').value(4));
    }
    home.remove();
    return !shared->importKeyId.isEmpty() && !shared->importKey.isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Shared shared;
    shared.total = 10000;
    for (int n = 1; n + 1 < argc; ++n) {
        if (QByteArray(argv[n]) == "--ops")
            shared.total = qMax(1, QByteArray(argv[n + 1]).toInt());
    }

    TestSupport::TestHome home;
    if (!home.isValid() || !makeImportKey(&shared)) {
        std::fprintf(stderr, "bench_soak: cannot make the home or the key to import\n");
        return 1;
    }
    home.setAsGnupgHome();
    // Every temporary file and home the plug-in makes goes into a folder of our own, to be counted.
    QTemporaryDir work;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(work.path()));

    QString error;
    const QString plugin = qEnvironmentVariableIsEmpty("VESK_PLUGIN") ? QStringLiteral(VESK_GNUPG_PLUGIN)
                                                                      : qEnvironmentVariable("VESK_PLUGIN");
    std::unique_ptr<VESK::Provider> provider(VESK::ProviderLoader::load(plugin, &error));
    if (!provider) {
        std::fprintf(stderr, "bench_soak: %s\n", qPrintable(error));
        return 1;
    }
    shared.provider = provider.get();
    VESK::CallbackHandler handler;
    handler.setPasswordCallback([](const VESK::Event &, VESK::SecureArray *password) {
        *password = VESK::SecureArray(QByteArray(Fixture::AlicePassphrase));
        return true;
    });
    handler.start();

    std::printf("%d operations from %d threads; an import and a delete every %d\n", shared.total, Threads,
                ImportEvery);
    report("start", 0, work.path());
    QElapsedTimer t;
    t.start();
    std::vector<std::unique_ptr<Worker>> workers;
    for (int n = 0; n < Threads; ++n) {
        workers.emplace_back(new Worker(&shared));
        workers.back()->start();
    }
    // The handler answers from this thread's event loop; the figures are printed from it too.
    int reported = 0;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const int done = shared.done.loadAcquire();
        while (reported + ReportEvery <= done) {
            reported += ReportEvery;
            report("", reported, work.path());
        }
        bool running = false;
        for (const auto &w : workers)
            running = running || w->isRunning();
        if (!running)
            loop.quit();
    });
    poll.start(20);
    loop.exec();
    for (const auto &w : workers)
        w->wait();
    workers.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A gpg that was stopped is reaped in the background: it counts as left over only when it is
    // still there after a few seconds.
    QElapsedTimer grace;
    grace.start();
    while (countChildren() > 0 && grace.elapsed() < 5000) {
        QEventLoop wait;
        QTimer::singleShot(50, &wait, &QEventLoop::quit);
        wait.exec();
    }
    const double seconds = t.elapsed() / 1000.0;
    report("end", shared.done.loadAcquire(), work.path());
    const int leftovers = countEntries(work.path()) + countChildren();
    std::printf("%d operations in %.1f s (%.1f ms each), %d failures, %d leftover files and children\n",
                shared.done.loadAcquire(), seconds, seconds * 1000 / qMax(1, shared.done.loadAcquire()),
                shared.failures.loadAcquire(), leftovers);
    qputenv("TMPDIR", oldTmp);
    if (leftovers)
        return 1;
    return shared.failures.loadAcquire() ? 2 : 0;
}
