// An RC4 stream made ahead on a thread of the key's own.
#include "platform/posix/keystream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>

namespace morva::layer {
namespace {

// The key's thread makes the stream in steps of this size, each one RC4 call
// over zeros, and publishes each step as it is made; the ring holds a whole
// number of them.
constexpr std::size_t kStep = 64 * 1024;
static_assert(Keystream::kAhead % kStep == 0);
// Hysteresis of the two sides' waits, so that they wake each other seldom:
// the caller, when it has used up the ring, waits until this much is ready
// (or its call's need, if larger); the key's thread, when the ring is full,
// until this much room is free. Each is below kAhead - kStep, the most the
// other side can always reach, so that neither waits for what cannot come.
constexpr std::size_t kCallerResume = 512 * 1024;
constexpr std::size_t kMakerResume = 1024 * 1024;
static_assert(kCallerResume <= Keystream::kAhead - kStep);
static_assert(kMakerResume <= Keystream::kAhead - kStep && kMakerResume % kStep == 0);
constexpr std::size_t kRingAlignment = 4096;

// What RC4 runs over: its output is then the stream itself. Never written.
alignas(64) unsigned char g_zeros[kStep];

// Counts the forks of the process, in the children: a key whose thread was
// started under another count belongs to a process that has forked since, and
// its thread is not there.
std::atomic<unsigned> g_forks{0};
std::once_flag g_atFork;

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

void XorInto(unsigned char* data, const unsigned char* stream, std::size_t n)
{
    // Sixteen bytes at a time, which every x86-64 and ARMv8 does in one step.
    using Chunk = unsigned long long __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + sizeof(Chunk) <= n; i += sizeof(Chunk)) {
        Chunk a;
        Chunk b;
        std::memcpy(&a, data + i, sizeof a);
        std::memcpy(&b, stream + i, sizeof b);
        a ^= b;
        std::memcpy(data + i, &a, sizeof a);
    }
    for (; i < n; ++i) {
        data[i] ^= stream[i];
    }
}

// Waits on cv until done, with waits set meanwhile, so that the other side
// wakes it only while it sleeps.
template <class Done>
void Sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool& waits, Done done)
{
    waits = true;
    cv.wait(lock, done);
    waits = false;
}

// RC4 of n bytes of data in place, on the caller's thread.
bool Rc4Here(EVP_CIPHER_CTX* cipher, unsigned char* data, std::size_t n)
{
    while (n > 0) {
        const int len = static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30));
        int out = 0;
        if (EVP_CipherUpdate(cipher, data, &out, data, len) != 1) {
            return false;
        }
        data += len;
        n -= static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

// The key's thread, its ring and what the two sides share. Positions count
// bytes of the stream from where the thread took over.
struct Keystream::Ahead {
    unsigned char* ring = nullptr;     // kAhead bytes
    EVP_CIPHER_CTX* cipher = nullptr;  // the thread's RC4 state
    pthread_t thread{};
    unsigned forks = 0;  // g_forks when the thread started

    // Written by one side, read by the other without the lock: the ring holds
    // the stream in [used, made), at made % kAhead and on.
    std::atomic<std::uint64_t> made{0};  // by the thread, a whole step at a time
    std::atomic<std::uint64_t> used{0};  // by the caller

    std::mutex lock;
    std::condition_variable wakeMaker;
    std::condition_variable wakeCaller;
    // Guarded by lock. Each side says when it sleeps and what it waits for,
    // so that the other wakes it only then, and only once that is there.
    bool stop = false;
    bool failed = false;
    bool makerWaits = false;
    std::uint64_t makerWakeAt = 0;  // used, a whole number of steps
    bool callerWaits = false;
    std::uint64_t callerWakeAt = 0;  // made

    // The caller's alone.
    std::uint64_t madeSeen = 0;
    std::uint64_t usedHere = 0;

    Ahead* nextOrphan = nullptr;

    static void* Make(void* self);
};

namespace {

// What a child of fork() leaves of a key's thread: its lock and condition
// variables may be held by a thread that is not there, so they are never
// touched again, and kept here so that they stay reachable.
std::atomic<Keystream::Ahead*> g_orphans{nullptr};

}  // namespace

void* Keystream::Ahead::Make(void* self)
{
    Ahead& a = *static_cast<Ahead*>(self);
    std::uint64_t made = 0;
    std::unique_lock lock(a.lock);
    for (;;) {
        if (made + kStep > a.used.load(std::memory_order_acquire) + kAhead) {
            a.makerWakeAt = made + kStep + kMakerResume - kAhead;
            Sleep(lock, a.wakeMaker, a.makerWaits, [&] {
                return a.stop || a.used.load(std::memory_order_acquire) >= a.makerWakeAt;
            });
        }
        if (a.stop) {
            return nullptr;
        }
        lock.unlock();
        int out = 0;
        const bool ok = EVP_CipherUpdate(a.cipher, a.ring + made % kAhead, &out, g_zeros,
                                         static_cast<int>(kStep)) == 1;
        lock.lock();
        if (!ok) {
            a.failed = true;
            a.wakeCaller.notify_one();
            return nullptr;
        }
        made += kStep;
        a.made.store(made, std::memory_order_release);
        if (a.callerWaits && made >= a.callerWakeAt) {
            a.wakeCaller.notify_one();
        }
    }
}

std::unique_ptr<Keystream> Keystream::Create(const EVP_CIPHER* rc4,
                                             const unsigned char (&key)[kKeyBytes])
{
    std::unique_ptr<Keystream> s(new (std::nothrow) Keystream);
    if (!s) {
        return nullptr;
    }
    s->m_rc4 = rc4;
    std::memcpy(s->m_key, key, kKeyBytes);
    if (!s->Restart()) {
        return nullptr;
    }
    return s;
}

Keystream::~Keystream()
{
    StopAhead();
    EVP_CIPHER_CTX_free(m_cipher);  // cleanses the RC4 state
    OPENSSL_cleanse(m_key, sizeof m_key);
}

bool Keystream::Apply(unsigned char* data, std::size_t n)
{
    if (m_ahead != nullptr && Inherited() && !Adopt()) {
        return false;
    }
    if (m_ahead == nullptr && !m_noThread && m_position >= kAheadAfter) {
        StartAhead();
    }
    const bool ok = m_ahead != nullptr ? ApplyAhead(data, n) : Rc4Here(m_cipher, data, n);
    m_position += n;
    return ok;
}

bool Keystream::Restart()
{
    StopAhead();
    m_position = 0;
    if (m_cipher == nullptr && (m_cipher = EVP_CIPHER_CTX_new()) == nullptr) {
        return false;
    }
    return EVP_CipherInit_ex2(m_cipher, m_rc4, m_key, nullptr, 1, nullptr) == 1;
}

// Hands the RC4 state to a thread of the key's own. Where the memory or the
// thread cannot be had, the key stays as it is, and RC4 goes on here.
void Keystream::StartAhead()
{
    m_noThread = true;  // unless the thread starts below
    auto* a = new (std::nothrow) Ahead;
    if (a == nullptr) {
        return;
    }
    a->ring = new (std::align_val_t(kRingAlignment), std::nothrow) unsigned char[kAhead];
    if (a->ring == nullptr) {
        delete a;
        return;
    }
    std::call_once(g_atFork, [] { pthread_atfork(nullptr, nullptr, CountFork); });
    a->cipher = m_cipher;
    a->forks = g_forks.load(std::memory_order_relaxed);
    if (pthread_create(&a->thread, nullptr, &Ahead::Make, a) != 0) {
        ::operator delete[](a->ring, std::align_val_t(kRingAlignment));
        delete a;
        return;
    }
    pthread_setname_np(a->thread, "morva-rc4");  // for profilers; no harm if refused
    m_cipher = nullptr;
    m_ahead = a;
    m_noThread = false;
}

bool Keystream::ApplyAhead(unsigned char* data, std::size_t n)
{
    Ahead& a = *m_ahead;
    while (n > 0) {
        if (a.madeSeen == a.usedHere) {
            a.madeSeen = a.made.load(std::memory_order_acquire);
        }
        if (a.madeSeen == a.usedHere) {
            std::unique_lock lock(a.lock);
            a.callerWakeAt =
                a.usedHere + std::clamp<std::uint64_t>(n, kCallerResume, kAhead - kStep);
            Sleep(lock, a.wakeCaller, a.callerWaits, [&] {
                return a.failed || a.made.load(std::memory_order_acquire) >= a.callerWakeAt;
            });
            if (a.failed) {
                return false;
            }
            a.madeSeen = a.made.load(std::memory_order_acquire);
        }
        const std::size_t at = static_cast<std::size_t>(a.usedHere % kAhead);
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({a.madeSeen - a.usedHere, n, kAhead - at}));
        XorInto(data, a.ring + at, take);
        data += take;
        n -= take;
        const std::uint64_t before = a.usedHere;
        a.usedHere += take;
        a.used.store(a.usedHere, std::memory_order_release);
        // The thread waits for room a whole step at a time, so it needs waking
        // only when a step has been used up.
        if (before / kStep != a.usedHere / kStep) {
            std::lock_guard lock(a.lock);
            if (a.makerWaits && a.usedHere >= a.makerWakeAt) {
                a.wakeMaker.notify_one();
            }
        }
    }
    return true;
}

// Ends the key's thread, if there is one, and wipes and frees its ring. Its
// RC4 state, beyond the caller's position, comes back for Restart to set again
// or for the end to free.
void Keystream::StopAhead()
{
    if (m_ahead == nullptr) {
        return;
    }
    Ahead* a = m_ahead;
    m_ahead = nullptr;
    if (a->forks != g_forks.load(std::memory_order_relaxed)) {
        // A child of fork(): the thread is not there, and its RC4 state may
        // have been left halfway through a step.
        EVP_CIPHER_CTX_free(a->cipher);
        a->cipher = nullptr;
    } else {
        {
            std::lock_guard lock(a->lock);
            a->stop = true;
            a->wakeMaker.notify_one();
        }
        pthread_join(a->thread, nullptr);
    }
    // The caller's own state went to the thread when it started.
    m_cipher = a->cipher;
    OPENSSL_cleanse(a->ring, kAhead);
    ::operator delete[](a->ring, std::align_val_t(kRingAlignment));
    a->ring = nullptr;
    if (a->forks != g_forks.load(std::memory_order_relaxed)) {
        a->nextOrphan = g_orphans.load(std::memory_order_relaxed);
        while (!g_orphans.compare_exchange_weak(a->nextOrphan, a)) {
        }
        return;
    }
    delete a;
}

bool Keystream::Inherited() const
{
    return m_ahead->forks != g_forks.load(std::memory_order_relaxed);
}

// In a child of fork(): the stream goes on from its position on the caller's
// thread, with the RC4 state made again from the key, for the rest of the
// key's life.
bool Keystream::Adopt()
{
    const std::uint64_t position = m_position;
    m_noThread = true;
    if (!Restart()) {
        return false;
    }
    unsigned char skip[16 * 1024] = {};
    bool ok = true;
    for (std::uint64_t left = position; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof skip));
        ok = Rc4Here(m_cipher, skip, n);
        left -= n;
    }
    OPENSSL_cleanse(skip, sizeof skip);
    m_position = position;
    return ok;
}

}  // namespace morva::layer
