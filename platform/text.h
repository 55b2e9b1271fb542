// Strict conversions between UTF-16 (the platform's wide text) and UTF-8 (the
// text of POSIX file names, terminals and files). Portable and public: the
// POSIX layer converts names with them, front ends such as morva-cli their
// arguments and output.
#pragma once

#include "platform/platform.h"

#include <string>
#include <string_view>

namespace morva::text {

// Converts a zero-terminated UTF-16 string. A lone surrogate makes the text
// invalid: false, and out is left unspecified.
bool Utf16ToUtf8(LPCWSTR text, std::string& out);

// Converts UTF-8. Overlong forms, surrogates, values above U+10FFFF and cut
// sequences make the text invalid: false, and out is left unspecified.
bool Utf8ToUtf16(std::string_view text, std::basic_string<WCHAR>& out);

}  // namespace morva::text
