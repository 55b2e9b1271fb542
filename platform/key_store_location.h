// Where the user's key store is, for a front end to name it. An addition of
// Morva's own to the provider; POSIX layer only.
#pragma once

#include <string>

namespace morva::platform {

// The folder of the user's default key container, whether it is there yet or
// not: ${XDG_DATA_HOME:-$HOME/.local/share}/morva, where a relative
// XDG_DATA_HOME does not count. Empty when neither gives an absolute path, and
// the provider then refuses every key-blob run.
std::string KeyStoreFolder();

// The file of the key pair in that folder, or empty likewise.
std::string KeyPairFile();

}  // namespace morva::platform
