// Conversions between UTF-16 (the platform's wide text) and UTF-8 (the text
// of POSIX file names, terminals and files). Portable and public: the POSIX
// layer converts names with them, front ends such as morva-cli their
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

// A POSIX file name is bytes, which need not be UTF-8: an old file copied
// from Windows may be named in Windows-1250. Names map to UTF-16 without
// loss: what is valid UTF-8 as text, and each byte that is not part of valid
// UTF-8 as the lone surrogate U+DC00 + the byte (U+DC80 to U+DCFF), as other
// tools spell such bytes.
std::basic_string<WCHAR> NameToUtf16(std::string_view bytes);

// The bytes of a name that NameToUtf16 spells so. False for text that no
// name is spelt as: any other lone surrogate, or escaped bytes that form
// valid UTF-8 (that name is spelt as its text), so that each name has one
// spelling only. out is then left unspecified.
bool NameFromUtf16(LPCWSTR name, std::string& out);

// Text as a person reads it, in UTF-8: an escaped byte of a name as \xe9,
// any other lone surrogate as U+FFFD.
std::string Readable(std::basic_string_view<WCHAR> text);

// The bytes of a name as Readable shows its UTF-16 spelling.
std::string ReadableName(std::string_view bytes);

}  // namespace morva::text
