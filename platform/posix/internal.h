// Shared pieces of the POSIX layer; not part of the platform interface. The
// points where the tests' hooks may step in (MORVA_FAULT_INJECTED at the
// entry of each operation, MORVA_HOLD_POINT) are in hooks.h.
#pragma once

#include "platform/platform.h"
#include "platform/posix/hooks.h"
#include "platform/text.h"

#include <cstddef>
#include <string>

namespace morva::layer {

// The platform's last-error code for a C library errno value.
DWORD ErrorFromErrno(int err);

// Fails a call with code: sets the last error and gives FALSE.
BOOL Fail(DWORD code);

}  // namespace morva::layer
