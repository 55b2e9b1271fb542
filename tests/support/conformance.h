// What the conformance suites know of the calls they check beyond the calls
// themselves: the library they are linked with says it. One library for each
// implementation of the platform's file and provider calls: the POSIX layer
// (conformance_posix.cpp) and the platform's own under Wine
// (conformance_windows.cpp); another implementation of the same calls runs
// the same suites by linking another such library.
//
// The suites state the platform's documented behaviour. Where the POSIX layer
// is known to answer otherwise, the case carries both answers, its name says
// which one is the platform's ("...OnThePlatform"), and Answer picks the one
// of the calls under test.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace morva::test {

// Whether the calls under test answer as the platform's own do (true) or as
// the POSIX layer does (false).
bool ThePlatformsCalls();

// The answer of the calls under test, of two that are known to differ.
template <class T>
T Answer(T posixLayer, T platform)
{
    return ThePlatformsCalls() ? platform : posixLayer;
}

// A code as GetLastError gives it: the Windows headers declare the NTE_ and
// E_ codes as HRESULTs, which are signed, and the ERROR_ codes as longs.
template <class T>
constexpr DWORD Code(T code)
{
    return static_cast<DWORD>(code);
}

// What the calls under test hold open, where they count it (the test variant
// of the POSIX layer does); nothing where they do not.
struct OpenObjects {
    std::size_t files = 0;
    std::size_t hashes = 0;
    std::size_t keys = 0;
    std::size_t contexts = 0;
    bool operator==(const OpenObjects&) const = default;
};
std::optional<OpenObjects> OpenObjectsNow();

// The exchange pair that a key container makes for itself when it has none,
// and thus the length of the SIMPLEBLOBs wrapped under it (12 + its modulus
// in bytes): 3072 bits in the POSIX layer's, 1024 in the platform's.
int DefaultPairBits();

// The current user's default key container, for one test: at first that of
// a user who has never used the provider, with no pair (and, on the
// platform, no container: the first acquire without CRYPT_NEWKEYSET fails
// with NTE_BAD_KEYSET); gone again when the object goes away.
class UserProfile {
public:
    UserProfile();
    ~UserProfile();
    UserProfile(const UserProfile&) = delete;
    UserProfile& operator=(const UserProfile&) = delete;

    // The fixtures' RSA pair of bits bits (pair-BITS.*) as the container's
    // exchange pair, in place of any other; the container is made when
    // missing.
    void InstallPair(int bits);

private:
    struct Store;
    std::unique_ptr<Store> m_store;
};

}  // namespace morva::test
