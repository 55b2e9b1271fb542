// Shared pieces of the POSIX layer; not part of the platform interface.
#pragma once

#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "platform/text.h"

#include <cstddef>
#include <string>

namespace morva::layer {

// The platform's last-error code for a C library errno value.
DWORD ErrorFromErrno(int err);

// Fails a call with code: sets the last error and gives FALSE.
BOOL Fail(DWORD code);

using morva::text::Utf16ToUtf8;

// MORVA_FAULT_INJECTED(op), at the entry of each operation: true when a test
// made this call fail, with the last error set to the code it chose. Only the
// test builds define MORVA_FAULT_HOOKS; everywhere else the check is the
// constant false and compiles to nothing, in every build type.
#ifdef MORVA_FAULT_HOOKS
#define MORVA_FAULT_INJECTED(op) (::morva::testing::ShouldFail(op))
#else
#define MORVA_FAULT_INJECTED(op) false
#endif

// MORVA_HOLD_POINT(op): where a test may hold a call of op (HoldNext).
#ifdef MORVA_FAULT_HOOKS
#define MORVA_HOLD_POINT(op) (::morva::testing::HoldPoint(op))
#else
#define MORVA_HOLD_POINT(op) static_cast<void>(0)
#endif

#ifdef MORVA_FAULT_HOOKS
// Open objects of each table, for morva::testing::OpenCount.
std::size_t OpenFileCount();
void OpenProviderCounts(std::size_t& hashes, std::size_t& keys, std::size_t& contexts);
#endif

}  // namespace morva::layer
