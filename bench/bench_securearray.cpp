// SPDX-License-Identifier: LGPL-2.1-or-later
// What secure arrays cost as a passphrase travels: a new array and its release, a copy and its
// release, and a passphrase-like chain (made, copied five times, a line feed appended, all
// released), each alone in the process and again with other threads running, whose cores a change
// to the address space must reach as well. Medians of 15 rounds, in microseconds per operation.
//
//   bench_securearray [ROUNDS]      default: 15

#include <vesk/securearray.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using VESK::SecureArray;

namespace {

constexpr int PerRound = 2000;
const char *const Passphrase = "correct horse battery staple";

// Keeps a result alive, so that the compiler cannot drop the work that made it.
std::atomic<int> g_sink{0};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename Work> double microseconds(int rounds, Work work)
{
    std::vector<double> perOp;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < PerRound; ++n)
            work();
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        perOp.push_back(took.count() / PerRound);
    }
    return median(perOp);
}

void makeAndRelease()
{
    const SecureArray a(Passphrase);
    g_sink += a.size();
}

void copyAndRelease(const SecureArray &from)
{
    const SecureArray copy(from);
    g_sink += copy.size();
}

// The way a passphrase goes from a host's handler to gpg's command pipe: handed on by value a few
// times, then given its line feed.
void passphraseChain()
{
    const SecureArray typed(Passphrase);
    const SecureArray answer(typed);
    SecureArray delivered;
    delivered = answer;
    const SecureArray asked(delivered);
    const SecureArray submitted(asked);
    SecureArray line(submitted);
    line.append('\n');
    g_sink += line.size();
}

// Threads that wake a thousand times a second, as an application's threads do, so that the
// process's address space stays active on their cores.
class OtherThreads
{
public:
    explicit OtherThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                while (!m_stop) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(800));
                }
            });
        }
    }
    ~OtherThreads()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (!VESK::secureMemoryInit()) {
        std::fprintf(stderr, "bench_securearray: no secure memory\n");
        return 1;
    }
    const SecureArray source(Passphrase);
    std::printf("%-15s %14s %14s %16s\n", "", "new + release", "copy + release", "passphrase chain");
    for (const int others : {0, 3}) {
        OtherThreads running(others);
        const double made = microseconds(rounds, makeAndRelease);
        const double copied = microseconds(rounds, [&] { copyAndRelease(source); });
        const double chain = microseconds(rounds, passphraseChain);
        std::printf("%d other threads %11.3f us %11.3f us %13.3f us\n", others, made, copied, chain);
    }
    return 0;
}
