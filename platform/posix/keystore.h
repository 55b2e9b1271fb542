// The user's default key container: one RSA key-exchange pair in a PEM file
// under the user's data folder.
#pragma once

#include "platform/platform.h"

#include <openssl/types.h>

#include <string>

namespace morva::keystore {

// Finds the container's folder, ${XDG_DATA_HOME:-$HOME/.local/share}/morva,
// without creating anything. False with the last-error code in err when the
// location cannot be known or is there but cannot serve as a folder.
bool Locate(std::string& folder, DWORD& err);

// The pair stored in folder; null with err set (NTE_NO_KEY when there is
// none yet).
EVP_PKEY* Load(OSSL_LIB_CTX* lib, const std::string& folder, DWORD& err);

// Makes a pair of bits bits and stores it, unless another process stored one
// first: then that pair is loaded and returned. Never replaces a file.
EVP_PKEY* Create(OSSL_LIB_CTX* lib, const std::string& folder, int bits, DWORD& err);

// Smallest modulus accepted from the container.
constexpr int kMinBits = 1024;
constexpr const char* kFileName = "exchange-key.pem";

}  // namespace morva::keystore
