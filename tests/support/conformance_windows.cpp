// The platform's own file calls and provider as the calls under test of the
// conformance suites, under Wine: nothing to count what they hold open, and
// the user's default key container of the enhanced provider, deleted and
// filled through the provider's own calls.
#include "tests/support/conformance.h"

#include "tests/support/fixtures.h"

#include <stdexcept>
#include <string>

namespace morva::test {

namespace {

LPCWSTR const kProvider = MS_ENHANCED_PROV_W;

std::runtime_error CallFailed(const char* call)
{
    return std::runtime_error(std::string(call) + " failed with " + Hex(GetLastError()));
}

// Deletes the default container and its pairs, so that the next acquire
// finds a fresh profile (NTE_BAD_KEYSET). Nothing when there is none.
void DeleteDefaultContainer()
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET) &&
        GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET)) {
        throw CallFailed("CryptAcquireContextW(CRYPT_DELETEKEYSET)");
    }
}

// Imports a PRIVATEKEYBLOB into the default container (made if missing), as
// its exchange pair, exportable.
void ImportExchangePair(const Bytes& privateKeyBlob)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        throw CallFailed("CryptAcquireContextW");
    }
    HCRYPTKEY key = 0;
    const BOOL imported =
        CryptImportKey(prov, privateKeyBlob.data(), static_cast<DWORD>(privateKeyBlob.size()), 0,
                       CRYPT_EXPORTABLE, &key);
    const DWORD code = GetLastError();
    if (imported) {
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    if (!imported) {
        SetLastError(code);
        throw CallFailed("CryptImportKey(PRIVATEKEYBLOB)");
    }
}

}  // namespace

bool ThePlatformsCalls() { return true; }

std::optional<OpenObjects> OpenObjectsNow() { return std::nullopt; }

int DefaultPairBits() { return 1024; }

struct UserProfile::Store {};

UserProfile::UserProfile() { DeleteDefaultContainer(); }

UserProfile::~UserProfile()
{
    try {
        DeleteDefaultContainer();
    } catch (const std::exception&) {
        // The next profile deletes it, or fails there with the reason.
    }
}

void UserProfile::InstallPair(int bits)
{
    // A fresh container, so that the imported pair is its only one.
    DeleteDefaultContainer();
    ImportExchangePair(ReadAll(Fixture("pair-" + std::to_string(bits) + ".msblob")));
}

}  // namespace morva::test
