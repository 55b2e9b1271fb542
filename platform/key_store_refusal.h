// Why the user's key store was refused, for a front end to tell the user what
// to fix. An addition of Morva's own to the provider; POSIX layer only.
#pragma once

#include <string>

namespace morva::platform {

// The reason the last call of this thread that reads or makes the key pair
// (CryptGetUserKey, CryptImportKey, CryptGenKey of AT_KEYEXCHANGE) refused
// the store as not to be trusted (NTE_BAD_KEYSET): one line in English that
// names the file or folder and what to do, such as "'…/exchange-key.pem' is
// readable by others; run chmod 600 '…/exchange-key.pem'", without a line
// end. Empty when that call refused nothing for this reason.
std::string KeyStoreRefusal();

}  // namespace morva::platform
