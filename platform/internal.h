// Shared pieces of the POSIX layer; not part of the platform interface.
#pragma once

#include "platform.h"

#include <cstddef>
#include <string>

namespace morva::layer {

// The platform's last-error code for a C library errno value.
DWORD ErrorFromErrno(int err);

// Converts a zero-terminated UTF-16 string to UTF-8. A lone surrogate makes the
// text invalid: false, and out is left unspecified.
bool Utf16ToUtf8(LPCWSTR text, std::string& out);

// Open objects of each table, for morva::testing::OpenCount.
std::size_t OpenFileCount();
void OpenProviderCounts(std::size_t& hashes, std::size_t& keys, std::size_t& contexts);

}  // namespace morva::layer
