// What the platform's cryptographic provider promises: MD5 password keys and
// RC4 streams as the openssl command line computes them, SIMPLEBLOB wrapping
// that the openssl command line unwraps (and the reverse), argument and
// handle checks, and the test hooks.
#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace morva::test;
using morva::testing::Op;

// Each test starts with faults cleared and one open context, and ends by releasing that context
// and comparing the platform's counts of open objects with a value-initialized set. A test must
// therefore destroy each key and hash it makes and release each further context, or it fails here
// even when its own checks passed.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the acquire, so that a fault still armed by an earlier test in
        // the same process cannot hit it.
        morva::testing::ResetFaults();
        ASSERT_TRUE(CryptAcquireContextW(&m_prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
    }
    void TearDown() override
    {
        // The release has to come before the count, since m_prov is itself one of the contexts
        // counted.
        EXPECT_TRUE(CryptReleaseContext(m_prov, 0));
        const morva::testing::OpenObjects none{};
        EXPECT_EQ(morva::testing::OpenCount(), none) << "a test left a key, hash or context open";
    }

    // Derives a 128-bit RC4 key from the MD5 of the password, by default one that cannot be
    // exported: the upper 16 bits of flags hold the key length (0x0080 is 128) and bit 0 asks for
    // an exportable key. The checks are EXPECT_ ones because ASSERT_ cannot stand in a function
    // that returns a value. The caller destroys the key.
    HCRYPTKEY PasswordKey(const WString& password, DWORD flags = 0x00800000)
    {
        HCRYPTHASH hash = 0;
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
        // The length is the count of UTF-16 units taken as a count of bytes, so half of the text
        // is hashed. For u"abc", whose bytes are 61 00 62 00 63 00, size() is 3 and the hash sees
        // 61 00 62. Passing the full byte length would give other keys than the expected vectors.
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(password.data()),
                                  static_cast<DWORD>(password.size()), 0));
        EXPECT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, flags, &key))
            << std::hex << GetLastError();
        // The derived key does not depend on the hash object, so the hash can go before the key is
        // used.
        EXPECT_TRUE(CryptDestroyHash(hash));
        return key;
    }

    // Encrypts its own copy in place, so the caller's plaintext stays as it was for later
    // comparisons. RC4 keeps the length, so n serves both as data length and as buffer size. The
    // default final call puts the key stream back to its start, which lets tests compare the
    // results of successive calls on one key.
    static Bytes Encrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE)
    {
        DWORD n = static_cast<DWORD>(data.size());
        EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.data(), &n, n))
            << std::hex << GetLastError();
        return data;
    }

    HCRYPTPROV m_prov = 0;
    // Declared before m_home, whose initializer uses its path; members are built in this order and
    // destroyed in reverse, so the directory outlives the key store home inside it.
    TempDir m_dir;
    // Where the provider looks for its exchange pair. It has none until a test calls Install, and
    // removing KeyFile() takes the pair away again.
    KeyStoreHome m_home{m_dir.Path()};
};

// A fixed vector that needs no openssl run: the key comes from the three bytes 61 00 62, and the
// 11 bytes of text give 22 hex digits. The death test further down expects the same ciphertext.
TEST_F(ProviderTest, PlatformNotesVector)
{
    const HCRYPTKEY key = PasswordKey(u"abc");
    EXPECT_EQ(HexBytes(Encrypt(key, BytesOf("hello world"))), "cd649e21b298bd5c0a3c66");
    EXPECT_TRUE(CryptDestroyKey(key));
}

// The password hashing hashes lstrlenW(password) bytes of the UTF-16LE text,
// which the engine passes as it stands: here the same bytes are fed directly.
TEST_F(ProviderTest, PasswordKeysMatchOpensslForOddNonAsciiAndNonBmpPasswords)
{
    const Bytes plain = Pattern(3001, 7);
    // The units that count as bytes can end the hashed text inside a character. "x\U0001F600y" is
    // four units, so the bytes are 78 00 3d d8: the x and the high surrogate, with neither the low
    // one nor the y. "\U0001F511" is two units and leaves 3d d8, and "a" leaves a single byte.
    for (const char* pw :
         {"a", "abcde", "pässwörd", "日本語のパスワード", "x\U0001F600y", "\U0001F511"}) {
        SCOPED_TRACE(pw);
        const WString w = W(pw);
        const Bytes hashed = HashedPasswordBytes(w);
        HCRYPTHASH hash = 0;
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, hashed.data(), static_cast<DWORD>(hashed.size()), 0));
        ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800000, &key));
        EXPECT_TRUE(CryptDestroyHash(hash));
        // The MD5 of the hashed bytes is the RC4 key itself, so openssl computes the whole chain
        // independently of the provider: digest first, then the stream under that digest.
        EXPECT_EQ(Encrypt(key, plain), OpensslRc4(OpensslMd5Hex(hashed), plain));
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

// Feeds 13 bytes in pieces of 0, 4 and 9, and expects the key that openssl gets from the MD5 of
// all 13 at once. The empty piece comes with a null pointer, which must be accepted and leave the
// digest as it was.
TEST_F(ProviderTest, HashDataAppendsAndAcceptsEmptyInput)
{
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    const Bytes all = BytesOf("one two three");
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, nullptr, 0, 0));
    EXPECT_TRUE(CryptHashData(hash, all.data(), 4, 0));
    EXPECT_TRUE(CryptHashData(hash, all.data() + 4, static_cast<DWORD>(all.size() - 4), 0));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0, &key));  // 0: the default 128 bits
    const Bytes plain = Pattern(100);
    EXPECT_EQ(Encrypt(key, plain), OpensslRc4(OpensslMd5Hex(all), plain));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// One key stream across calls of any size, Encrypt and Decrypt alike; a
// final call starts the stream again from the key.
TEST_F(ProviderTest, StreamContinuesAcrossCallsAndRestartsAfterFinal)
{
    const HCRYPTKEY key = PasswordKey(u"stream");
    const Bytes plain = Pattern(5000, 3);
    const Bytes whole = Encrypt(key, plain);
    EXPECT_EQ(whole, OpensslRc4(OpensslMd5Hex(HashedPasswordBytes(u"stream")), plain));

    Bytes pieces = plain;
    std::size_t at = 0;
    // The sizes add up to 5000, and final is true just for the last piece, where 2001 + 2999
    // reaches the end. The stream starts from the key here because the Encrypt above ended with a
    // final call. The empty piece passes a null pointer and must not move the stream; a slip of
    // one byte at any seam would change all the ciphertext after it.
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
    // Splits the 5000 bytes into 1234 and 3766, a seam that none of the encrypting calls had, so
    // the result depends on the position in the stream and not on how the data was cut.
    DWORD first = 1234, rest = static_cast<DWORD>(back.size()) - 1234;
    ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, back.data(), &first));
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, back.data() + 1234, &rest));
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(ProviderTest, GeneratedSessionKeysAreRandomAndRoundTripThroughABlob)
{
    std::string pem = SharedKeyPair(1024).string();
    m_home.Install(pem);
    HCRYPTKEY pair = 0, a = 0, b = 0;
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair)) << std::hex << GetLastError();
    // 0x00800001 asks for 128 bits and an exportable key; without bit 0 the export below would be
    // refused.
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &a));
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &b));
    const Bytes plain = Pattern(64);
    const Bytes ca = Encrypt(a, plain);
    // Two random 128-bit keys agree with negligible probability, so equal ciphertexts would mean
    // that the generator repeats itself.
    EXPECT_NE(ca, Encrypt(b, plain));
    EXPECT_NE(ca, plain);

    // A 12-byte header and the 128 bytes that a 1024-bit RSA operation gives make 140.
    Bytes blob(140);
    DWORD len = static_cast<DWORD>(blob.size());
    ASSERT_TRUE(CryptExportKey(a, pair, SIMPLEBLOB, 0, blob.data(), &len));
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), len, 0, 0, &imported))
        << std::hex << GetLastError();
    // Both keys are at the start of their streams, the imported one because it is new and a
    // because its last call was final, so equal ciphertexts show equal keys.
    EXPECT_EQ(Encrypt(imported, plain), ca);
    // An imported key is not exportable.
    len = static_cast<DWORD>(blob.size());
    EXPECT_FALSE(CryptExportKey(imported, pair, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    for (HCRYPTKEY k : {pair, a, b, imported}) {
        EXPECT_TRUE(CryptDestroyKey(k));
    }
}

// The blob's layout and padding, checked by the openssl command line: header
// fields as platform-notes gives them, then the RSA output reversed.
TEST_F(ProviderTest, ExportedBlobUnwrapsWithOpenssl)
{
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        const path pem = SharedKeyPair(bits);
        std::filesystem::remove(m_home.KeyFile());
        m_home.Install(pem);
        HCRYPTKEY pair = 0, session = 0;
        ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
        ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &session));

        DWORD len = 0;
        // A null buffer asks for the size: 12 + 128 = 140 for the 1024-bit pair and 12 + 256 = 268
        // for the 2048-bit one.
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, nullptr, &len));
        const DWORD k = static_cast<DWORD>(bits / 8);
        ASSERT_EQ(len, 12 + k);
        // Five bytes more than the blob needs, filled with a marker, so that a write just past the
        // end shows as a changed byte at blob[len].
        Bytes blob(len + 5, 0xEE);
        // A buffer one byte too small must be refused and the needed length put in its place, so
        // that a caller can retry with the value it gets back.
        DWORD small = len - 1;
        EXPECT_FALSE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &small));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, len);
        DWORD big = static_cast<DWORD>(blob.size());
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &big));
        EXPECT_EQ(big, len);
        EXPECT_EQ(blob[len], 0xEE) << "wrote past the blob";
        EXPECT_EQ(blob[0], 0x01);
        EXPECT_EQ(blob[1], 0x02);
        EXPECT_EQ(blob[2], 0x00);
        EXPECT_EQ(blob[3], 0x00);
        // The two algorithm fields are 32-bit little-endian, so 0x6801 lies in the blob as 01 68
        // 00 00. The damaged-blob cases below change single bytes of these same fields.
        EXPECT_EQ(Le32(blob, 4), 0x6801u);
        EXPECT_EQ(Le32(blob, 8), 0xA400u);

        blob.resize(len);
        // Unwrapping gives the bare key, which the provider never hands out itself. Comparing
        // ciphertexts then shows that these 16 bytes are the ones the session key uses, in the
        // right order.
        const Bytes keyBytes = OpensslUnwrap(pem, blob);
        ASSERT_EQ(keyBytes.size(), 16u);
        const Bytes plain = Pattern(777, 9);
        EXPECT_EQ(Encrypt(session, plain), OpensslRc4(HexBytes(keyBytes), plain));
        EXPECT_TRUE(CryptDestroyKey(session));
        EXPECT_TRUE(CryptDestroyKey(pair));
    }
}

// A blob wrapped by the openssl command line, and damaged copies of it.
class ImportTest : public ProviderTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first: it clears the faults and opens the context that the tests
        // import into.
        ProviderTest::SetUp();
        m_pem = SharedKeyPair(1024);
        m_home.Install(m_pem);
    }
    // Header plus the reversed openssl pkeyutl output for keyBytes.
    Bytes OpensslBlob(const Bytes& keyBytes) { return OpensslWrap(m_pem, keyBytes); }
    // The pair put into the store and the one OpensslBlob wraps to. A test that installs another
    // pair does not change this path, so its blobs still belong to the old pair.
    path m_pem;
};

TEST_F(ImportTest, BlobWrappedByOpensslImports)
{
    const Bytes session = Pattern(16, 42);
    const Bytes blob = OpensslBlob(session);
    ASSERT_EQ(blob.size(), 140u);
    HCRYPTKEY key = 0;
    // An import key of 0 leaves the choice to the context, which unwraps with the pair in its
    // store.
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key))
        << std::hex << GetLastError();
    const Bytes plain = BytesOf("hello world");
    EXPECT_EQ(Encrypt(key, plain), OpensslRc4(HexBytes(session), plain));
    EXPECT_TRUE(CryptDestroyKey(key));
}

// The import key, when one is given, is the pair that unwraps: the handle's
// own, even after the container's pair was replaced. Anything but an
// exchange pair is refused.
TEST_F(ImportTest, BlobUnwrapsWithTheExchangeKeyNamedAsImportKey)
{
    const Bytes session = Pattern(16, 43);
    const Bytes blob = OpensslBlob(session);
    const DWORD len = static_cast<DWORD>(blob.size());
    HCRYPTKEY pair = 0, key = 0;
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), len, pair, 0, &key))
        << std::hex << GetLastError();
    const Bytes plain = BytesOf("hello world");
    EXPECT_EQ(Encrypt(key, plain), OpensslRc4(HexBytes(session), plain));
    EXPECT_TRUE(CryptDestroyKey(key));

    // The store now holds a 2048-bit pair, whose blobs are 268 bytes, so the 140-byte blob fails
    // through the context. The handle in pair was opened before the change and still unwraps it: a
    // handle holds its own key and does not go back to the file.
    m_home.Install(SharedKeyPair(2048));
    key = 0;
    EXPECT_FALSE(CryptImportKey(m_prov, blob.data(), len, 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), len, pair, 0, &key))
        << std::hex << GetLastError();
    EXPECT_EQ(Encrypt(key, plain), OpensslRc4(HexBytes(session), plain));
    EXPECT_TRUE(CryptDestroyKey(key));

    HCRYPTKEY rc4 = 0;
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &rc4));
    // Zeroed so that the check after the two refusals shows that neither wrote a handle. The same
    // rc4 handle gets two codes: alive, it is a key of the wrong kind (NTE_BAD_KEY); destroyed, it
    // is no handle at all (NTE_BAD_UID).
    key = 0;
    EXPECT_FALSE(CryptImportKey(m_prov, blob.data(), len, rc4, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_TRUE(CryptDestroyKey(rc4));
    EXPECT_FALSE(CryptImportKey(m_prov, blob.data(), len, rc4, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_EQ(key, 0u);
    EXPECT_TRUE(CryptDestroyKey(pair));
}

TEST_F(ImportTest, DamagedBlobsFailWithTheFittingCode)
{
    const Bytes good = OpensslBlob(Pattern(16, 5));
    struct Case {
        const char* what;
        Bytes blob;
        DWORD code;
    };
    auto with = [&](std::size_t at, BYTE v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes payloadFlipped = good;
    // Flips one bit in the middle of the 128-byte payload. The header and the length stay right,
    // so the damage can come to light just in the unwrapping.
    payloadFlipped[12 + 64] ^= 0x40;
    // Each blob differs from the good one in one respect, which ties the code to that check.
    // Changing byte 4 turns 0x6801 into 0x6802, and byte 9 turns 0xA400 into 0xA500. The 11- and
    // 12-byte blobs lie on either side of a complete header. The last two are well formed and
    // unwrap, but give a key that is not 16 bytes long.
    std::vector<Case> cases = {
        {"blob type", with(0, 0x07), NTE_BAD_TYPE},
        {"version", with(1, 0x03), NTE_BAD_VER},
        {"reserved", with(2, 0x01), NTE_BAD_DATA},
        {"wrapped algorithm", with(4, 0x02), NTE_BAD_ALGID},
        {"wrapping algorithm", with(9, 0xA5), NTE_BAD_ALGID},
        {"one byte short", shorter, NTE_BAD_DATA},
        {"one byte long", longer, NTE_BAD_DATA},
        {"header only", Bytes(good.begin(), good.begin() + 12), NTE_BAD_DATA},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 11), NTE_BAD_DATA},
        {"payload damaged", payloadFlipped, NTE_BAD_DATA},
        {"wraps 15 bytes", OpensslBlob(Pattern(15, 5)), NTE_BAD_DATA},
        {"wraps 17 bytes", OpensslBlob(Pattern(17, 5)), NTE_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the blob's size, so that ASan catches a read past it.
        std::vector<BYTE> exact(c.blob);
        HCRYPTKEY key = 0;
        // Several cases in a row expect NTE_BAD_DATA, so a code left over from the one before
        // could pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(
            CryptImportKey(m_prov, exact.data(), static_cast<DWORD>(exact.size()), 0, 0, &key));
        EXPECT_EQ(GetLastError(), c.code) << std::hex << GetLastError();
        EXPECT_EQ(key, 0u);
    }
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(m_prov, nullptr, 0, 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // The blob is good here, so the refusal can come from the flags alone.
    EXPECT_FALSE(CryptImportKey(m_prov, good.data(), static_cast<DWORD>(good.size()), 0, 1, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

    // Without a pair in the store there is nothing to unwrap with.
    std::filesystem::remove(m_home.KeyFile());
    EXPECT_FALSE(CryptImportKey(m_prov, good.data(), static_cast<DWORD>(good.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

// Acquires once with every file descriptor taken, then again with them given
// back, and ends the process with 0 when the second acquire gives a provider
// that works, or with the number of the step that went wrong.
[[noreturn]] void AcquireAfterALoadThatFailed()
{
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit few = old;
    // Lowers just the soft limit, to 64 at most, so that the loop below runs out quickly and the
    // old value can be set again without privileges, the hard limit being unchanged.
    few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64);
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::vector<int> held;
    // Takes descriptors until open fails, which leaves none for the provider's library to be read
    // through.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        held.push_back(fd);
    }
    HCRYPTPROV prov = 0;
    const BOOL starved = CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0);
    // Read before the descriptors are closed and the limit is restored, so that no later call can
    // replace it.
    const DWORD code = GetLastError();
    for (const int fd : held) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (starved || code != NTE_PROVIDER_DLL_FAIL) {
        std::_Exit(2);  // not the failure this test is about
    }
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        std::_Exit(3);
    }
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    Bytes data = BytesOf("hello world");
    DWORD n = static_cast<DWORD>(data.size());
    const BYTE password[] = {'a', 0, 'b'};
    // The chain stops at the first call that fails, and any failure ends in exit code 4. The
    // password bytes are the first three of u"abc" in UTF-16LE, so the ciphertext is that of
    // PlatformNotesVector.
    const bool works = CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) &&
                       CryptHashData(hash, password, sizeof password, 0) &&
                       CryptDeriveKey(prov, CALG_RC4, hash, 0x00800000, &key) &&
                       CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, n) &&
                       HexBytes(data) == "cd649e21b298bd5c0a3c66";
    // Ends the process without destructors or exit handlers, so the hash, key and context are left
    // to the system, and the exit code is what the parent judges by.
    std::_Exit(works ? 0 : 4);
}

// The provider's library is loaded by the first acquire that can load it: one
// that fails for want of file descriptors (the legacy provider's module
// cannot be opened) leaves the next acquire free to try again, so that a
// process that lives on, as the dialog does, gets its provider back. In a
// process of its own, which has loaded nothing yet.
TEST(ProviderLoadDeathTest, AnAcquireAfterAFailedLoadLoadsTheProvider)
{
    // The threadsafe style starts the test binary anew for the child instead of just forking, so a
    // provider loaded by an earlier test is not inherited. For the same reason this is a plain
    // TEST: the fixture's set-up would acquire a context first. The empty pattern accepts whatever
    // the child prints.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AcquireAfterALoadThatFailed(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProviderTest, AcquireChecksItsArguments)
{
    // The provider's name has to match as a whole: one that stops before the version and one with
    // a space added are both refused.
    const WString prefix = u"Microsoft Enhanced Cryptographic Provider";
    const WString longer = WString(MS_ENHANCED_PROV_W) + u" ";
    struct Case {
        const char* what;
        LPCWSTR container;
        LPCWSTR provider;
        DWORD type;
        DWORD flags;
        DWORD code;
    };
    const Case cases[] = {
        {"named container", u"morva", nullptr, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
        {"other provider", nullptr, u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, 0,
         NTE_KEYSET_NOT_DEF},
        {"prefix of the name", nullptr, prefix.c_str(), PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
        {"name and more", nullptr, longer.c_str(), PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
        {"empty name", nullptr, u"", PROV_RSA_FULL, 0, NTE_KEYSET_NOT_DEF},
        {"other type", nullptr, nullptr, 24, 0, NTE_PROV_TYPE_NOT_DEF},
        {"unknown flag", nullptr, nullptr, PROV_RSA_FULL, 0x4, NTE_BAD_FLAGS},
        {"new key set and more", nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET | 0x4,
         NTE_BAD_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new zero for each case, so that the last check shows a refused acquire leaves the
        // caller's handle alone.
        HCRYPTPROV prov = 0;
        EXPECT_FALSE(CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags));
        EXPECT_EQ(GetLastError(), c.code) << std::hex << GetLastError();
        EXPECT_EQ(prov, 0u);
    }
    HCRYPTPROV prov = 0;
    // Without a name, the type alone selects the provider. Each acquire gives a context of its
    // own, so this one can be released while m_prov stays open.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    EXPECT_NE(prov, m_prov);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    // The default container is always there to open, so asking for it to be
    // made opens it, and makes no pair in it.
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    HCRYPTKEY pair = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    EXPECT_FALSE(std::filesystem::exists(m_home.KeyFile()));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(ProviderTest, KeyAndHashArgumentsAreChecked)
{
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptCreateHash(m_prov, 0x8004 /* SHA-1 */, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_FALSE(CryptCreateHash(m_prov, CALG_MD5, 0, 1, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    struct Case {
        ALG_ID alg;
        DWORD flags;
        DWORD code;  // 0: accepted
    };
    // The upper 16 bits give the key length: 0x0028 is 40 bits, 0x0100 is 256, and 0x0080 or 0
    // gives 128. Of the lower bits, just bit 0 is accepted. One hash serves all rows and the two
    // keys derived after them, so deriving must not use it up.
    const Case derive[] = {
        {CALG_RC4, 0, 0},
        {CALG_RC4, 0x00800000, 0},
        {CALG_RC4, 0x00800001, 0},
        {CALG_RC4, 0x00280000, NTE_BAD_FLAGS},  // 40 bits
        {CALG_RC4, 0x01000000, NTE_BAD_FLAGS},  // 256 bits
        {CALG_RC4, 0x00800002, NTE_BAD_FLAGS},
        {0x6610 /* AES-256 */, 0x00800000, NTE_BAD_ALGID},
        {CALG_MD5, 0, NTE_BAD_ALGID},
    };
    for (const Case& c : derive) {
        SCOPED_TRACE(std::to_string(c.alg) + " " + std::to_string(c.flags));
        key = 0;
        const BOOL ok = CryptDeriveKey(m_prov, c.alg, hash, c.flags, &key);
        EXPECT_EQ(ok, c.code == 0 ? TRUE : FALSE);
        if (ok) {
            EXPECT_TRUE(CryptDestroyKey(key));
        } else {
            EXPECT_EQ(GetLastError(), c.code) << std::hex << GetLastError();
        }
        // The same rules hold for a generated session key.
        key = 0;
        const BOOL gen = CryptGenKey(m_prov, c.alg, c.flags, &key);
        // Generating must agree with deriving row by row, in success as well as in the code of a
        // refusal.
        EXPECT_EQ(gen, ok);
        if (gen) {
            EXPECT_TRUE(CryptDestroyKey(key));
        } else {
            EXPECT_EQ(GetLastError(), c.code) << std::hex << GetLastError();
        }
    }

    // Derived keys export only when made exportable; the exchange pair and
    // other blob types are refused with their own codes.
    m_home.Install(SharedKeyPair(1024));
    HCRYPTKEY pair = 0, plain = 0, exportable = 0;
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800000, &plain));
    ASSERT_TRUE(CryptDeriveKey(m_prov, CALG_RC4, hash, 0x00800001, &exportable));
    // More than the 140 bytes a blob for this pair takes, so that the refusals below are not about
    // space.
    Bytes blob(400);
    DWORD len = static_cast<DWORD>(blob.size());
    EXPECT_FALSE(CryptExportKey(plain, pair, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    EXPECT_FALSE(CryptExportKey(exportable, exportable, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    EXPECT_FALSE(CryptExportKey(exportable, 0, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    EXPECT_FALSE(CryptExportKey(exportable, pair, PRIVATEKEYBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_FALSE(CryptExportKey(pair, pair, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    // The exportable key, the exchange pair and the right blob type together succeed, which shows
    // that each refusal above came from the one argument that differed.
    EXPECT_TRUE(CryptExportKey(exportable, pair, SIMPLEBLOB, 0, blob.data(), &len));

    // Encrypting: only with an RC4 key, without a hash, within the buffer.
    Bytes data = Pattern(10);
    DWORD n = 10;
    EXPECT_FALSE(CryptEncrypt(pair, 0, TRUE, 0, data.data(), &n, 10));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptDecrypt(pair, 0, TRUE, 0, data.data(), &n));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptEncrypt(plain, hash, TRUE, 0, data.data(), &n, 10));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    // Ten bytes of data in a buffer said to hold nine: the size is checked before anything is
    // encrypted, as the comparison after it shows.
    EXPECT_FALSE(CryptEncrypt(plain, 0, TRUE, 0, data.data(), &n, 9));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(data, Pattern(10)) << "a refused call changed the data";
    n = 0;
    EXPECT_TRUE(CryptEncrypt(plain, 0, TRUE, 0, nullptr, &n, 0));
    EXPECT_TRUE(CryptDecrypt(plain, 0, TRUE, 0, nullptr, &n));

    // AT_SIGNATURE is a valid kind of pair that the store does not have, while 7 is no kind at
    // all, hence the two codes.
    EXPECT_FALSE(CryptGetUserKey(m_prov, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    EXPECT_FALSE(CryptGetUserKey(m_prov, 7, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    for (HCRYPTKEY k : {pair, plain, exportable}) {
        EXPECT_TRUE(CryptDestroyKey(k));
    }
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// Stale, foreign and made-up handles fail with NTE_BAD_UID and never crash;
// keys and hashes outlive the context that made them.
TEST_F(ProviderTest, HandleMisuseIsRefused)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, 0x00800001, &key));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    Bytes data = Pattern(8);
    DWORD n = 8;
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, n));

    // Copies of the values, since hash is given a new handle further down while these must stay
    // stale.
    const HCRYPTHASH staleHash = hash;
    const HCRYPTKEY staleKey = key;
    ASSERT_TRUE(CryptDestroyHash(hash));
    ASSERT_TRUE(CryptDestroyKey(key));
    HCRYPTKEY out = 0;
    HCRYPTHASH outHash = 0;
    auto expectBadUid = [](BOOL ok, const char* what) {
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(GetLastError(), NTE_BAD_UID) << what << std::hex << " " << GetLastError();
    };
    // Each value is tried as each kind of handle: null, three that were valid until a moment ago,
    // and two made up. Some calls have other bad arguments too, such as 8 bytes as a blob or an
    // export key of 0, which have codes of their own elsewhere; NTE_BAD_UID here means that the
    // handle is checked first.
    for (std::uintptr_t h :
         {std::uintptr_t{0}, std::uintptr_t{prov}, std::uintptr_t{staleHash},
          std::uintptr_t{staleKey}, ~std::uintptr_t{0}, std::uintptr_t{0xdeadbeef}}) {
        SCOPED_TRACE(h);
        expectBadUid(CryptReleaseContext(h, 0), "release");
        expectBadUid(CryptCreateHash(h, CALG_MD5, 0, 0, &outHash), "create hash");
        expectBadUid(CryptGenKey(h, CALG_RC4, 0x00800001, &out), "gen key");
        expectBadUid(CryptGetUserKey(h, AT_KEYEXCHANGE, &out), "user key");
        expectBadUid(CryptImportKey(h, data.data(), 8, 0, 0, &out), "import");
        expectBadUid(CryptDeriveKey(h, CALG_RC4, staleHash, 0, &out), "derive");
        expectBadUid(CryptHashData(h, data.data(), 1, 0), "hash data");
        expectBadUid(CryptDestroyHash(h), "destroy hash");
        expectBadUid(CryptDestroyKey(h), "destroy key");
        n = 8;
        expectBadUid(CryptEncrypt(h, 0, TRUE, 0, data.data(), &n, 8), "encrypt");
        expectBadUid(CryptDecrypt(h, 0, TRUE, 0, data.data(), &n), "decrypt");
        DWORD len = 0;
        expectBadUid(CryptExportKey(h, 0, SIMPLEBLOB, 0, nullptr, &len), "export");
    }
    // A live handle of the wrong kind is no better than a stale one.
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    // A refused call must leave the object alone: the hash is still destroyed successfully at the
    // end, and TearDown still has to release m_prov.
    expectBadUid(CryptDestroyKey(hash), "hash as key");
    expectBadUid(CryptReleaseContext(hash, 0), "hash as context");
    expectBadUid(CryptCreateHash(hash, CALG_MD5, 0, 0, &outHash), "hash as context");
    expectBadUid(CryptDestroyHash(m_prov), "context as hash");
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// Each operation honours an armed fault: it fails with the chosen code and
// makes nothing; release calls still release their object.
TEST_F(ProviderTest, FaultHooksAreHonoured)
{
    m_home.Install(SharedKeyPair(1024));
    constexpr DWORD kCode = 0x12345;
    // Makes the next call of op fail with kCode. Most calls arm it within their own argument list:
    // in (armed(op), &hash) the comma operator runs armed and passes &hash, and arguments are
    // evaluated before the call begins. The fault is spent after one call, so the same call
    // repeated goes through.
    auto armed = [&](Op op) {
        morva::testing::FailNth(op, 1, kCode);
        return op;
    };
    auto expectFault = [&](BOOL ok, Op op) {
        EXPECT_FALSE(ok) << morva::testing::OpName(op);
        EXPECT_EQ(GetLastError(), kCode) << morva::testing::OpName(op);
    };
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0, pair = 0;
    armed(Op::CryptAcquireContextW);
    expectFault(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0),
                Op::CryptAcquireContextW);
    EXPECT_EQ(prov, 0u);
    expectFault(CryptCreateHash(m_prov, CALG_MD5, 0, 0, (armed(Op::CryptCreateHash), &hash)),
                Op::CryptCreateHash);
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &hash));
    expectFault(CryptHashData(hash, nullptr, 0, (armed(Op::CryptHashData), 0)), Op::CryptHashData);
    expectFault(CryptDeriveKey(m_prov, CALG_RC4, hash, 0, (armed(Op::CryptDeriveKey), &key)),
                Op::CryptDeriveKey);
    expectFault(CryptGenKey(m_prov, CALG_RC4, 0x00800001, (armed(Op::CryptGenKey), &key)),
                Op::CryptGenKey);
    expectFault(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, (armed(Op::CryptGetUserKey), &pair)),
                Op::CryptGetUserKey);
    // The derive, generate and get-user-key calls that failed must not have left a key object
    // behind.
    EXPECT_EQ(morva::testing::OpenCount().keys, 0u);
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &key));
    Bytes blob(140);
    DWORD len = 140;
    expectFault(
        CryptExportKey(key, pair, SIMPLEBLOB, 0, blob.data(), (armed(Op::CryptExportKey), &len)),
        Op::CryptExportKey);
    ASSERT_TRUE(CryptExportKey(key, pair, SIMPLEBLOB, 0, blob.data(), &len));
    HCRYPTKEY imported = 0;
    expectFault(
        CryptImportKey(m_prov, blob.data(), len, 0, 0, (armed(Op::CryptImportKey), &imported)),
        Op::CryptImportKey);
    EXPECT_EQ(imported, 0u);
    // A failed encryption call does not advance the stream.
    const Bytes plain = Pattern(32);
    Bytes data = plain;
    DWORD n = 32;
    expectFault(CryptEncrypt(key, 0, FALSE, 0, data.data(), (armed(Op::CryptEncrypt), &n), 32),
                Op::CryptEncrypt);
    expectFault(CryptDecrypt(key, 0, FALSE, 0, data.data(), (armed(Op::CryptDecrypt), &n)),
                Op::CryptDecrypt);
    EXPECT_EQ(data, plain);
    // A call that fails by an armed fault is counted as well; it is the one encryption in this
    // test so far.
    EXPECT_EQ(morva::testing::CallCount(Op::CryptEncrypt), 1u);

    // Two keys, one hash and one context are open here. The failing destroys leave one key and no
    // hash, and the context acquired in between is released despite its fault, so that count is
    // still one.
    const morva::testing::OpenObjects before = morva::testing::OpenCount();
    expectFault(CryptDestroyKey((armed(Op::CryptDestroyKey), key)), Op::CryptDestroyKey);
    expectFault(CryptDestroyHash((armed(Op::CryptDestroyHash), hash)), Op::CryptDestroyHash);
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
    expectFault(CryptReleaseContext(prov, (armed(Op::CryptReleaseContext), 0)),
                Op::CryptReleaseContext);
    const morva::testing::OpenObjects after = morva::testing::OpenCount();
    EXPECT_EQ(after.keys, before.keys - 1);
    EXPECT_EQ(after.hashes, before.hashes - 1);
    EXPECT_EQ(after.contexts, before.contexts);
    // The fault is spent, so this code is the provider's own: the handle went stale although the
    // destroy reported a failure. A caller must not retry a failed destroy.
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_TRUE(CryptDestroyKey(pair));
}

}  // namespace
