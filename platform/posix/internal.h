// Shared pieces of the POSIX layer; not part of the platform interface.
#pragma once

#include "platform/platform.h"
#include "platform/text.h"

#include <cstddef>
#include <string>

namespace morva::layer {

// The platform's last-error code for a C library errno value.
DWORD ErrorFromErrno(int err);

// Fails a call with code: sets the last error and gives FALSE.
BOOL Fail(DWORD code);

using morva::text::Utf16ToUtf8;

// Open objects of each table, for morva::testing::OpenCount.
std::size_t OpenFileCount();
void OpenProviderCounts(std::size_t& hashes, std::size_t& keys, std::size_t& contexts);

}  // namespace morva::layer
