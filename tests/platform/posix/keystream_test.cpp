// The RC4 stream of a key of the POSIX provider, which a thread of the key's
// own makes ahead once the key has gone through about 1 MiB: the same bytes as
// the openssl command line for every way of cutting a file into calls, with a
// final call starting the stream again; the thread's start and end; a process
// that may make no thread; a child made by fork() while the thread runs.
#include "platform/platform.h"
#include "tests/platform/posix/provider_fixture.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace morva::test;

constexpr std::size_t kMiB = 1024 * 1024;
const WString kPassword = u"keystream";

// One call of the cipher: its size, whether it is final, and which call.
struct Call {
    std::size_t size;
    bool final = false;
    bool decrypt = false;
};

// Calls of the sizes in turn, over and over, until total bytes; the last one
// final unless asked otherwise.
std::vector<Call> Cycle(std::initializer_list<std::size_t> sizes, std::size_t total,
                        bool finalAtEnd = true)
{
    std::vector<Call> calls;
    for (std::size_t done = 0; done < total;) {
        for (std::size_t n : sizes) {
            n = std::min(n, total - done);
            calls.push_back({n});
            done += n;
            if (done == total) {
                break;
            }
        }
    }
    calls.back().final = finalAtEnd;
    return calls;
}

std::vector<Call> Join(std::initializer_list<std::vector<Call>> parts)
{
    std::vector<Call> calls;
    for (const auto& p : parts) {
        calls.insert(calls.end(), p.begin(), p.end());
    }
    return calls;
}

class Keystream : public ProviderFixture {
protected:
    HCRYPTKEY PasswordKey()
    {
        HCRYPTHASH hash = 0;
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(kPassword.data()),
                                  static_cast<DWORD>(kPassword.size()), 0));
        EXPECT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800000, &key));
        EXPECT_TRUE(CryptDestroyHash(hash));
        return key;
    }
    static std::string KeyHex() { return OpensslMd5Hex(HashedPasswordBytes(kPassword)); }

    // Runs the calls over data in place; false at the first that fails.
    static bool Run(HCRYPTKEY key, const std::vector<Call>& calls, Bytes& data, std::size_t at = 0)
    {
        for (const Call& c : calls) {
            DWORD n = static_cast<DWORD>(c.size);
            BYTE* p = c.size ? data.data() + at : nullptr;
            const BOOL ok = c.decrypt ? CryptDecrypt(key, 0, c.final, 0, p, &n)
                                      : CryptEncrypt(key, 0, c.final, 0, p, &n, n);
            if (!ok || n != c.size) {
                return false;
            }
            at += c.size;
        }
        return true;
    }

    // What the calls make of plain: each stretch up to a final call, and the
    // rest after the last one, is RC4 from the key's start.
    static Bytes Expected(const std::vector<Call>& calls, const Bytes& plain)
    {
        Bytes out;
        std::size_t from = 0, at = 0;
        auto flush = [&] {
            const Bytes part(plain.begin() + from, plain.begin() + at);
            const Bytes ciphered = part.empty() ? Bytes{} : OpensslRc4(KeyHex(), part);
            out.insert(out.end(), ciphered.begin(), ciphered.end());
            from = at;
        };
        for (const Call& c : calls) {
            at += c.size;
            if (c.final) {
                flush();
            }
        }
        flush();
        return out;
    }

    static std::size_t Total(const std::vector<Call>& calls)
    {
        std::size_t n = 0;
        for (const Call& c : calls) {
            n += c.size;
        }
        return n;
    }

    // The keys' threads in the process, by the name the layer gives them
    // for profilers, so that no other thread (a sanitizer's) counts.
    static DWORD KeyThreads()
    {
        DWORD n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "morva-rc4") {
                ++n;
            }
        }
        return n;
    }

    // Waits a little for the count of the keys' threads to come to want: a
    // thread that has been joined may still be there for a moment.
    static DWORD KeyThreadsSettleAt(DWORD want)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        DWORD now = KeyThreads();
        while (now != want && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            now = KeyThreads();
        }
        return now;
    }
};

// Whatever the sizes of the calls and wherever the final ones fall, before the
// thread starts, while it runs, when it starts and across its ring's end, the
// output is RC4 as the openssl command line makes it.
TEST_F(Keystream, EveryCallPatternGivesTheStreamOfOpenssl)
{
    struct Case {
        const char* what;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"the engine's blocks, a short last one", Cycle({1000}, 6 * kMiB + 123)},
        {"one large call before the thread, one after", {{7 * kMiB + 5}, {3 * kMiB, true}}},
        {"a call larger than what is made ahead", {{kMiB}, {9 * kMiB + 1}, {1, true}}},
        {"odd sizes", Cycle({1, 999, 4097, 65535, 65537, 131075, 0}, 6 * kMiB)},
        {"final just where the thread would start, then again past it",
         Join({Cycle({4096}, kMiB), Cycle({1000}, 3 * kMiB)})},
        {"finals while the thread runs",
         {{2 * kMiB}, {1000, true}, {3 * kMiB + 7, true}, {500, true}, {2 * kMiB, true}}},
        {"decryption and empty calls on the same stream",
         {{kMiB + 1}, {0}, {2 * kMiB, false, true}, {0, true}, {kMiB + 9, false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes plain = Pattern(Total(c.calls), 11);
        Bytes data = plain;
        const HCRYPTKEY key = PasswordKey();
        ASSERT_TRUE(Run(key, c.calls, data)) << std::hex << GetLastError();
        EXPECT_TRUE(data == Expected(c.calls, plain));
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

// The thread starts only once a key has gone through 1 MiB, ends when a final
// call starts the stream again and when the key goes, and each key has its own.
TEST_F(Keystream, TheThreadRunsOnlyWhileAKeyCiphersALargeFile)
{
    ASSERT_EQ(KeyThreads(), 0u);
    Bytes data = Pattern(3 * kMiB, 12);
    const HCRYPTKEY a = PasswordKey();
    const HCRYPTKEY b = PasswordKey();

    ASSERT_TRUE(Run(a, Cycle({1000}, kMiB - 1), data));
    EXPECT_EQ(KeyThreadsSettleAt(0), 0u) << "a small file has no thread";
    ASSERT_TRUE(Run(a, {{kMiB + 1}, {1}}, data));
    EXPECT_EQ(KeyThreadsSettleAt(1), 1u) << "a large file has one";
    ASSERT_TRUE(Run(b, {{kMiB}, {1000}}, data));
    EXPECT_EQ(KeyThreadsSettleAt(2), 2u) << "each key its own";
    ASSERT_TRUE(Run(a, {{1000, true}}, data));
    EXPECT_EQ(KeyThreadsSettleAt(1), 1u) << "a final call ends it";
    EXPECT_TRUE(CryptDestroyKey(b));
    EXPECT_EQ(KeyThreadsSettleAt(0), 0u) << "so does the key's end";

    // The restarted stream starts its thread again once it has gone as far.
    ASSERT_TRUE(Run(a, {{kMiB}, {1000}}, data));
    EXPECT_EQ(KeyThreadsSettleAt(1), 1u);
    EXPECT_TRUE(CryptDestroyKey(a));
    EXPECT_EQ(KeyThreadsSettleAt(0), 0u);
}

// Where the system gives no thread, the key does RC4 on the caller's thread,
// with the same output.
TEST_F(Keystream, WithoutThreadsTheStreamIsTheSame)
{
    const std::vector<Call> calls = Cycle({1000}, 3 * kMiB);
    const Bytes plain = Pattern(Total(calls), 13);
    const Bytes expected = Expected(calls, plain);
    const HCRYPTKEY key = PasswordKey();
    std::string why;
    const auto codes = WithoutThreads(
        m_dir.Path(),
        [&] {
            const DWORD threads = ThreadCount();
            Bytes data = plain;
            std::vector<DWORD> out{Run(key, calls, data)};
            out.push_back(data == expected);
            out.push_back(ThreadCount() == threads);
            return out;
        },
        why);
    EXPECT_TRUE(CryptDestroyKey(key));
    if (!codes) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(codes->size(), 3u) << why;
    EXPECT_EQ((*codes)[0], 1u) << "every call succeeded";
    EXPECT_EQ((*codes)[1], 1u) << "the stream of openssl";
    EXPECT_EQ((*codes)[2], 1u) << "no thread was made";
}

// A child made by fork() while the key's thread runs has the key but not the
// thread: its stream goes on from where it was, through a final call and on,
// and its key ends without waiting for a thread that is not there. The
// parent's stream goes on as if nothing had happened.
TEST_F(Keystream, AForkedChildGoesOnWithoutTheThread)
{
    const std::vector<Call> before = Cycle({1000}, 2 * kMiB, false);
    const std::vector<Call> after =
        Join({{{3 * kMiB + 11}}, Cycle({1000}, kMiB), {{kMiB + 5}, {1000}}});
    const std::vector<Call> all = Join({before, after});
    const Bytes plain = Pattern(Total(all), 14);
    const Bytes expected = Expected(all, plain);
    const std::size_t at = Total(before);

    const HCRYPTKEY key = PasswordKey();
    Bytes data = plain;
    ASSERT_TRUE(Run(key, before, data));
    ASSERT_EQ(KeyThreadsSettleAt(1), 1u) << "the key's thread runs";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a child that waits for the missing thread fails, not hangs
        const bool ok = Run(key, after, data, at) && data == expected && CryptDestroyKey(key);
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(Run(key, after, data, at));
    EXPECT_TRUE(data == expected);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "the child was stopped by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "the child's stream differs from openssl's, or a call failed";
    EXPECT_TRUE(CryptDestroyKey(key));
}

}  // namespace
