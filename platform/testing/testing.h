// Hooks of the POSIX layer for tests: failing the Nth call of an operation,
// holding a call, and counting what is still open. They plug into the points
// that the layer names (platform/posix/hooks.h): the hooks see the layer,
// the layer nothing of them. They exist only in the libraries' test variants
// (built with MORVA_FAULT_HOOKS), which only the test programs link; the
// shipped programs include nothing of this folder.
#pragma once

#include "platform/platform.h"
#include "platform/posix/hooks.h"

#include <chrono>
#include <cstddef>

namespace morva::testing {

// Every operation of the layer that a test can make fail or hold (hooks.h).
using Op = ::morva::layer::Op;

const char* OpName(Op op);

// From now on the nth call (1 = the next one) of op fails with code as the
// last error, without doing anything else, with one exception: a release call
// (CloseHandle, CryptDestroyHash, CryptDestroyKey, CryptReleaseContext) made to
// fail still releases its object before it reports the failure, so that a test
// can inject a clean-up failure and still check that the caller released
// everything. Several calls of one operation may be armed at once, each with
// its own code (up to four; a fifth ends the test program; arming the same
// call again replaces its code); a fault fires once.
void FailNth(Op op, unsigned n, DWORD code);

// Disarms every fault and sets every call counter back to 0; from the first
// call of this or FailNth on, the layer counts calls.
void ResetFaults();

// Calls of op since the last ResetFaults (failed ones included).
unsigned CallCount(Op op);

// What the layer's point at the entry of each operation asks once a test
// has armed a fault or reset them: true when this call is the one to fail
// (the last error is then already set to the chosen code).
bool ShouldFail(Op op);

// Holds the next call of op inside the layer, at a point where it has its
// handle's lock and is about to wait on the device (ReadFile before it reads,
// FlushFileBuffers before it syncs, CloseHandle before it writes out and
// closes), until Release(op): a slow device, for exactly as long as a test
// needs. One call is held at a time per operation.
void HoldNext(Op op);
// The same for the nth call of op from now on (1 = the next one) that reaches
// that point, so that a run can be held in the middle of its work.
void HoldNth(Op op, unsigned n);
// Waits until a call of op is held there; false when none is within limit.
bool WaitUntilHeld(Op op, std::chrono::milliseconds limit);
// Lets the held call go on, or the next one pass, should none be held yet.
void Release(Op op);
// What the layer's hold point does once a test has asked for a hold.
void HoldPoint(Op op);

// The sizes with which a file handle created from now on streams a large
// output: its ring after how many bytes written through whole buffers, ring
// buffers of what size (whole pages, at least 256 KiB), a background sync
// every how many bytes written behind. Tests make them small, so that
// files of a few MiB take every path; false, changing nothing, for sizes a
// handle cannot have. ResetStreamSizes restores the layer's own.
bool SetStreamSizes(std::size_t after, std::size_t chunk, std::size_t syncEvery);
void ResetStreamSizes();

// malloc, unless an Alloc fault says this call fails (then null, with the
// chosen code as the last error).
void* FaultyMalloc(std::size_t size);

// What the layer holds right now.
struct OpenObjects {
    std::size_t files = 0;
    std::size_t hashes = 0;
    std::size_t keys = 0;
    std::size_t contexts = 0;
    bool operator==(const OpenObjects&) const = default;
};
OpenObjects OpenCount();

}  // namespace morva::testing
