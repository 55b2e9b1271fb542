// What the platform's cryptographic provider promises: MD5 password keys and
// RC4 streams as the openssl command line computes them, SIMPLEBLOBs laid out
// as the platform's notes say and those that openssl wrapped imported, and
// the codes of refused arguments and damaged blobs. The same cases run
// against the POSIX layer and against the platform's own provider under Wine
// (conformance.h); where the two are known to answer otherwise, the case or
// row says which answer is the platform's.
#include "platform/platform.h"
#include "tests/support/conformance.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace morva::test;

constexpr DWORD kSessionFlags = 0x00800001;  // 128-bit RC4, exportable

// The password-mode case of the fixtures under password.
std::vector<std::string> PasswordCase(const std::string& password)
{
    for (const auto& row : FixtureTable("passwords")) {
        if (TextOf(FromHex(row.at(1))) == password) {
            return row;
        }
    }
    throw std::runtime_error("no password case for " + password);
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Acquire(m_prov)) << Hex(GetLastError()); }
    void TearDown() override
    {
        EXPECT_TRUE(CryptReleaseContext(m_prov, 0));
        if (const auto open = OpenObjectsNow()) {
            EXPECT_EQ(*open, OpenObjects{}) << "a test left a key, hash or context open";
        }
    }

    // A context on the default container, made first where there is none
    // (on the platform, for a user who has never used the provider).
    static bool Acquire(HCRYPTPROV& prov)
    {
        return CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0) ||
               CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                    CRYPT_NEWKEYSET);
    }

    // The fixtures' pair of bits bits as the user's, seen by a new context.
    void InstallPair(int bits)
    {
        EXPECT_TRUE(CryptReleaseContext(m_prov, 0));
        m_profile.InstallPair(bits);
        ASSERT_TRUE(Acquire(m_prov)) << Hex(GetLastError());
    }

    HCRYPTKEY KeyOfHash(const Bytes& hashed, DWORD flags = 0x00800000)
    {
        HCRYPTHASH hash = 0;
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, hashed.data(), static_cast<DWORD>(hashed.size()), 0));
        EXPECT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, flags, &key)) << Hex(GetLastError());
        EXPECT_TRUE(CryptDestroyHash(hash));
        return key;
    }

    static Bytes Encrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE)
    {
        DWORD n = static_cast<DWORD>(data.size());
        EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.data(), &n, n)) << Hex(GetLastError());
        return data;
    }

    UserProfile m_profile;
    HCRYPTPROV m_prov = 0;
};

TEST_F(ProviderTest, PlatformNotesVector)
{
    const HCRYPTKEY key = KeyOfHash(HashedPasswordBytes(W("abc")));
    EXPECT_EQ(HexBytes(Encrypt(key, BytesOf("hello world"))), "cd649e21b298bd5c0a3c66");
    EXPECT_TRUE(CryptDestroyKey(key));
}

// The engine hashes lstrlenW(password) bytes of the password's UTF-16LE
// text; here the same bytes are fed directly, for passwords of odd and even
// lengths, letters outside ASCII and characters outside the BMP.
TEST_F(ProviderTest, PasswordKeysMatchOpensslForOddNonAsciiAndNonBmpPasswords)
{
    for (const auto& row : FixtureTable("passwords")) {
        const std::string password = TextOf(FromHex(row.at(1)));
        SCOPED_TRACE(row.at(0) + " under '" + password + "'");
        const HCRYPTKEY key = KeyOfHash(HashedPasswordBytes(W(password)));
        EXPECT_EQ(Encrypt(key, ReadAll(Fixture(row.at(0)))), ReadAll(Fixture(row.at(2))));
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

TEST_F(ProviderTest, HashDataAppendsAndAcceptsEmptyInput)
{
    const auto row = FixtureTable("digests").at(0);
    const Bytes all = FromHex(row.at(0));
    ASSERT_GT(all.size(), 4u);
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, nullptr, 0, 0));
    EXPECT_TRUE(CryptHashData(hash, all.data(), 4, 0));
    EXPECT_TRUE(CryptHashData(hash, all.data() + 4, static_cast<DWORD>(all.size() - 4), 0));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0, &key));  // 0: the default 128 bits
    EXPECT_EQ(Encrypt(key, ReadAll(Fixture(row.at(1)))), ReadAll(Fixture(row.at(2))));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// One key stream across calls of any size, Encrypt and Decrypt alike; a
// final call starts the stream again from the key.
TEST_F(ProviderTest, StreamContinuesAcrossCallsAndRestartsAfterFinal)
{
    const auto row = PasswordCase("stream");
    const Bytes plain = ReadAll(Fixture(row.at(0)));
    const Bytes whole = ReadAll(Fixture(row.at(2)));
    ASSERT_EQ(plain.size(), 5000u);
    const HCRYPTKEY key = KeyOfHash(HashedPasswordBytes(W("stream")));

    Bytes pieces = plain;
    std::size_t at = 0;
    for (std::size_t n : {0, 1, 999, 1000, 1, 2999}) {
        DWORD count = static_cast<DWORD>(n);
        const BOOL final = at + n == plain.size();
        ASSERT_TRUE(
            CryptEncrypt(key, 0, final, 0, n ? pieces.data() + at : nullptr, &count, count));
        EXPECT_EQ(count, n);
        at += n;
    }
    ASSERT_EQ(at, plain.size());
    EXPECT_EQ(pieces, whole);

    // Decrypting is the same stream, from the key again after the final call.
    Bytes back = whole;
    DWORD first = 1234, rest = static_cast<DWORD>(back.size()) - 1234;
    ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, back.data(), &first));
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, back.data() + 1234, &rest));
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(ProviderTest, GeneratedSessionKeysAreRandomAndRoundTripThroughABlob)
{
    InstallPair(1024);
    HCRYPTKEY pair = 0, a = 0, b = 0;
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair)) << Hex(GetLastError());
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, kSessionFlags, &a));
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, kSessionFlags, &b));
    const Bytes plain = Pattern(64);
    const Bytes ca = Encrypt(a, plain);
    EXPECT_NE(ca, Encrypt(b, plain));
    EXPECT_NE(ca, plain);

    Bytes blob(140);
    DWORD len = static_cast<DWORD>(blob.size());
    ASSERT_TRUE(CryptExportKey(a, pair, SIMPLEBLOB, 0, blob.data(), &len));
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), len, pair, 0, &imported))
        << Hex(GetLastError());
    EXPECT_EQ(Encrypt(imported, plain), ca);
    // An imported key is not exportable (documented, and so in the POSIX
    // layer; Wine exports it).
    len = static_cast<DWORD>(blob.size());
    EXPECT_EQ(CryptExportKey(imported, pair, SIMPLEBLOB, 0, blob.data(), &len) ? 0 : GetLastError(),
              Answer(Code(NTE_BAD_KEY_STATE), DWORD{0}))
        << "AnImportedKeyIsExportedUnderWine";
    for (HCRYPTKEY k : {pair, a, b, imported}) {
        EXPECT_TRUE(CryptDestroyKey(k));
    }
}

// The header fields as the platform's notes give them, then k bytes of RSA
// output (k = the modulus's length); the size probe, a buffer too small and
// one larger than the blob.
TEST_F(ProviderTest, ExportedBlobsAreLaidOutAsThePlatformNotesSay)
{
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        InstallPair(bits);
        HCRYPTKEY pair = 0, session = 0;
        ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair)) << Hex(GetLastError());
        ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, kSessionFlags, &session));

        DWORD len = 0;
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, nullptr, &len));
        const DWORD k = static_cast<DWORD>(bits / 8);
        ASSERT_EQ(len, 12 + k);
        Bytes blob(len + 5, 0xEE);
        DWORD small = len - 1;
        EXPECT_FALSE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &small));
        EXPECT_EQ(GetLastError(), Code(ERROR_MORE_DATA)) << Hex(GetLastError());
        EXPECT_EQ(small, len);
        DWORD big = static_cast<DWORD>(blob.size());
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &big));
        EXPECT_EQ(big, len);
        EXPECT_EQ(blob[len], 0xEE) << "wrote past the blob";
        EXPECT_EQ(HexBytes(Bytes(blob.begin(), blob.begin() + 12)), "010200000168000000a40000");

        // What it wraps is the session key: imported, it gives the same stream.
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), len, pair, 0, &imported))
            << Hex(GetLastError());
        const Bytes plain = Pattern(777, 9);
        EXPECT_EQ(Encrypt(imported, plain), Encrypt(session, plain));
        for (HCRYPTKEY key : {imported, session, pair}) {
            EXPECT_TRUE(CryptDestroyKey(key));
        }
    }
}

// Blobs that the openssl command line wrapped under the fixtures' 1024-bit
// pair, the user's.
class ImportTest : public ProviderTest {
protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        InstallPair(1024);
        ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &m_pair)) << Hex(GetLastError());
    }
    void TearDown() override
    {
        EXPECT_TRUE(CryptDestroyKey(m_pair));
        ProviderTest::TearDown();
    }

    // The import of blob with importKey; 0 or the code it failed with.
    DWORD ImportCode(const Bytes& blob, HCRYPTKEY importKey, DWORD flags = 0)
    {
        // A copy of exactly the blob's size, so that ASan catches a read past it.
        const std::vector<BYTE> exact(blob);
        HCRYPTKEY key = 0;
        SetLastError(0);
        if (!CryptImportKey(m_prov, exact.data(), static_cast<DWORD>(exact.size()), importKey,
                            flags, &key)) {
            EXPECT_EQ(key, 0u);
            return GetLastError();
        }
        EXPECT_TRUE(CryptDestroyKey(key));
        return 0;
    }

    HCRYPTKEY m_pair = 0;
    const Bytes m_blob = ReadAll(Fixture("simpleblob-16"));
};

// The key is openssl's session key: the stream is openssl's RC4 under it.
// Both platforms unwrap with the exchange key named as import key; with none
// named, the POSIX layer takes the container's, and the platform refuses.
TEST_F(ImportTest, BlobWrappedByOpensslImports)
{
    ASSERT_EQ(m_blob.size(), 140u);
    const Bytes plain = ReadAll(Fixture("keyblob-plain"));
    const Bytes stream = ReadAll(Fixture("simpleblob-16.stream"));
    struct Case {
        const char* name;
        HCRYPTKEY importKey;
        DWORD code;  // 0: it imports
    };
    const Case cases[] = {
        {"TheExchangeKeyNamed", m_pair, 0},
        {"NoImportKeyIsBadPublicKeyOnThePlatform", 0, Answer(DWORD{0}, Code(NTE_BAD_PUBLIC_KEY))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTKEY key = 0;
        const BOOL ok = CryptImportKey(m_prov, m_blob.data(), static_cast<DWORD>(m_blob.size()),
                                       c.importKey, 0, &key);
        EXPECT_EQ(ok ? 0 : GetLastError(), c.code) << Hex(GetLastError());
        if (ok) {
            EXPECT_EQ(Encrypt(key, plain), stream);
            EXPECT_TRUE(CryptDestroyKey(key));
        }
    }
}

// The import key, when one is given, is the pair that unwraps: the handle's
// own, even after the container's pair was replaced. Anything but an
// exchange pair is refused.
TEST_F(ImportTest, BlobUnwrapsWithTheExchangeKeyNamedAsImportKey)
{
    m_profile.InstallPair(2048);
    EXPECT_EQ(ImportCode(m_blob, 0), Answer(Code(NTE_BAD_DATA), Code(NTE_BAD_PUBLIC_KEY)))
        << "NoImportKeyIsBadPublicKeyOnThePlatform";
    HCRYPTKEY key = 0;
    ASSERT_TRUE(
        CryptImportKey(m_prov, m_blob.data(), static_cast<DWORD>(m_blob.size()), m_pair, 0, &key))
        << Hex(GetLastError());
    EXPECT_EQ(Encrypt(key, ReadAll(Fixture("keyblob-plain"))),
              ReadAll(Fixture("simpleblob-16.stream")));
    EXPECT_TRUE(CryptDestroyKey(key));

    HCRYPTKEY rc4 = 0;
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, kSessionFlags, &rc4));
    EXPECT_EQ(ImportCode(m_blob, rc4), Answer(Code(NTE_BAD_KEY), Code(NTE_BAD_PUBLIC_KEY)))
        << "ASessionKeyIsBadPublicKeyOnThePlatform";
    EXPECT_TRUE(CryptDestroyKey(rc4));
    EXPECT_EQ(ImportCode(m_blob, rc4), Answer(Code(NTE_BAD_UID), Code(ERROR_INVALID_PARAMETER)))
        << "ADestroyedKeyIsAnInvalidParameterOnThePlatform";
}

TEST_F(ImportTest, DamagedBlobsFailWithTheFittingCode)
{
    const auto with = [&](std::size_t at, BYTE v) {
        Bytes b = m_blob;
        b.at(at) = v;
        return b;
    };
    Bytes payloadFlipped = m_blob;
    payloadFlipped.at(12 + 64) ^= 0x40;
    // The platform's answers with the exchange key named and without an
    // import key: without one it refuses every blob whose header it passes
    // with NTE_BAD_PUBLIC_KEY. The POSIX layer answers the same on both roads.
    const DWORD badData = Code(NTE_BAD_DATA);
    const DWORD noKey = Code(NTE_BAD_PUBLIC_KEY);
    struct Case {
        const char* name;
        Bytes blob;
        DWORD posixLayer, platform, platformWithoutImportKey;
    };
    const std::vector<Case> cases = {
        {"BlobTypeIsBadDataOnThePlatform", with(0, 0x07), Code(NTE_BAD_TYPE), badData, badData},
        {"VersionIsBadDataOnThePlatform", with(1, 0x03), Code(NTE_BAD_VER), badData, badData},
        {"Reserved", with(2, 0x01), badData, badData, badData},
        {"WrappedAlgorithm", with(4, 0x02), Code(NTE_BAD_ALGID), Code(NTE_BAD_ALGID), noKey},
        {"WrappingAlgorithmIsNotCheckedOnThePlatform", with(9, 0xA5), Code(NTE_BAD_ALGID), 0,
         noKey},
        {"OneByteShort", Bytes(m_blob.begin(), m_blob.end() - 1), badData, badData, noKey},
        {"OneByteLongImportsOnThePlatform", Concat(m_blob, {0}), badData, 0, noKey},
        {"HeaderOnly", Bytes(m_blob.begin(), m_blob.begin() + 12), badData, badData, noKey},
        {"ShorterThanAHeader", Bytes(m_blob.begin(), m_blob.begin() + 11), badData, badData, noKey},
        {"PayloadDamaged", payloadFlipped, badData, badData, noKey},
        {"A120BitKeyImportsOnThePlatform", ReadAll(Fixture("simpleblob-15")), badData, 0, noKey},
        {"Wraps17Bytes", ReadAll(Fixture("simpleblob-17")), badData, badData, noKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImportCode(c.blob, m_pair), Answer(c.posixLayer, c.platform));
        EXPECT_EQ(ImportCode(c.blob, 0), Answer(c.posixLayer, c.platformWithoutImportKey))
            << "without an import key: NoImportKeyIsBadPublicKeyOnThePlatform";
    }
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(m_prov, nullptr, 0, m_pair, 0, &key));
    EXPECT_EQ(GetLastError(), Answer(Code(NTE_BAD_DATA), Code(ERROR_INVALID_PARAMETER)))
        << "NoBlobIsAnInvalidParameterOnThePlatform";
    EXPECT_EQ(ImportCode(m_blob, m_pair, CRYPT_EXPORTABLE), Answer(Code(NTE_BAD_FLAGS), DWORD{0}))
        << "ExportableIsAFlagOfImportsOnThePlatform";
}

TEST_F(ProviderTest, AcquireChecksItsArguments)
{
    const WString prefix = W("Microsoft Enhanced Cryptographic Provider");
    const WString longer = W("Microsoft Enhanced Cryptographic Provider v1.0 ");
    const WString base = W("Microsoft Base Cryptographic Provider v1.0");
    const WString named = W("morva");
    const WString empty;
    struct Case {
        const char* name;
        LPCWSTR container;
        LPCWSTR provider;
        DWORD type;
        DWORD flags;
        DWORD posixLayer, platform;
    };
    const Case cases[] = {
        {"NamedContainer", named.c_str(), nullptr, PROV_RSA_FULL, 0, Code(NTE_BAD_KEYSET),
         Code(NTE_BAD_KEYSET)},
        {"TheBaseProviderOpensOnThePlatform", nullptr, base.c_str(), PROV_RSA_FULL, 0,
         Code(NTE_KEYSET_NOT_DEF), 0},
        {"PrefixOfTheName", nullptr, prefix.c_str(), PROV_RSA_FULL, 0, Code(NTE_KEYSET_NOT_DEF),
         Code(NTE_KEYSET_NOT_DEF)},
        {"NameAndMore", nullptr, longer.c_str(), PROV_RSA_FULL, 0, Code(NTE_KEYSET_NOT_DEF),
         Code(NTE_KEYSET_NOT_DEF)},
        {"AnEmptyNameIsTheDefaultProviderOnThePlatform", nullptr, empty.c_str(), PROV_RSA_FULL, 0,
         Code(NTE_KEYSET_NOT_DEF), 0},
        {"TheAesTypeOpensOnThePlatform", nullptr, nullptr, 24, 0, Code(NTE_PROV_TYPE_NOT_DEF), 0},
        {"AnUnknownFlagIsIgnoredOnThePlatform", nullptr, nullptr, PROV_RSA_FULL, 0x4,
         Code(NTE_BAD_FLAGS), 0},
        {"NewKeySetAndAnUnknownFlagIsExistsOnThePlatform", nullptr, nullptr, PROV_RSA_FULL,
         CRYPT_NEWKEYSET | 0x4, Code(NTE_BAD_FLAGS), Code(NTE_EXISTS)},
        {"NewKeySetOfTheDefaultContainerIsExistsOnThePlatform", nullptr, MS_ENHANCED_PROV_W,
         PROV_RSA_FULL, CRYPT_NEWKEYSET, 0, Code(NTE_EXISTS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV prov = 0;
        const BOOL ok = CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags);
        EXPECT_EQ(ok ? 0 : GetLastError(), Answer(c.posixLayer, c.platform)) << Hex(GetLastError());
        if (ok) {
            // Made or opened, the default container holds no pair yet.
            HCRYPTKEY pair = 0;
            EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
            EXPECT_EQ(GetLastError(), Code(NTE_NO_KEY)) << Hex(GetLastError());
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        } else {
            EXPECT_EQ(prov, 0u);
        }
    }
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0))
        << Hex(GetLastError());
    EXPECT_NE(prov, m_prov);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(ProviderTest, HashAndKeyAlgorithmsAndLengthsAreChecked)
{
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    EXPECT_EQ(CryptCreateHash(m_prov, 0x8004 /* SHA-1 */, 0, 0, &hash) ? 0 : GetLastError(),
              Answer(Code(NTE_BAD_ALGID), DWORD{0}))
        << "Sha1IsAHashOnThePlatform";
    if (hash != 0) {
        EXPECT_TRUE(CryptDestroyHash(hash));
    }
    EXPECT_FALSE(CryptCreateHash(m_prov, CALG_MD5, 0, 1, &hash));
    EXPECT_EQ(GetLastError(), Code(NTE_BAD_FLAGS));
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    struct Case {
        const char* name;
        ALG_ID alg;
        DWORD flags;
        DWORD posixLayer, platform;  // 0: accepted
    };
    const Case derive[] = {
        {"DefaultLength", CALG_RC4, 0, 0, 0},
        {"128Bits", CALG_RC4, 0x00800000, 0, 0},
        {"128BitsExportable", CALG_RC4, 0x00800001, 0, 0},
        {"40BitsAreAKeyOnThePlatform", CALG_RC4, 0x00280000, Code(NTE_BAD_FLAGS), 0},
        {"256BitsAreBadDataOnThePlatform", CALG_RC4, 0x01000000, Code(NTE_BAD_FLAGS),
         Code(NTE_BAD_DATA)},
        {"UserProtectedIsAFlagOnThePlatform", CALG_RC4, 0x00800002, Code(NTE_BAD_FLAGS), 0},
        {"Aes256", 0x6610, 0x00800000, Code(NTE_BAD_ALGID), Code(NTE_BAD_ALGID)},
        {"Md5AsKey", CALG_MD5, 0, Code(NTE_BAD_ALGID), Code(NTE_BAD_ALGID)},
    };
    for (const Case& c : derive) {
        SCOPED_TRACE(c.name);
        const DWORD expected = Answer(c.posixLayer, c.platform);
        key = 0;
        const BOOL ok = CryptDeriveKey(m_prov, c.alg, hash, c.flags, &key);
        EXPECT_EQ(ok ? 0 : GetLastError(), expected) << Hex(GetLastError());
        if (ok) {
            EXPECT_TRUE(CryptDestroyKey(key));
        }
        // The same rules hold for a generated session key.
        key = 0;
        const BOOL gen = CryptGenKey(m_prov, c.alg, c.flags, &key);
        EXPECT_EQ(gen ? 0 : GetLastError(), expected) << Hex(GetLastError());
        if (gen) {
            EXPECT_TRUE(CryptDestroyKey(key));
        }
    }
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// Exports, encryption and the user's keys, each refused with its own code.
TEST_F(ProviderTest, KeyHashAndBufferArgumentsAreChecked)
{
    constexpr DWORD kBadHashState = 0x8009000C;  // NTE_BAD_HASH_STATE
    InstallPair(1024);
    HCRYPTHASH hash = 0;
    HCRYPTKEY pair = 0, plain = 0, exportable = 0;
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800000, &plain));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800001, &exportable));
    Bytes blob(400);
    DWORD len = 0;
    Bytes data = Pattern(10);
    DWORD n = 0;
    HCRYPTKEY key = 0;
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        DWORD posixLayer, platform;  // 0: accepted
    };
    const auto exportOf = [&](HCRYPTKEY k, HCRYPTKEY wrapper, DWORD type) {
        return [&, k, wrapper, type] {
            len = static_cast<DWORD>(blob.size());
            return CryptExportKey(k, wrapper, type, 0, blob.data(), &len);
        };
    };
    const Case cases[] = {
        // Derived keys export only when made exportable (documented, and so
        // in the POSIX layer; Wine exports them all).
        {"KeyNotMadeExportableIsExportedUnderWine", exportOf(plain, pair, SIMPLEBLOB),
         Code(NTE_BAD_KEY_STATE), 0},
        {"ExportableKey", exportOf(exportable, pair, SIMPLEBLOB), 0, 0},
        {"NoExchangeKey", exportOf(exportable, 0, SIMPLEBLOB), Code(NTE_BAD_PUBLIC_KEY),
         Code(NTE_BAD_PUBLIC_KEY)},
        {"PrivateKeyBlobOfASessionKeyIsBadKeyOnThePlatform",
         exportOf(exportable, pair, PRIVATEKEYBLOB), Code(NTE_BAD_TYPE), Code(NTE_BAD_KEY)},
        {"ThePairAsASessionKeyIsBadLengthOnThePlatform", exportOf(pair, pair, SIMPLEBLOB),
         Code(NTE_BAD_KEY), Code(NTE_BAD_LEN)},
        // Encrypting: with an RC4 key, without a hash, within the buffer.
        {"EncryptingWithThePairIsMoreDataOnThePlatform",
         [&] { return n = 10, CryptEncrypt(pair, 0, TRUE, 0, data.data(), &n, 10); },
         Code(NTE_BAD_KEY), Code(ERROR_MORE_DATA)},
        {"AFinishedHashIsBadHashStateOnThePlatform",
         [&] { return n = 10, CryptEncrypt(plain, hash, TRUE, 0, data.data(), &n, 10); },
         Code(NTE_BAD_HASH), kBadHashState},
        {"ABufferTooSmallIsNotCheckedUnderWine",
         [&] { return n = 10, CryptEncrypt(plain, 0, TRUE, 0, data.data(), &n, 9); },
         Code(ERROR_MORE_DATA), 0},
        {"EncryptingNothing",
         [&] { return n = 0, CryptEncrypt(plain, 0, TRUE, 0, nullptr, &n, 0); }, 0, 0},
        {"DecryptingNothingIsAnInvalidParameterOnThePlatform",
         [&] { return n = 0, CryptDecrypt(plain, 0, TRUE, 0, nullptr, &n); }, 0,
         Code(ERROR_INVALID_PARAMETER)},
        // The user's keys: the exchange pair, the signature pair (there is none).
        {"SignaturePair", [&] { return CryptGetUserKey(m_prov, AT_SIGNATURE, &key); },
         Code(NTE_NO_KEY), Code(NTE_NO_KEY)},
        {"UnknownKindOfPairIsNoKeyOnThePlatform", [&] { return CryptGetUserKey(m_prov, 7, &key); },
         Code(NTE_BAD_KEY), Code(NTE_NO_KEY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BOOL ok = c.call();
        EXPECT_EQ(ok ? 0 : GetLastError(), Answer(c.posixLayer, c.platform)) << Hex(GetLastError());
    }
    // The refused calls of the POSIX layer left the data alone.
    if (!ThePlatformsCalls()) {
        EXPECT_EQ(data, Pattern(10)) << "a refused call changed the data";
    }
    for (HCRYPTKEY k : {pair, plain, exportable}) {
        EXPECT_TRUE(CryptDestroyKey(k));
    }
    EXPECT_TRUE(CryptDestroyHash(hash));
}

}  // namespace
