// The file cipher engine on the platform's own file calls and provider, run
// under Wine: password-mode files against the openssl command line, key-blob
// files in both directions, the run logs of a fresh profile, the same-file
// rule, the cut of a longer destination, wide file names, and damaged key
// blobs with the codes the platform gives. Every case starts on a fresh
// profile: the user's default key container is deleted first.
#include "cipher/cipher.h"
#include "tests/support/bytes.h"
#include "tests/support/conformance.h"
#include "tests/support/engine_texts.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace morva::test;

namespace {

constexpr DWORD kWineBlobLength = 140;  // the platform's default pair: RSA-1024
constexpr DWORD kNoKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
constexpr DWORD kNoKey = static_cast<DWORD>(NTE_NO_KEY);
constexpr DWORD kBadData = static_cast<DWORD>(NTE_BAD_DATA);
constexpr DWORD kBadFlags = static_cast<DWORD>(NTE_BAD_FLAGS);
constexpr DWORD kBadAlgid = static_cast<DWORD>(NTE_BAD_ALGID);
constexpr DWORD kOutOfMemory = static_cast<DWORD>(E_OUTOFMEMORY);

// Whether a plain acquire opens the default container, and the code if not.
bool DefaultContainerOpens(DWORD& code)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        code = GetLastError();
        return false;
    }
    CryptReleaseContext(prov, 0);
    code = 0;
    return true;
}

class EngineTest : public ::testing::Test {
protected:
    bool Encrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.EncipherFile(src.wstring().c_str(), dst.wstring().c_str(),
                                     W(password).c_str());
    }
    bool Decrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.DecipherFile(src.wstring().c_str(), dst.wstring().c_str(),
                                     W(password).c_str());
    }
    static std::string Name(const path& p) { return Utf8(p.wstring()); }

    UserProfile m_profile;
    TempDir m_dir;
    CountingTarget m_log, m_errors;
    CFileCipher m_cipher{m_log, m_errors};
};

// A user who has never used the provider has no default container; the
// plain acquire fails with NTE_BAD_KEYSET, and the run makes the container.
TEST_F(EngineTest, PasswordModeRunsOnAFreshProfile)
{
    DWORD code = 0;
    ASSERT_FALSE(DefaultContainerOpens(code));
    ASSERT_EQ(code, kNoKeyset) << Hex(code);

    WriteAll(m_dir / "plain", std::string("hello world"));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", "abc")) << m_errors.Text();
    EXPECT_EQ(HexBytes(ReadAll(m_dir / "cipher")), "cd649e21b298bd5c0a3c66");
    EXPECT_EQ(m_log.Text(),
              EncryptLog(Mode::Password, Name(m_dir / "plain"), Name(m_dir / "cipher")));
    EXPECT_EQ(m_errors.Sets(), 0);
    EXPECT_TRUE(DefaultContainerOpens(code)) << Hex(code);

    // Decryption too, for a user who has never used the provider either.
    const UserProfile fresh;
    ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", "abc")) << m_errors.Text();
    EXPECT_EQ(TextOf(ReadAll(m_dir / "back")), "hello world");
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / "cipher"), Name(m_dir / "back")));
    EXPECT_EQ(m_errors.Sets(), 0);
}

// The first key-blob run makes the platform's default pair and logs no
// retrieval; the second retrieves it. Both files decrypt, although the
// platform unwraps only with the exchange key named.
TEST_F(EngineTest, KeyBlobModeRunsOnAFreshProfileAndRetrievesThePairAfterwards)
{
    const Bytes plain = Pattern(3000, 9);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "first", "")) << m_errors.Text();
    EXPECT_EQ(m_log.Text(), EncryptLog(Mode::KeyBlob, Name(m_dir / "plain"), Name(m_dir / "first"),
                                       {.pairRetrieved = false, .blobLength = 140}));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "second", "")) << m_errors.Text();
    EXPECT_EQ(m_log.Text(), EncryptLog(Mode::KeyBlob, Name(m_dir / "plain"), Name(m_dir / "second"),
                                       {.pairRetrieved = true}));
    EXPECT_NE(ReadAll(m_dir / "first"), ReadAll(m_dir / "second"));
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Decrypt(m_dir / name, m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), plain);
        EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / name), Name(m_dir / "back")));
        std::filesystem::remove(m_dir / "back");
    }
    EXPECT_EQ(m_errors.Sets(), 0);
}

// Why decryption has a second road: the platform refuses a SIMPLEBLOB
// imported with no import key, which is how the first road imports it, and
// takes it with the exchange key named.
TEST_F(EngineTest, ThePlatformImportsAKeyBlobOnlyWithTheExchangeKeyNamed)
{
    WriteAll(m_dir / "plain", Pattern(100, 3));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "file", "")) << m_errors.Text();
    const Bytes file = ReadAll(m_dir / "file");
    ASSERT_EQ(Le32(file), kWineBlobLength);
    const BYTE* blob = file.data() + 4;

    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov, blob, kWineBlobLength, 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
    EXPECT_TRUE(CryptImportKey(prov, blob, kWineBlobLength, pair, 0, &key)) << GetLastError();
    CryptDestroyKey(key);
    CryptDestroyKey(pair);
    CryptReleaseContext(prov, 0);
}

TEST_F(EngineTest, PasswordModeMatchesOpensslForEverySizeAndPassword)
{
    for (const auto& row : FixtureTable("passwords")) {
        const std::string password = TextOf(FromHex(row.at(1)));
        SCOPED_TRACE(row.at(0) + " under '" + password + "'");
        const path plain = Fixture(row.at(0));
        std::filesystem::remove(m_dir / "cipher");
        std::filesystem::remove(m_dir / "back");
        ASSERT_TRUE(Encrypt(plain, m_dir / "cipher", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "cipher"), ReadAll(Fixture(row.at(2))));
        ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(plain));
    }
    EXPECT_EQ(m_errors.Sets(), 0);
}

// Files that the openssl command line made for a pair decrypt once that pair
// is the user's, and later files are wrapped under it (L = 12 + the modulus).
TEST_F(EngineTest, KeyBlobFilesFromOpensslDecryptOnceTheirPairIsImported)
{
    for (const auto& row : FixtureTable("keyblobs")) {
        SCOPED_TRACE(row.at(1));
        const int bits = std::stoi(row.at(0));
        const DWORD modulusBytes = static_cast<DWORD>(bits / 8);
        m_profile.InstallPair(bits);
        std::filesystem::remove(m_dir / "back");
        ASSERT_TRUE(Decrypt(Fixture(row.at(1)), m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(Fixture(row.at(2))));

        ASSERT_TRUE(Encrypt(Fixture(row.at(2)), m_dir / "again", "")) << m_errors.Text();
        const Bytes again = ReadAll(m_dir / "again");
        EXPECT_EQ(Le32(again), 12 + modulusBytes);
        EXPECT_EQ(
            m_log.Text(),
            EncryptLog(Mode::KeyBlob, Name(Fixture(row.at(2))), Name(m_dir / "again"),
                       {.pairRetrieved = true, .blobLength = static_cast<int>(12 + modulusBytes)}));
        std::filesystem::remove(m_dir / "back");
        ASSERT_TRUE(Decrypt(m_dir / "again", m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(Fixture(row.at(2))));
    }
}

TEST_F(EngineTest, KeyBlobFilesAreLaidOutAsThePlatformNotesSay)
{
    for (std::size_t size : {0u, 1u, 999u, 1000u, 1001u, 2000u, 2001u, 1024u * 1024 + 3}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size, static_cast<unsigned>(size) + 1);
        WriteAll(m_dir / "plain", plain);
        std::filesystem::remove(m_dir / "back");
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", "")) << m_errors.Text();
        const Bytes file = ReadAll(m_dir / "cipher");
        ASSERT_EQ(file.size(), 4 + kWineBlobLength + size);
        EXPECT_EQ(Le32(file, 0), kWineBlobLength);
        EXPECT_EQ(HexBytes(Bytes(file.begin() + 4, file.begin() + 16)), "010200000168000000a40000");
        ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), plain);
    }
    EXPECT_EQ(m_errors.Sets(), 0);
}

// Without the pair that wrapped it a key-blob file does not decrypt: on a
// fresh profile there is no exchange key to import with (NTE_NO_KEY), with
// another pair the unwrapping fails. Nothing is written either way.
TEST_F(EngineTest, KeyBlobFileNeedsThePairThatWrappedIt)
{
    const path file = Fixture("keyblob-1024");
    EXPECT_FALSE(Decrypt(file, m_dir / "back", ""));
    EXPECT_EQ(m_errors.Text(), Report("Error during CryptImportKey!/n", kNoKey));
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(file), Name(m_dir / "back")));
    EXPECT_TRUE(ReadAll(m_dir / "back").empty());

    WriteAll(m_dir / "plain", Pattern(10, 1));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "own", "")) << m_errors.Text();
    EXPECT_FALSE(Decrypt(file, m_dir / "back", ""));
    EXPECT_EQ(m_errors.Text(), Report("Error during CryptImportKey!/n", kBadData));
    EXPECT_TRUE(ReadAll(m_dir / "back").empty());
}

// A damaged SIMPLEBLOB fails the import with the platform's code, which for
// some damage differs from the POSIX layer's (named "OnThePlatform"); the
// platform does not look at the wrapping algorithm at all.
TEST_F(EngineTest, DamagedKeyBlobsFailWithThePlatformsCodes)
{
    const Bytes plain = Pattern(2500, 12);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "good", "")) << m_errors.Text();
    const Bytes good = ReadAll(m_dir / "good");
    ASSERT_EQ(Le32(good), kWineBlobLength);
    const auto with = [&](std::size_t at, unsigned char value) {
        Bytes b = good;
        b.at(at) = value;
        return b;
    };
    const auto blob = [&](std::size_t at) { return 4 + at; };
    const Bytes stream(good.begin() + 4 + kWineBlobLength, good.end());
    struct Case {
        const char* name;
        Bytes file;
        DWORD code;  // 0: the import succeeds
    };
    const std::vector<Case> cases = {
        {"RsaByteFlipped", with(blob(20), static_cast<unsigned char>(good[blob(20)] ^ 1)),
         kBadData},
        {"MostSignificantRsaByteFlipped",
         with(blob(kWineBlobLength - 1),
              static_cast<unsigned char>(good[blob(kWineBlobLength - 1)] ^ 0x80)),
         kBadData},
        {"BlobTypeIsBadDataOnThePlatform", with(blob(0), 0x07), kBadData},
        {"VersionIsBadDataOnThePlatform", with(blob(1), 0x03), kBadData},
        {"WrappedAlgorithmUnknown", with(blob(4), 0x02), kBadAlgid},
        {"WrappedRc2IsBadFlagsOnThePlatform", with(blob(5), 0x66), kBadFlags},
        {"WrappingAlgorithmIsNotCheckedByThePlatform", with(blob(9), 0x24), 0},
        {"LengthOneShort",
         Concat(Le32Bytes(kWineBlobLength - 1), Bytes(good.begin() + 4, good.end())), kBadData},
        {"HeaderOnly", Concat(Le32Bytes(12), Bytes(good.begin() + 4, good.begin() + 16)), kBadData},
        {"CutInsideTheBlob", Bytes(good.begin(), good.begin() + 4 + 100), kBadData},
        {"LengthZeroIsInvalidParameterOnThePlatform", Concat(Le32Bytes(0), stream),
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(m_dir / "in", c.file);
        std::filesystem::remove(m_dir / "out");
        const bool ok = Decrypt(m_dir / "in", m_dir / "out", "");
        EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / "in"), Name(m_dir / "out")));
        if (c.code == 0) {
            EXPECT_TRUE(ok) << m_errors.Text();
            EXPECT_EQ(ReadAll(m_dir / "out"), plain);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(m_errors.Text(), Report("Error during CryptImportKey!/n", c.code));
            EXPECT_TRUE(ReadAll(m_dir / "out").empty());
        }
    }
    // A length beyond any key blob is refused before anything is reserved.
    WriteAll(m_dir / "in", Concat(Le32Bytes(65537), stream));
    EXPECT_FALSE(Decrypt(m_dir / "in", m_dir / "out", ""));
    EXPECT_EQ(m_errors.Text(), Report("Memory allocation error.\n", kOutOfMemory));
}

// The file opened as source refuses writers, whatever name reaches it.
TEST_F(EngineTest, SameFileAsSourceAndDestinationIsASharingViolation)
{
    const Bytes content = Pattern(1234, 11);
    const path file = m_dir / "x";
    WriteAll(file, content);
    ASSERT_TRUE(
        CreateHardLinkW((m_dir / "hard").wstring().c_str(), file.wstring().c_str(), nullptr));
    const std::pair<path, path> names[] = {
        {file, file},
        {file, m_dir.Path() / L"." / L"x"},
        {file, m_dir / "X"},
        {file, m_dir / "hard"},
    };
    for (const auto& [src, dst] : names) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(Name(dst) + (encrypt ? " encrypt" : " decrypt"));
            const bool ok = encrypt ? Encrypt(src, dst, "pw") : Decrypt(src, dst, "pw");
            EXPECT_FALSE(ok);
            EXPECT_EQ(m_errors.Text(), Report("Error opening destination file!\n", 32));
            EXPECT_EQ(m_log.Text(),
                      SourceOpenLog(encrypt ? Routine::Encipher : Routine::Decipher, Name(src)));
            EXPECT_EQ(ReadAll(file), content);
        }
    }
}

TEST_F(EngineTest, CompleteRunCutsALongerDestinationToItsOutput)
{
    const Bytes plain = Pattern(1500, 5);
    WriteAll(m_dir / "plain", plain);
    for (const char* password : {"secret", ""}) {
        SCOPED_TRACE(password);
        WriteAll(m_dir / "cipher", Pattern(10000, 6));
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "cipher").size(),
                  (*password != 0 ? 0 : 4 + kWineBlobLength) + plain.size());
        WriteAll(m_dir / "back", Pattern(10000, 7));
        ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), plain);
    }
}

TEST_F(EngineTest, OpenFailuresReportThePlatformsCodes)
{
    WriteAll(m_dir / "plain", Pattern(100, 2));
    std::filesystem::create_directory(m_dir / "folder");
    struct Case {
        const char* name;
        path source, destination;
        bool sourceOpens;
        DWORD code;
    };
    const Case cases[] = {
        {"missing source", m_dir / "none", m_dir / "out", false, ERROR_FILE_NOT_FOUND},
        {"missing folder", m_dir / "no folder" / L"x", m_dir / "out", false, ERROR_PATH_NOT_FOUND},
        {"folder as source", m_dir / "folder", m_dir / "out", false, ERROR_ACCESS_DENIED},
        {"folder as destination", m_dir / "plain", m_dir / "folder", true, ERROR_ACCESS_DENIED},
        {"destination in a missing folder", m_dir / "plain", m_dir / "no folder" / L"out", true,
         ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (encrypt ? " encrypt" : " decrypt"));
            const Routine routine = encrypt ? Routine::Encipher : Routine::Decipher;
            EXPECT_FALSE(encrypt ? Encrypt(c.source, c.destination, "pw")
                                 : Decrypt(c.source, c.destination, "pw"));
            if (c.sourceOpens) {
                EXPECT_EQ(m_log.Text(), SourceOpenLog(routine, Name(c.source)));
                EXPECT_EQ(m_errors.Text(), Report("Error opening destination file!\n", c.code));
            } else {
                EXPECT_EQ(m_log.Text(), SourceNotOpenLog(Name(c.source)));
                EXPECT_EQ(m_errors.Text(), Report(SourceOpenFailure(routine), c.code));
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
}

TEST_F(EngineTest, WideFileNamesReachThePlatformWhole)
{
    const Bytes plain = Pattern(2001, 8);
    const path source = m_dir / "zażółć gęślą jaźń.txt";
    const path cipher = m_dir / "😀 szyfr.bin";
    const path back = m_dir / "Ωmega.txt";
    WriteAll(source, plain);
    ASSERT_TRUE(Encrypt(source, cipher, "hasło")) << m_errors.Text();
    EXPECT_EQ(m_log.Text(), EncryptLog(Mode::Password, Name(source), Name(cipher)));
    ASSERT_TRUE(Decrypt(cipher, back, "hasło")) << m_errors.Text();
    EXPECT_EQ(ReadAll(back), plain);
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(cipher), Name(back)));
}

TEST_F(EngineTest, WrongPasswordOrModeIsNoFailure)
{
    const Bytes plain = Pattern(2500, 13);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "pw", "right"));
    EXPECT_TRUE(Decrypt(m_dir / "pw", m_dir / "out1", "wrong"));
    EXPECT_EQ(ReadAll(m_dir / "out1").size(), plain.size());
    EXPECT_NE(ReadAll(m_dir / "out1"), plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "kb", ""));
    EXPECT_TRUE(Decrypt(m_dir / "kb", m_dir / "out2", "any"));
    EXPECT_EQ(ReadAll(m_dir / "out2").size(), 4 + kWineBlobLength + plain.size());
    EXPECT_EQ(m_errors.Sets(), 0);
}

}  // namespace
