// morva-cli's two commands of the Windows build that move the user's key pair:
// out of the provider's default key container into a PRIVATEKEYBLOB file, and
// from such a file into it. Each says what it did or why it did nothing, and
// gives morva-cli's exit status: 0 done, 1 failed.
#pragma once

#include "cipher/cipher.h"

namespace morva::cli {

// Writes the pair to a new file; an existing file is never overwritten.
int ExportKeyPair(const WString& file);

// Makes the pair in file the user's. A different pair that is there already
// is replaced only with replace, and the user is told so.
int ImportKeyPair(const WString& file, bool replace);

}  // namespace morva::cli
