// The user's default key container: one RSA key-exchange pair in a PEM file
// under the user's data folder.
//
// The pair is used only from a store that nobody but the user can have put
// there or changed: the store folder a real folder (not a symbolic link),
// owned by the user, with no rights for group or others; the key file a
// regular file (not a link), owned by the user, that group and others may
// neither read nor write. Any other store is refused with NTE_BAD_KEYSET:
// nothing is read from it, nothing is made or replaced in it, and
// morva::platform::KeyStoreRefusal() says what to fix.
#pragma once

#include "platform/platform.h"

#include <openssl/types.h>

#include <string>
#include <sys/stat.h>

namespace morva::key_store {

// Both calls find the container's folder,
// ${XDG_DATA_HOME:-$HOME/.local/share}/morva, themselves: only a call that
// needs the pair looks for it, so password mode never does. A location that
// cannot be known, or is there but cannot serve as a folder, fails them with
// NTE_BAD_KEYSET, as KeyStoreRefusal() says.

// The pair in the store; null with err set (NTE_NO_KEY when there is none
// yet, NTE_BAD_KEYSET when the store is not to be trusted). Named temporary
// files that killed runs left in a trusted store are removed.
EVP_PKEY* Load(OSSL_LIB_CTX* lib, DWORD& err);

// Makes a pair of bits bits and stores it, unless another process stored one
// first: then that pair is loaded and returned. Never replaces a file. The
// folders it makes are made 0700 without following links; a store that is
// there but not to be trusted is refused as Load refuses it, and leftovers
// are removed as Load removes them.
EVP_PKEY* Create(OSSL_LIB_CTX* lib, int bits, DWORD& err);

// Why no run may have the file st, named path and open at fd (or -1), as its
// source or its destination (writing): the key pair of any store of the
// user's account, whatever name it was reached by, and, to write over, any
// file that holds a private key in PEM, wherever it is; one swapped argument
// would otherwise destroy a key, and with the pair every file it wrapped.
// Empty when the file may be a run's.
std::string NeverARunsFile(int fd, const std::string& path, const struct stat& st, bool writing);

// Smallest modulus accepted from the container.
constexpr int kMinBits = 1024;
constexpr const char* kFileName = "exchange-key.pem";

}  // namespace morva::key_store
