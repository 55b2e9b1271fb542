// DecipherFile on any file: the input, written to a file, is decrypted in
// key-blob mode against a store that holds a pair, then in password mode. A
// run may fail, as it must on most inputs; it must not crash, touch memory it
// does not own, leak, or leave a file, hash, key or context open, and a run
// that succeeds leaves a destination as long as the cipher stream it read.
#include "cipher/cipher.h"
#include "platform/testing/testing.h"
#include "tests/fuzz/fuzz_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

morva::test::TempDir* g_files;
WString g_source, g_destination;

[[noreturn]] void Fail(const char* what, const char* mode = "")
{
    std::fprintf(stderr, "%s%s%s\n", mode, *mode ? ": " : "", what);
    std::abort();
}

void CheckReleased(const char* mode)
{
    if (!(morva::testing::OpenCount() == morva::testing::OpenObjects{})) {
        Fail("a run left something open", mode);
    }
}

void CheckSize(const char* mode, std::uint64_t expected)
{
    std::error_code ec;
    if (std::filesystem::file_size(*g_files / "out", ec) != expected || ec) {
        Fail("a run that succeeded left a destination of the wrong length", mode);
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
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }

    CTextBuffer log, errors;
    CFileCipher cipher(log, errors);
    static const WString password = morva::test::W("password");
    // A run that succeeds leaves the destination exactly as long as the
    // cipher stream: the file less its key-blob header, or the whole file.
    if (cipher.DecipherFile(g_source.c_str(), g_destination.c_str(), nullptr)) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4 && i < size; ++i) {
            length |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        }
        const std::uint64_t header = 4 + std::uint64_t{length};
        CheckSize("key-blob mode", size >= header ? size - header : 0);
    }
    CheckReleased("key-blob mode");
    if (cipher.DecipherFile(g_source.c_str(), g_destination.c_str(), password.c_str())) {
        CheckSize("password mode", size);
    } else {
        Fail("a password-mode run failed on a readable file");
    }
    CheckReleased("password mode");
    return 0;
}
