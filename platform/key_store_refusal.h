// Why the user's key store was refused, or a file refused as a key, for a
// front end to tell the user what to fix. An addition of Morva's own to the
// provider; POSIX layer only.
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

// Why CreateFileW refuses path (as given to it, in bytes) as a file of a run,
// with ERROR_ACCESS_DENIED, to read or to write (writing): "it is the key
// pair of the key store '…', which no run reads or writes", or "it holds a
// private key in PEM, which no run writes over"; empty when it does not.
std::string KeyFileRefusal(const std::string& path, bool writing);

}  // namespace morva::platform
