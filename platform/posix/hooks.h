// The points of the POSIX layer where a test program may step in: a call
// made to fail, a call held where it would wait on the device, and the count
// of what the layer holds open. The layer names the points and the test
// hooks (platform/testing/) plug into them, so nothing of the layer knows
// the hooks. The points exist only in the libraries' test variants (built
// with MORVA_FAULT_HOOKS), which only the test programs link; in the shipped
// programs each is the constant false or nothing, in every build type.
#pragma once

#include <cstddef>

namespace morva::layer {

// Every operation of the layer that a test can make fail or hold, plus the
// engine's buffer allocations (Alloc), which the engine routes through the
// tests' allocator when a test asks it to, and the transfers a file handle
// makes behind its calls: its worker's write of a whole buffer
// (WriteBehind), a call's own write of bytes the handle holds (HeldWrite:
// the tail of the caller's buffer, or a buffer whose write behind failed),
// and its background sync (BackgroundSync).
enum class Op {
    CreateFileW,
    ReadFile,
    WriteFile,
    SetEndOfFile,
    FlushFileBuffers,
    GetFileSizeEx,
    CloseHandle,
    CryptAcquireContextW,
    CryptReleaseContext,
    CryptCreateHash,
    CryptHashData,
    CryptDestroyHash,
    CryptDeriveKey,
    CryptGenKey,
    CryptGetUserKey,
    CryptExportKey,
    CryptImportKey,
    CryptEncrypt,
    CryptDecrypt,
    CryptDestroyKey,
    Alloc,
    WriteBehind,
    HeldWrite,
    BackgroundSync,
    Count_
};

#ifdef MORVA_FAULT_HOOKS

namespace hooks {

// What a test program plugs into the points; either function may be null.
struct Plug {
    // At the entry of each operation: true when this call is to fail, the
    // last error already set to the code it fails with.
    bool (*shouldFail)(Op op);
    // Where a call may wait for as long as the test holds it.
    void (*holdPoint)(Op op);
};

// From now on the points call plug's functions; null unplugs. Until a test
// plugs anything in, each point costs one load.
void Connect(const Plug* plug);

// The points themselves (MORVA_FAULT_INJECTED, MORVA_HOLD_POINT).
bool FaultInjected(Op op);
void HoldPoint(Op op);

}  // namespace hooks

// Open objects of each table, for the tests' counts.
std::size_t OpenFileCount();
void OpenProviderCounts(std::size_t& hashes, std::size_t& keys, std::size_t& contexts);

#define MORVA_FAULT_INJECTED(op) (::morva::layer::hooks::FaultInjected(op))
#define MORVA_HOLD_POINT(op) (::morva::layer::hooks::HoldPoint(op))

#else

#define MORVA_FAULT_INJECTED(op) false
#define MORVA_HOLD_POINT(op) static_cast<void>(0)

#endif

}  // namespace morva::layer
