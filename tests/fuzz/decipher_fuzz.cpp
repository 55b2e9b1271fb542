// DecipherFile on any file: the input, written to a file, is decrypted in
// key-blob mode against a store that holds a pair, then in password mode. A
// run may fail, as it must on most inputs; it must not crash, touch memory it
// does not own, leak, or leave a file, hash, key or context open.
#include "cipher.h"
#include "fuzz_store.h"
#include "testing.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

morva::test::TempDir* g_files;
WString g_source, g_destination;

void CheckReleased(const char* mode)
{
    if (!(morva::testing::OpenCount() == morva::testing::OpenObjects{})) {
        std::fprintf(stderr, "a %s run left something open\n", mode);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    morva::fuzz::SetUpKeyStore();
    static morva::test::TempDir files;
    g_files = &files;
    g_source = morva::test::W((files / "in").string());
    g_destination = morva::test::W((files / "out").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen((*g_files / "in").c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();

    CTextBuffer log, errors;
    CFileCipher cipher(log, errors);
    static const WString password = morva::test::W("password");
    cipher.DecipherFile(g_source.c_str(), g_destination.c_str(), nullptr);
    CheckReleased("key-blob mode");
    cipher.DecipherFile(g_source.c_str(), g_destination.c_str(), password.c_str());
    CheckReleased("password mode");
    return 0;
}
