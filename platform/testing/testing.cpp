// Fault injection and open-object counts for tests.
#include "platform/testing/testing.h"

#include "platform/posix/buffered_file.h"
#include "platform/posix/hooks.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace morva::testing {
namespace {

constexpr std::size_t kMaxFaultsPerOp = 4;

struct Armed {
    std::atomic<unsigned> failAt{0};  // 0: disarmed
    std::atomic<DWORD> code{0};
};

struct Fault {
    std::atomic<unsigned> calls{0};
    std::array<Armed, kMaxFaultsPerOp> armed;
};

std::array<Fault, static_cast<std::size_t>(Op::Count_)> g_faults;
// Stays false in a test program until it calls FailNth or ResetFaults, so
// that until then each operation skips the counters entirely.
std::atomic<bool> g_armed{false};

Fault& FaultOf(Op op) { return g_faults[static_cast<std::size_t>(op)]; }

// Holds: an operation is armed, then held by the call that reaches its point,
// then released.
struct Hold {
    bool armed = false;
    bool held = false;
    bool released = false;
    unsigned passing = 0;  // calls still to pass before the one held
};
std::mutex g_holdMutex;
// One condition serves both directions and every operation, so a change wakes all waiters and each
// tests its own Hold again.
std::condition_variable g_holdChanged;
std::array<Hold, static_cast<std::size_t>(Op::Count_)> g_holds;
std::atomic<bool> g_anyHold{false};

// The hooks as the layer's points call them, plugged in by the first fault,
// reset or hold that a test asks for: until then no point calls anything.
const layer::hooks::Plug kPlug = {&ShouldFail, &HoldPoint};
void PlugIn() { layer::hooks::Connect(&kPlug); }

Hold& HoldOf(Op op) { return g_holds[static_cast<std::size_t>(op)]; }

// Indexed by the value of Op, so the order must follow the enum; the assertion below catches a
// wrong count but not two names swapped.
constexpr const char* kNames[] = {
    "CreateFileW",
    "ReadFile",
    "WriteFile",
    "SetEndOfFile",
    "FlushFileBuffers",
    "GetFileSizeEx",
    "CloseHandle",
    "CryptAcquireContextW",
    "CryptReleaseContext",
    "CryptCreateHash",
    "CryptHashData",
    "CryptDestroyHash",
    "CryptDeriveKey",
    "CryptGenKey",
    "CryptGetUserKey",
    "CryptExportKey",
    "CryptImportKey",
    "CryptEncrypt",
    "CryptDecrypt",
    "CryptDestroyKey",
    "Alloc",
    "WriteBehind",
    "HeldWrite",
    "BackgroundSync",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Op::Count_));

}  // namespace

const char* OpName(Op op) { return kNames[static_cast<std::size_t>(op)]; }

// Turns a distance into an absolute call number: with 5 calls counted, n = 2 arms call 7, so the
// next call passes and the one after it fails with code. With n = 0 it only starts the counting.
void FailNth(Op op, unsigned n, DWORD code)
{
    g_armed = true;
    PlugIn();
    if (n == 0) {
        return;
    }
    Fault& f = FaultOf(op);
    const unsigned at = f.calls + n;
    Armed* slot = nullptr;
    // The search goes on past the first free entry, since a fault already armed for the same call
    // is to be replaced, not doubled.
    for (Armed& a : f.armed) {
        if (a.failAt == at) {
            slot = &a;
            break;
        }
        if (slot == nullptr && a.failAt == 0) {
            slot = &a;
        }
    }
    if (slot == nullptr) {
        std::fprintf(stderr, "FailNth: more than %zu faults armed for %s\n", kMaxFaultsPerOp,
                     OpName(op));
        std::abort();
    }
    // The code goes in before the number, because a call on another thread may match failAt as
    // soon as it is set.
    slot->code = code;
    slot->failAt = at;
}

void ResetFaults()
{
    for (Fault& f : g_faults) {
        for (Armed& a : f.armed) {
            a.failAt = 0;
            a.code = 0;
        }
        // Zeroed after this operation's faults are disarmed, so that numbers counted afresh do not
        // meet an old one.
        f.calls = 0;
    }
    g_armed = true;
    PlugIn();
}

unsigned CallCount(Op op) { return FaultOf(op).calls; }

bool ShouldFail(Op op)
{
    if (!g_armed.load(std::memory_order_relaxed)) {
        return false;
    }
    Fault& f = FaultOf(op);
    // The increment is atomic, so concurrent calls get different numbers; the first is 1, which
    // leaves 0 to mean disarmed.
    const unsigned call = ++f.calls;
    for (Armed& a : f.armed) {
        if (a.failAt == call) {
            a.failAt = 0;
            SetLastError(a.code);
            return true;
        }
    }
    return false;
}

void HoldNext(Op op) { HoldNth(op, 1); }

void HoldNth(Op op, unsigned n)
{
    std::lock_guard lock(g_holdMutex);
    // For n = 3 passing is 2: two calls go through and the third stops. An n of 0 counts as 1.
    HoldOf(op) = Hold{true, false, false, n > 0 ? n - 1 : 0};
    g_anyHold = true;
    PlugIn();
}

bool WaitUntilHeld(Op op, std::chrono::milliseconds limit)
{
    std::unique_lock lock(g_holdMutex);
    return g_holdChanged.wait_for(lock, limit, [op] { return HoldOf(op).held; });
}

void Release(Op op)
{
    {
        std::lock_guard lock(g_holdMutex);
        Hold& h = HoldOf(op);
        // Disarmed as well, so a release that comes before the call has arrived lets it pass
        // instead of stopping it.
        h.armed = false;
        h.released = true;
    }
    g_holdChanged.notify_all();
}

void HoldPoint(Op op)
{
    if (!g_anyHold.load(std::memory_order_relaxed)) {
        return;
    }
    std::unique_lock lock(g_holdMutex);
    Hold& h = HoldOf(op);
    if (!h.armed) {
        return;
    }
    if (h.passing > 0) {
        --h.passing;
        return;
    }
    // Disarmed before the wait, which gives up the mutex: other calls that reach this point
    // meanwhile go through, and only this one stops.
    h.armed = false;
    h.held = true;
    g_holdChanged.notify_all();
    g_holdChanged.wait(lock, [&h] { return h.released; });
    h.held = false;
}

bool SetStreamSizes(std::size_t after, std::size_t chunk, std::size_t syncEvery)
{
    return layer::BufferedFile::SetStreamSizes({after, chunk, syncEvery});
}

void ResetStreamSizes() { layer::BufferedFile::SetStreamSizes(layer::BufferedFile::kStreamSizes); }

void* FaultyMalloc(std::size_t size)
{
    if (ShouldFail(Op::Alloc)) {
        return nullptr;
    }
    return std::malloc(size);
}

OpenObjects OpenCount()
{
    // The counts come from separate calls, so they fit together only while no other thread opens
    // or closes objects.
    OpenObjects o;
    o.files = layer::OpenFileCount();
    layer::OpenProviderCounts(o.hashes, o.keys, o.contexts);
    return o;
}

}  // namespace morva::testing
