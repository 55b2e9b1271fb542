// What the POSIX layer's provider adds to the platform's promises, which
// the portable suite checks on both platforms: exported blobs that the openssl
// command line unwraps as the suite runs, stale and made-up handles refused
// where the platform leaves them undefined, a default container that is a
// key store and is made by nothing, a provider that failed to load and is
// loaded by the next acquire, and the test hooks.
#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/platform/posix/provider_fixture.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace morva::test;
using morva::testing::Op;

class ProviderTest : public ProviderFixture {
protected:
    static Bytes Encrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE)
    {
        DWORD n = static_cast<DWORD>(data.size());
        EXPECT_TRUE(CryptEncrypt(key, 0, final, 0, data.data(), &n, n))
            << std::hex << GetLastError();
        return data;
    }
};

// The blob's padding and byte order, checked by the openssl command line:
// it unwraps the session key, under which openssl's RC4 is the key's stream.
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
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, nullptr, &len));
        Bytes blob(len);
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &len));

        const Bytes keyBytes = OpensslUnwrap(pem, blob);
        ASSERT_EQ(keyBytes.size(), 16u);
        const Bytes plain = Pattern(777, 9);
        EXPECT_EQ(Encrypt(session, plain), OpensslRc4(HexBytes(keyBytes), plain));
        EXPECT_TRUE(CryptDestroyKey(session));
        EXPECT_TRUE(CryptDestroyKey(pair));
    }
}

// The layer's default container is always there; asking for it to be made
// opens it and puts nothing on disk.
TEST_F(ProviderTest, AskingForTheDefaultContainerToBeMadeWritesNothing)
{
    const Listing before = ListTree(m_dir.Path(), true);
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    HCRYPTKEY pair = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(ListTree(m_dir.Path(), true), before);
    EXPECT_FALSE(std::filesystem::exists(m_home.KeyFile()));
}

// Keys of the wrong kind, refused with a code where the platform's provider
// may crash (Wine's does): a session key as the exchange key of an export,
// decrypting with the exchange pair.
TEST_F(ProviderTest, KeysOfTheWrongKindAreRefused)
{
    m_home.Install(SharedKeyPair(1024));
    HCRYPTKEY pair = 0, session = 0;
    ASSERT_TRUE(CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &pair));
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_RC4, 0x00800001, &session));
    Bytes blob(400);
    DWORD len = static_cast<DWORD>(blob.size());
    EXPECT_FALSE(CryptExportKey(session, session, SIMPLEBLOB, 0, blob.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    Bytes data = Pattern(10);
    DWORD n = 10;
    EXPECT_FALSE(CryptDecrypt(pair, 0, TRUE, 0, data.data(), &n));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_EQ(data, Pattern(10)) << "a refused call changed the data";
    EXPECT_TRUE(CryptDestroyKey(session));
    EXPECT_TRUE(CryptDestroyKey(pair));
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
    EXPECT_EQ(morva::testing::CallCount(Op::CryptEncrypt), 1u);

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
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_TRUE(CryptDestroyKey(pair));
}

// Acquires once with every file descriptor taken, then again with them given
// back, and ends the process with 0 when the second acquire gives a provider
// that works, or with the number of the step that went wrong.
[[noreturn]] void AcquireAfterALoadThatFailed()
{
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit few = old;
    few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64);
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        held.push_back(fd);
    }
    HCRYPTPROV prov = 0;
    const BOOL starved = CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0);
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
    const bool works = CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) &&
                       CryptHashData(hash, password, sizeof password, 0) &&
                       CryptDeriveKey(prov, CALG_RC4, hash, 0x00800000, &key) &&
                       CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, n) &&
                       HexBytes(data) == "cd649e21b298bd5c0a3c66";
    std::_Exit(works ? 0 : 4);
}

// The provider's library is loaded by the first acquire that can load it: one
// that fails for want of file descriptors (the legacy provider's module
// cannot be opened) leaves the next acquire free to try again, so that a
// process that lives on, as the dialog does, gets its provider back. In a
// process of its own, which has loaded nothing yet.
TEST(ProviderLoadDeathTest, AnAcquireAfterAFailedLoadLoadsTheProvider)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AcquireAfterALoadThatFailed(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
