// The file cipher engine on the platform's file calls and provider, wherever
// they come from (conformance.h): on Linux the POSIX layer, under Wine the
// platform's own. Password-mode files against the openssl command line,
// key-blob files in both directions, the run logs of a fresh profile, the
// reports of failed opens, the same-file rule, the cut of a longer
// destination, wide file names, and damaged key blobs with the codes each
// platform gives. Every case starts on the profile of a user who has never
// used the provider.
#include "cipher/cipher.h"
#include "tests/support/bytes.h"
#include "tests/support/conformance.h"
#include "tests/support/engine_texts.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace morva::test;

namespace {

namespace fs = std::filesystem;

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

// The length of a SIMPLEBLOB wrapped under a pair of bits bits.
DWORD BlobLength(int bits) { return static_cast<DWORD>(12 + bits / 8); }

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (const auto open = OpenObjectsNow()) {
            EXPECT_EQ(*open, OpenObjects{}) << "a run left files, hashes, keys or contexts open";
        }
    }

    bool Encrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.EncipherFile(WideName(src).c_str(), WideName(dst).c_str(),
                                     W(password).c_str());
    }
    bool Decrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.DecipherFile(WideName(src).c_str(), WideName(dst).c_str(),
                                     W(password).c_str());
    }
    static std::string Name(const path& p) { return PathText(p); }

    UserProfile m_profile;
    TempDir m_dir;
    CountingTarget m_log, m_errors;
    CFileCipher m_cipher{m_log, m_errors};
};

TEST(ReportErrorTest, BuildsThreePiecesAndReplacesTheErrorBox)
{
    struct Case {
        const char* message;
        DWORD code;
        const char* expected;
    };
    const Case cases[] = {
        {"Error opening destination file!\n", 32,
         "An error occurred in the program. \nError opening destination file!\n\nError number 20.\n"},
        {"Error during CryptImportKey!/n", 0x80090005u,
         "An error occurred in the program. \nError during CryptImportKey!/n\nError number 80090005.\n"},
        {"Out of memory. \n", Code(E_OUTOFMEMORY),
         "An error occurred in the program. \nOut of memory. \n\nError number 8007000e.\n"},
        {"x\n", 255, "An error occurred in the program. \nx\n\nError number ff.\n"},
        {"x\n", 0, "An error occurred in the program. \nx\n\nError number 0.\n"},
        {"100% %s %d %x\n", 2,
         "An error occurred in the program. \n100% %s %d %x\n\nError number 2.\n"},
    };
    CountingTarget log, errors;
    CFileCipher cipher(log, errors);
    for (const Case& c : cases) {
        cipher.ReportError(W(c.message).c_str(), c.code);
        EXPECT_EQ(errors.Text(), c.expected);
    }
    EXPECT_EQ(errors.Sets(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(log.Sets(), 0);
}

// A user who has never used the platform's provider has no default
// container: the plain acquire fails with NTE_BAD_KEYSET, and the run makes
// the container. The POSIX layer's is always there.
TEST_F(EngineTest, PasswordModeRunsOnAFreshProfile)
{
    DWORD code = 0;
    EXPECT_EQ(DefaultContainerOpens(code) ? 0 : code, Answer(DWORD{0}, Code(NTE_BAD_KEYSET)))
        << "AFreshProfileHasNoContainerOnThePlatform";

    WriteAll(m_dir / "plain", std::string("hello world"));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", "abc")) << m_errors.Text();
    EXPECT_EQ(HexBytes(ReadAll(m_dir / "cipher")), "cd649e21b298bd5c0a3c66");
    EXPECT_EQ(m_log.Text(),
              EncryptLog(Mode::Password, Name(m_dir / "plain"), Name(m_dir / "cipher")));
    EXPECT_EQ(m_log.Sets(), 1);
    EXPECT_EQ(m_errors.Sets(), 0);
    EXPECT_TRUE(DefaultContainerOpens(code)) << Hex(code);

    // Decryption too, for a user who has never used the provider either.
    const UserProfile fresh;
    ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", "abc")) << m_errors.Text();
    EXPECT_EQ(TextOf(ReadAll(m_dir / "back")), "hello world");
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / "cipher"), Name(m_dir / "back")));
    EXPECT_EQ(m_errors.Sets(), 0);
}

// The first key-blob run makes the container's default pair and logs no
// retrieval; the second retrieves it. Both files decrypt. The default pair
// is the platform's RSA-1024 and the POSIX layer's RSA-3072, and the blob's
// length follows (DefaultPairBits).
TEST_F(EngineTest, KeyBlobModeRunsOnAFreshProfileAndRetrievesThePairAfterwards)
{
    const int blobLength = static_cast<int>(BlobLength(DefaultPairBits()));
    const Bytes plain = Pattern(3000, 9);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "first", "")) << m_errors.Text();
    EXPECT_EQ(m_log.Text(), EncryptLog(Mode::KeyBlob, Name(m_dir / "plain"), Name(m_dir / "first"),
                                       {.pairRetrieved = false, .blobLength = blobLength}));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "second", "")) << m_errors.Text();
    EXPECT_EQ(m_log.Text(), EncryptLog(Mode::KeyBlob, Name(m_dir / "plain"), Name(m_dir / "second"),
                                       {.pairRetrieved = true, .blobLength = blobLength}));
    EXPECT_NE(ReadAll(m_dir / "first"), ReadAll(m_dir / "second"));
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Decrypt(m_dir / name, m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), plain);
        EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / name), Name(m_dir / "back")));
        fs::remove(m_dir / "back");
    }
    EXPECT_EQ(m_errors.Sets(), 0);
}

// Why decryption has a second road: the platform refuses a SIMPLEBLOB
// imported with no import key, which is how the first road imports it, and
// takes it with the exchange key named. The POSIX layer takes both.
TEST_F(EngineTest, AKeyBlobImportsWithTheExchangeKeyNamed)
{
    m_profile.InstallPair(1024);
    WriteAll(m_dir / "plain", Pattern(100, 3));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "file", "")) << m_errors.Text();
    const Bytes file = ReadAll(m_dir / "file");
    const DWORD length = BlobLength(1024);
    ASSERT_EQ(Le32(file), length);
    const BYTE* blob = file.data() + 4;

    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    const BOOL withoutImportKey = CryptImportKey(prov, blob, length, 0, 0, &key);
    EXPECT_EQ(withoutImportKey ? 0 : GetLastError(), Answer(DWORD{0}, Code(NTE_BAD_PUBLIC_KEY)))
        << "NoImportKeyIsBadPublicKeyOnThePlatform";
    if (withoutImportKey) {
        CryptDestroyKey(key);
    }
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
    EXPECT_TRUE(CryptImportKey(prov, blob, length, pair, 0, &key)) << Hex(GetLastError());
    CryptDestroyKey(key);
    CryptDestroyKey(pair);
    CryptReleaseContext(prov, 0);
}

// Around the 1000-byte block, a file of several MiB; passwords of odd and
// even lengths, letters outside ASCII, characters outside the BMP, blanks,
// one character.
TEST_F(EngineTest, PasswordModeMatchesOpensslForEverySizeAndPassword)
{
    for (const auto& row : FixtureTable("passwords")) {
        const std::string password = TextOf(FromHex(row.at(1)));
        SCOPED_TRACE(row.at(0) + " under '" + password + "'");
        const path plain = Fixture(row.at(0));
        fs::remove(m_dir / "cipher");
        fs::remove(m_dir / "back");
        ASSERT_TRUE(Encrypt(plain, m_dir / "cipher", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "cipher"), ReadAll(Fixture(row.at(2))));
        ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(plain));
        EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / "cipher"), Name(m_dir / "back")));
    }
    EXPECT_EQ(m_errors.Sets(), 0);
}

// Of three characters only 1.5 enter the hash: the third never does.
TEST_F(EngineTest, OnlyTheFirstLengthBytesOfThePasswordsUtf16AreHashed)
{
    WriteAll(m_dir / "plain", Pattern(1500, 7));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "c1", "abc"));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "c2", "abZ"));
    EXPECT_EQ(ReadAll(m_dir / "c1"), ReadAll(m_dir / "c2"));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "c3", "aZc"));
    EXPECT_NE(ReadAll(m_dir / "c1"), ReadAll(m_dir / "c3"));
}

// Files that the openssl command line made for a pair decrypt once that pair
// is the user's, and later files are wrapped under it (L = 12 + the modulus).
TEST_F(EngineTest, KeyBlobFilesFromOpensslDecryptOnceTheirPairIsImported)
{
    for (const auto& row : FixtureTable("keyblobs")) {
        SCOPED_TRACE(row.at(1));
        const int bits = std::stoi(row.at(0));
        m_profile.InstallPair(bits);
        fs::remove(m_dir / "back");
        ASSERT_TRUE(Decrypt(Fixture(row.at(1)), m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(Fixture(row.at(2))));

        ASSERT_TRUE(Encrypt(Fixture(row.at(2)), m_dir / "again", "")) << m_errors.Text();
        const Bytes again = ReadAll(m_dir / "again");
        EXPECT_EQ(Le32(again), BlobLength(bits));
        EXPECT_EQ(
            m_log.Text(),
            EncryptLog(Mode::KeyBlob, Name(Fixture(row.at(2))), Name(m_dir / "again"),
                       {.pairRetrieved = true, .blobLength = static_cast<int>(BlobLength(bits))}));
        fs::remove(m_dir / "back");
        ASSERT_TRUE(Decrypt(m_dir / "again", m_dir / "back", "")) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(Fixture(row.at(2))));
    }
}

TEST_F(EngineTest, KeyBlobFilesAreLaidOutAsThePlatformNotesSay)
{
    m_profile.InstallPair(1024);
    const DWORD length = BlobLength(1024);
    for (std::size_t size : {0u, 1u, 999u, 1000u, 1001u, 2000u, 2001u, 2u * 1024 * 1024 + 3}) {
        SCOPED_TRACE(size);
        const Bytes plain = Pattern(size, static_cast<unsigned>(size) + 1);
        WriteAll(m_dir / "plain", plain);
        fs::remove(m_dir / "back");
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", "")) << m_errors.Text();
        EXPECT_EQ(m_log.Text(),
                  EncryptLog(Mode::KeyBlob, Name(m_dir / "plain"), Name(m_dir / "cipher")));
        const Bytes file = ReadAll(m_dir / "cipher");
        ASSERT_EQ(file.size(), 4 + length + size);
        EXPECT_EQ(Le32(file, 0), length);
        // SIMPLEBLOB, version 2, reserved, CALG_RC4, CALG_RSA_KEYX.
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
    EXPECT_EQ(m_errors.Text(), Report("Error during CryptImportKey!/n", Code(NTE_NO_KEY)));
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(file), Name(m_dir / "back")));
    EXPECT_TRUE(ReadAll(m_dir / "back").empty());

    m_profile.InstallPair(2048);
    EXPECT_FALSE(Decrypt(file, m_dir / "back", ""));
    EXPECT_EQ(m_errors.Text(), Report("Error during CryptImportKey!/n", Code(NTE_BAD_DATA)));
    EXPECT_EQ(m_log.Text(), DecryptLog(Name(file), Name(m_dir / "back")));
    EXPECT_TRUE(ReadAll(m_dir / "back").empty());
}

// A damaged or foreign key-blob header fails the import with the code of the
// calls under test, which for some damage differs (the row says so); a length
// beyond any key blob is refused before anything is reserved.
TEST_F(EngineTest, DamagedKeyBlobsFailWithThePlatformsCodes)
{
    m_profile.InstallPair(1024);
    const DWORD length = BlobLength(1024);
    const Bytes plain = Pattern(2500, 12);
    WriteAll(m_dir / "plain", plain);
    // The blob's last byte is the most significant of the wrapped key, which
    // is 0 in one run of 128 to 256; a blob cut by that byte would still be
    // whole when the reader pads it with 0.
    Bytes good;
    for (int run = 0; run < 30 && (good.empty() || good[4 + length - 1] == 0); ++run) {
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "good", "")) << m_errors.Text();
        good = ReadAll(m_dir / "good");
    }
    ASSERT_EQ(Le32(good), length);
    ASSERT_NE(good[4 + length - 1], 0);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "pwfile", "password"));
    const Bytes pwfile = ReadAll(m_dir / "pwfile");

    const auto with = [&](std::size_t at, unsigned char value) {
        Bytes b = good;
        b.at(at) = value;
        return b;
    };
    const auto blob = [&](std::size_t at) { return 4 + at; };
    const Bytes stream(good.begin() + 4 + length, good.end());
    const DWORD badData = Code(NTE_BAD_DATA);
    const DWORD outOfMemory = Code(E_OUTOFMEMORY);
    const char* const import = "Error during CryptImportKey!/n";
    const char* const memory = "Memory allocation error.\n";
    struct Case {
        const char* name;
        Bytes file;
        const char* text;  // null: the import succeeds
        DWORD posixLayer, platform;
    };
    const std::vector<Case> cases = {
        {"RsaByteFlipped", with(blob(20), static_cast<unsigned char>(good[blob(20)] ^ 1)), import,
         badData, badData},
        {"MostSignificantRsaByteFlipped",
         with(blob(length - 1), static_cast<unsigned char>(good[blob(length - 1)] ^ 0x80)), import,
         badData, badData},
        {"BlobTypeIsBadDataOnThePlatform", with(blob(0), 0x07), import, Code(NTE_BAD_TYPE),
         badData},
        {"VersionIsBadDataOnThePlatform", with(blob(1), 0x03), import, Code(NTE_BAD_VER), badData},
        {"WrappedAlgorithmUnknown", with(blob(4), 0x02), import, Code(NTE_BAD_ALGID),
         Code(NTE_BAD_ALGID)},
        {"WrappedRc2IsBadFlagsOnThePlatform", with(blob(5), 0x66), import, Code(NTE_BAD_ALGID),
         Code(NTE_BAD_FLAGS)},
        {"WrappingAlgorithmIsNotCheckedByThePlatform", with(blob(9), 0x24), import,
         Code(NTE_BAD_ALGID), 0},
        {"LengthOneShort", Concat(Le32Bytes(length - 1), Bytes(good.begin() + 4, good.end())),
         import, badData, badData},
        {"HeaderOnly", Concat(Le32Bytes(12), Bytes(good.begin() + 4, good.begin() + 16)), import,
         badData, badData},
        {"CutInsideTheBlob", Bytes(good.begin(), good.begin() + 4 + 100), import, badData, badData},
        {"CutByItsLastByte", Bytes(good.begin(), good.begin() + 4 + length - 1), import, badData,
         badData},
        {"LengthZeroIsInvalidParameterOnThePlatform", Concat(Le32Bytes(0), stream), import, badData,
         Code(ERROR_INVALID_PARAMETER)},
        {"EmptyFileIsInvalidParameterOnThePlatform",
         {},
         import,
         badData,
         Code(ERROR_INVALID_PARAMETER)},
        {"TwoBytesAreBadDataOnThePlatform", Bytes(good.begin(), good.begin() + 2), import,
         Code(NTE_BAD_TYPE), badData},
        {"LengthOnlyIsBadDataOnThePlatform", Bytes(good.begin(), good.begin() + 4), import,
         Code(NTE_BAD_TYPE), badData},
        {"GarbageIsBadDataOnThePlatform", Concat(Le32Bytes(length), Pattern(800, 2)), import,
         Code(NTE_BAD_TYPE), badData},
        {"Length65537", Concat(Le32Bytes(65537), stream), memory, outOfMemory, outOfMemory},
        {"Length0xFFFFFFFF", Concat(Le32Bytes(0xFFFFFFFFu), Pattern(100, 4)), memory, outOfMemory,
         outOfMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(m_dir / "in", c.file);
        fs::remove(m_dir / "out");
        const bool ok = Decrypt(m_dir / "in", m_dir / "out", "");
        EXPECT_EQ(m_log.Text(), DecryptLog(Name(m_dir / "in"), Name(m_dir / "out")));
        const DWORD code = Answer(c.posixLayer, c.platform);
        if (code == 0) {
            EXPECT_TRUE(ok) << m_errors.Text();
            EXPECT_EQ(ReadAll(m_dir / "out"), plain);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(m_errors.Text(), Report(c.text, code));
            EXPECT_TRUE(ReadAll(m_dir / "out").empty());
        }
    }
    // A password-mode file's first four bytes are taken as a length, whatever
    // they say.
    WriteAll(m_dir / "in", pwfile);
    EXPECT_FALSE(Decrypt(m_dir / "in", m_dir / "out", ""));
    if (Le32(pwfile) > MAX_KEY_BLOB_LENGTH) {
        EXPECT_EQ(m_errors.Text(), Report(memory, outOfMemory));
    } else {
        EXPECT_EQ(m_errors.Text().rfind(
                      "An error occurred in the program. \nError during CryptImportKey!/n\n", 0),
                  0u)
            << m_errors.Text();
    }
}

// The file opened as source refuses writers, whatever name reaches it.
TEST_F(EngineTest, SameFileAsSourceAndDestinationIsASharingViolation)
{
    const Bytes content = Pattern(1234, 11);
    const path file = m_dir / "x";
    WriteAll(file, content);
    fs::create_hard_link(file, m_dir / "hard");
    const path oldCwd = fs::current_path();
    fs::current_path(m_dir.Path());
    std::vector<std::pair<path, path>> names = {{file, file}, {file, m_dir / "hard"}, {"./x", "x"}};
#ifdef _WIN32
    // Names differ in case alone, and a folder's "." is the folder.
    names.push_back({file, m_dir / "X"});
    names.push_back({file, m_dir.Path() / "." / "x"});
#else
    fs::create_symlink(file, m_dir / "soft");
    names.push_back({file, m_dir / "soft"});
#endif
    for (const auto& [src, dst] : names) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(Name(src) + " -> " + Name(dst) + (encrypt ? " encrypt" : " decrypt"));
            const bool ok = encrypt ? Encrypt(src, dst, "pw") : Decrypt(src, dst, "pw");
            EXPECT_FALSE(ok);
            EXPECT_EQ(m_errors.Text(), Report("Error opening destination file!\n", 32));
            EXPECT_EQ(m_log.Text(),
                      SourceOpenLog(encrypt ? Routine::Encipher : Routine::Decipher, Name(src)));
            EXPECT_EQ(ReadAll(file), content);
        }
    }
    fs::current_path(oldCwd);
}

TEST_F(EngineTest, CompleteRunCutsALongerDestinationToItsOutput)
{
    m_profile.InstallPair(1024);
    const long header = 4 + static_cast<long>(BlobLength(1024));
    const Bytes plain = Pattern(1500, 5);
    WriteAll(m_dir / "plain", plain);
    WriteAll(m_dir / "empty", Bytes{});
    for (const char* password : {"secret", ""}) {
        SCOPED_TRACE(password);
        WriteAll(m_dir / "cipher", Pattern(10000, 6));
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", password)) << m_errors.Text();
        EXPECT_EQ(static_cast<long>(ReadAll(m_dir / "cipher").size()),
                  (*password != 0 ? 0 : header) + static_cast<long>(plain.size()));
        WriteAll(m_dir / "back", Pattern(10000, 7));
        ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", password)) << m_errors.Text();
        EXPECT_EQ(ReadAll(m_dir / "back"), plain);
    }
    // An empty source in password mode leaves an empty file, in key-blob mode
    // the header alone.
    WriteAll(m_dir / "cipher", Pattern(10000, 8));
    ASSERT_TRUE(Encrypt(m_dir / "empty", m_dir / "cipher", "pw"));
    EXPECT_TRUE(ReadAll(m_dir / "cipher").empty());
    ASSERT_TRUE(Encrypt(m_dir / "empty", m_dir / "cipher", ""));
    EXPECT_EQ(static_cast<long>(ReadAll(m_dir / "cipher").size()), header);
}

// A run whose source does not open logs one line and makes no destination;
// one whose destination does not open logs the source's line.
TEST_F(EngineTest, OpenFailuresReportThePlatformsCodes)
{
    WriteAll(m_dir / "plain", Pattern(100, 2));
    fs::create_directory(m_dir / "folder");
    struct Case {
        const char* name;
        path source, destination;
        bool sourceOpens;
        DWORD code;
    };
    const Case cases[] = {
        {"missing source", m_dir / "no such file", m_dir / "out", false,
         Code(ERROR_FILE_NOT_FOUND)},
        {"missing folder", m_dir / "no folder" / "x", m_dir / "out", false,
         Code(ERROR_PATH_NOT_FOUND)},
        {"folder as source", m_dir / "folder", m_dir / "out", false, Code(ERROR_ACCESS_DENIED)},
        {"folder as destination", m_dir / "plain", m_dir / "folder", true,
         Code(ERROR_ACCESS_DENIED)},
        {"destination in a missing folder", m_dir / "plain", m_dir / "no folder" / "out", true,
         Code(ERROR_PATH_NOT_FOUND)},
    };
    int runs = 0;
    for (const Case& c : cases) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (encrypt ? " encrypt" : " decrypt"));
            const Routine routine = encrypt ? Routine::Encipher : Routine::Decipher;
            EXPECT_FALSE(encrypt ? Encrypt(c.source, c.destination, "pw")
                                 : Decrypt(c.source, c.destination, ""));
            ++runs;
            if (c.sourceOpens) {
                EXPECT_EQ(m_log.Text(), SourceOpenLog(routine, Name(c.source)));
                EXPECT_EQ(m_errors.Text(), Report("Error opening destination file!\n", c.code));
            } else {
                EXPECT_EQ(m_log.Text(), SourceNotOpenLog(Name(c.source)));
                EXPECT_EQ(m_errors.Text(), Report(SourceOpenFailure(routine), c.code));
            }
        }
    }
    EXPECT_EQ(m_log.Sets(), runs) << "each run sets the log once";
    EXPECT_FALSE(fs::exists(m_dir / "out"));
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
    m_profile.InstallPair(1024);
    const Bytes plain = Pattern(2500, 13);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "pw", "right"));
    EXPECT_TRUE(Decrypt(m_dir / "pw", m_dir / "out1", "wrong"));
    EXPECT_EQ(ReadAll(m_dir / "out1").size(), plain.size());
    EXPECT_NE(ReadAll(m_dir / "out1"), plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "kb", ""));
    EXPECT_TRUE(Decrypt(m_dir / "kb", m_dir / "out2", "any"));
    EXPECT_EQ(ReadAll(m_dir / "out2").size(), 4 + BlobLength(1024) + plain.size());
    EXPECT_EQ(m_errors.Sets(), 0);
}

}  // namespace
