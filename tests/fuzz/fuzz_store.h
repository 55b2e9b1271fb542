// The key store of a fuzz target: a temporary HOME and XDG_DATA_HOME whose
// store holds a 1024-bit pair, the one named by MORVA_FUZZ_PAIR (so that the
// seed files, made with it, unwrap) or else one made by openssl genpkey.
#pragma once

#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace morva::fuzz {

inline void SetUpKeyStore()
{
    try {
        static morva::test::TempDir dir;
        static morva::test::KeyStoreHome home(dir.Path());
        const char* pair = std::getenv("MORVA_FUZZ_PAIR");
        home.Install(pair != nullptr && *pair != 0 ? morva::test::path(pair)
                                                   : morva::test::SharedKeyPair(1024));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the key store: %s\n", e.what());
        std::abort();
    }
}

}  // namespace morva::fuzz
