// printf-style formatting of the engine's wide texts.
#pragma once

#include "cipher/cipher.h"

// Appends format to out with its conversions replaced: %s a zero-terminated
// wide string (a null pointer shows as nothing), %d a signed 32-bit int, %x an
// unsigned 32-bit int in lower-case hex, %% a percent sign. Text that reaches
// the output through %s is copied as it stands, so a percent sign in a path or
// message is never read as a conversion.
void AppendFormat(WString& out, const WCHAR* format, ...);
