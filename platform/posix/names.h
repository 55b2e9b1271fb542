// Names of files: the checks that a platform name passes before it is opened
// as a POSIX path, and the code for a name that names nothing.
#pragma once

#include "platform/platform.h"

#include <string>

namespace morva::layer {

// The POSIX path of a file name given to CreateFileW: 0 and the path in path,
// or the code the open fails with (a name that spells no bytes, empty, whose
// last component is blanks, or too long for the system).
DWORD PathOfName(LPCWSTR name, std::string& path);

// The code for a missing name: a missing file (2) when its folder exists,
// a missing folder on the path (3) otherwise.
DWORD MissingNameError(const std::string& path);

}  // namespace morva::layer
