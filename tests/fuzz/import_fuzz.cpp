// CryptImportKey on any bytes, as a damaged or foreign key-blob file hands
// them over: with the store's pair as the unwrapping key, on one context
// acquired at start. An import may fail; it must not crash, read past the
// bytes it was given, or leak; a key that it accepts works and is destroyed.
#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/fuzz/fuzz_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
HCRYPTPROV g_hCryptProv = 0;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s (last error %x)\n", what, GetLastError());
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    morva::fuzz::SetUpKeyStore();
    if (!CryptAcquireContextW(&g_hCryptProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        Fail("CryptAcquireContextW failed");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    HCRYPTKEY hKey = 0;
    if (CryptImportKey(g_hCryptProv, data, static_cast<DWORD>(size), 0, 0, &hKey)) {
        BYTE block[32] = {};
        DWORD count = sizeof block;
        if (!CryptEncrypt(hKey, 0, TRUE, 0, block, &count, sizeof block) || count != sizeof block) {
            Fail("an imported key does not encrypt");
        }
        if (!CryptDestroyKey(hKey)) {
            Fail("CryptDestroyKey failed");
        }
    }
    if (morva::testing::OpenCount().keys != 0) {
        Fail("a key is left open");
    }
    return 0;
}
