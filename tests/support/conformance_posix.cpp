// The POSIX layer as the calls under test of the conformance suites: its
// test variant counts what it holds open, and the user's default key
// container is a key store in a folder of the test's own.
#include "tests/support/conformance.h"

#include "platform/testing/testing.h"
#include "tests/support/fixtures.h"
#include "tests/support/support.h"

#include <string>

namespace morva::test {

bool ThePlatformsCalls() { return false; }

std::optional<OpenObjects> OpenObjectsNow()
{
    const morva::testing::OpenObjects open = morva::testing::OpenCount();
    return OpenObjects{open.files, open.hashes, open.keys, open.contexts};
}

int DefaultPairBits() { return 3072; }

struct UserProfile::Store {
    TempDir dir;
    KeyStoreHome home{dir.Path()};
};

UserProfile::UserProfile() : m_store(std::make_unique<Store>()) {}

UserProfile::~UserProfile() = default;

void UserProfile::InstallPair(int bits)
{
    m_store->home.Install(Fixture("pair-" + std::to_string(bits) + ".pem"));
}

}  // namespace morva::test
