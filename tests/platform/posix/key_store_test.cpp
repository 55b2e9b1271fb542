// What the platform promises of the user's default key container: where it
// lives, what acquiring and reading it leave on disk, which files it takes
// (key pairs made by the openssl command line, of every usual size, in both
// PEM layouts, and pairs moved from another machine as MSBLOB), which it
// refuses without ever replacing them, and the pair it makes and keeps.
#include "platform/key_store_location.h"
#include "platform/key_store_refusal.h"
#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace morva::test;
namespace fs = std::filesystem;

constexpr DWORD kSessionFlags = 0x00800001;  // 128-bit RC4, exportable

std::string FirstLine(const path& file)
{
    const Bytes b = ReadAll(file);
    const std::string s(b.begin(), b.end());
    return s.substr(0, s.find('\n'));
}

Bytes Encrypt(HCRYPTKEY key, Bytes data)
{
    DWORD n = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, n)) << Hex(GetLastError());
    return data;
}

class KeyStoreTest : public ::testing::Test {
protected:
    // Against what was open before, so that a test that fails with a key
    // in hand does not fail the tests after it.
    void SetUp() override
    {
        morva::testing::ResetFaults();
        m_open = morva::testing::OpenCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(morva::testing::OpenCount(), m_open) << "a test left a key, hash or context open";
    }

    static HCRYPTPROV Acquire()
    {
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
            << Hex(GetLastError());
        return prov;
    }

    // What a new context sees of the store: the length of a blob exported
    // under its pair (12 + the modulus bytes, which tells which pair it is),
    // or the code of the call that stopped it.
    static std::string StoreSeen()
    {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
            return "acquire " + Hex(GetLastError());
        }
        std::string seen;
        HCRYPTKEY pair = 0, session = 0;
        DWORD len = 0;
        if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) {
            seen = "user key " + Hex(GetLastError());
        } else if (!CryptGenKey(prov, CALG_RC4, kSessionFlags, &session) ||
                   !CryptExportKey(session, pair, SIMPLEBLOB, 0, nullptr, &len)) {
            seen = "export " + Hex(GetLastError());
        } else {
            seen = "blob " + std::to_string(len);
        }
        for (HCRYPTKEY k : {session, pair}) {
            if (k != 0) {
                CryptDestroyKey(k);
            }
        }
        CryptReleaseContext(prov, 0);
        return seen;
    }

    // Checks that pair is the pair in pem, of bits bits, through the openssl
    // command line in both directions: a blob exported under pair has the
    // layout of platform-notes and unwraps to the session key with pem, and
    // a blob that openssl wraps with pem imports to the key it wraps.
    void ExpectPairIs(HCRYPTPROV prov, HCRYPTKEY pair, const path& pem, int bits)
    {
        const Bytes plain = Pattern(500, static_cast<unsigned>(bits));
        HCRYPTKEY session = 0;
        ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, kSessionFlags, &session));
        DWORD len = 0;
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, nullptr, &len))
            << Hex(GetLastError());
        EXPECT_EQ(len, 12u + static_cast<DWORD>(bits / 8));
        Bytes blob(len);
        ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &len))
            << Hex(GetLastError());
        ASSERT_EQ(len, blob.size());
        EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{0x01, 0x02, 0x00, 0x00}));
        EXPECT_EQ(Le32(blob, 4), CALG_RC4);
        EXPECT_EQ(Le32(blob, 8), CALG_RSA_KEYX);

        const Bytes unwrapped = OpensslUnwrap(pem, blob);
        ASSERT_EQ(unwrapped.size(), 16u);
        EXPECT_EQ(Encrypt(session, plain), OpensslRc4(HexBytes(unwrapped), plain));
        EXPECT_TRUE(CryptDestroyKey(session));

        const Bytes keyBytes = Pattern(16, static_cast<unsigned>(bits) + 1);
        const Bytes theirs = OpensslWrap(pem, keyBytes);
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(
            CryptImportKey(prov, theirs.data(), static_cast<DWORD>(theirs.size()), 0, 0, &imported))
            << Hex(GetLastError());
        EXPECT_EQ(Encrypt(imported, plain), OpensslRc4(HexBytes(keyBytes), plain));
        EXPECT_TRUE(CryptDestroyKey(imported));
    }

    // A header-valid blob for a 1024-bit pair; its payload does not matter
    // where the store fails first.
    static Bytes SomeBlob() { return Concat(SimpleBlobHeader(), Pattern(128, 3)); }

    morva::testing::OpenObjects m_open;
    TempDir m_dir;
    KeyStoreHome m_home{m_dir.Path()};  // gives HOME and XDG_DATA_HOME back at the end
};

// The store is ${XDG_DATA_HOME:-$HOME/.local/share}/morva; a relative
// XDG_DATA_HOME is ignored; without a home there is no store, and a store
// (or a folder on its way) that is a file is no store either, which the
// calls that need the pair find out: acquiring looks at no store. A row puts a
// 1024-bit pair where the store should be and a 2048-bit one where a wrong
// reading of the rules would look, so the blob length tells them apart.
TEST_F(KeyStoreTest, LocationFollowsTheDataFolderRules)
{
    // Values of HOME and XDG_DATA_HOME: null unsets; a leading "/" stands for
    // the row's own folder, which is also the working folder.
    struct Row {
        const char* what;
        const char* home;
        const char* xdg;
        const char* pair;   // folder that gets the 1024-bit pair
        const char* decoy;  // folder that gets the 2048-bit pair
        const char* file;   // a file put where a folder could be
        std::string expected;
    };
    const std::string found = "blob 140", noKey = "user key " + Hex(NTE_NO_KEY),
                      noStore = "user key " + Hex(NTE_BAD_KEYSET);
    const Row rows[] = {
        {"no XDG_DATA_HOME", "/home", nullptr, "home/.local/share/morva", nullptr, nullptr, found},
        {"empty XDG_DATA_HOME", "/home", "", "home/.local/share/morva", nullptr, nullptr, found},
        {"absolute XDG_DATA_HOME first", "/home", "/data", "data/morva", "home/.local/share/morva",
         nullptr, found},
        {"relative XDG_DATA_HOME ignored", "/home", "data", "home/.local/share/morva", "data/morva",
         nullptr, found},
        {"no HOME, absolute XDG_DATA_HOME", nullptr, "/data", "data/morva", nullptr, nullptr,
         found},
        {"no store folder yet", "/home", nullptr, nullptr, nullptr, nullptr, noKey},
        {"no HOME, no XDG_DATA_HOME", nullptr, nullptr, nullptr, nullptr, nullptr, noStore},
        {"no HOME, relative XDG_DATA_HOME", nullptr, "data", nullptr, "data/morva", nullptr,
         noStore},
        {"empty HOME, no XDG_DATA_HOME", "", nullptr, nullptr, nullptr, nullptr, noStore},
        {"store is a file", "/home", "/data", nullptr, nullptr, "data/morva", noStore},
        {"XDG_DATA_HOME is a file", "/home", "/data", nullptr, nullptr, "data", noStore},
        {"HOME/.local is a file", "/home", nullptr, nullptr, nullptr, "home/.local", noStore},
    };
    // A store as a user makes one: a private folder and key file.
    auto put = [](const path& store, int bits) {
        fs::create_directories(store);
        ASSERT_EQ(::chmod(store.c_str(), 0700), 0);
        fs::copy_file(SharedKeyPair(bits), store / "exchange-key.pem");
        ASSERT_EQ(::chmod((store / "exchange-key.pem").c_str(), 0600), 0);
    };
    const path cwd = fs::current_path();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const path r = m_dir / ("row" + std::to_string(n++));
        fs::create_directories(r);
        fs::current_path(r);
        auto env = [&](const char* name, const char* value) {
            if (value != nullptr && value[0] == '/') {
                SetEnv(name, (r / (value + 1)).c_str());
            } else {
                SetEnv(name, value);
            }
        };
        env("HOME", row.home);
        env("XDG_DATA_HOME", row.xdg);
        if (row.pair != nullptr) {
            put(r / row.pair, 1024);
        }
        if (row.decoy != nullptr) {
            put(r / row.decoy, 2048);
        }
        if (row.file != nullptr) {
            fs::create_directories((r / row.file).parent_path());
            WriteAll(r / row.file, "not a folder");
        }
        const Listing before = ListTree(r, true);
        EXPECT_EQ(StoreSeen(), row.expected);
        EXPECT_EQ(ListTree(r, true), before) << "looking at the store changed the disk";
        // The store that the layer names for a front end's words is the one
        // it reads, and none where it has none.
        if (row.pair != nullptr) {
            EXPECT_EQ(morva::platform::KeyStoreFolder(), (r / row.pair).string());
            EXPECT_EQ(morva::platform::KeyPairFile(), (r / row.pair / "exchange-key.pem").string());
        } else if (row.expected == noStore && row.file == nullptr) {
            EXPECT_EQ(morva::platform::KeyStoreFolder(), "");
            EXPECT_EQ(morva::platform::KeyPairFile(), "");
        }
        fs::current_path(cwd);
    }

    // A data folder that is a link to a folder is that folder (a home on
    // another drive); a store folder that is a link is refused, since anyone
    // who could write where it points could have put the pair there.
    SetEnv("XDG_DATA_HOME", (m_dir / "linked-data").c_str());
    put(m_dir / "elsewhere/morva", 1024);
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "linked-data");
    EXPECT_EQ(StoreSeen(), found);
    SetEnv("XDG_DATA_HOME", (m_dir / "linked").c_str());
    fs::create_directories(m_dir / "linked");
    fs::create_directory_symlink(m_dir / "elsewhere/morva", m_dir / "linked/morva");
    EXPECT_EQ(StoreSeen(), "user key " + Hex(NTE_BAD_KEYSET));
}

// Acquiring, asking for the pair and importing with an empty store leave the
// disk as it was: the store is made by the first pair, not by a look at it.
TEST_F(KeyStoreTest, EmptyStoreIsNoKeyAndLookingCreatesNothing)
{
    const Bytes blob = SomeBlob();
    for (bool storeFolder : {false, true}) {
        SCOPED_TRACE(storeFolder ? "empty store folder" : "no store folder");
        if (storeFolder) {
            ASSERT_TRUE(fs::create_directories(m_home.StoreDir()));
            ASSERT_EQ(::chmod(m_home.StoreDir().c_str(), 0700), 0);
        }
        const Listing before = ListTree(m_dir.Path(), true);
        const HCRYPTPROV prov = Acquire();
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY) << Hex(GetLastError());
        EXPECT_FALSE(
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY) << Hex(GetLastError());
        EXPECT_EQ(key, 0u);
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
        EXPECT_EQ(ListTree(m_dir.Path(), true), before);
    }
}

// A key file that is there but is no usable pair is an error of its own, never
// "no key" (which would make the caller create a pair), and neither reading it
// nor CryptGenKey replaces it: the user's key-blob files may depend on it.
TEST_F(KeyStoreTest, UnusableKeyFileIsAnErrorAndIsNeverReplaced)
{
    const path pem = SharedKeyPair(1024);
    const std::string pemText = [&] {
        const Bytes b = ReadAll(pem);
        return std::string(b.begin(), b.end());
    }();
    const path made = m_dir / "made";
    fs::create_directories(made);
    auto opensslFile = [&](const std::string& name, const std::string& args) {
        const path out = made / name;
        Openssl(args + " -out " + Quote(out.string()));
        return out;
    };
    const path pub = opensslFile("pub.pem", "pkey -pubout -in " + Quote(pem.string()));
    const path ec = opensslFile("ec.pem", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const path small =
        opensslFile("512.pem", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512");
    const path locked = opensslFile("locked.pem", "pkey -aes-128-cbc -passout pass:secret -in " +
                                                      Quote(pem.string()));
    ASSERT_EQ(FirstLine(ec), "-----BEGIN PRIVATE KEY-----");
    ASSERT_EQ(FirstLine(locked), "-----BEGIN ENCRYPTED PRIVATE KEY-----");

    struct Row {
        const char* what;
        std::function<void(const path& keyFile)> arrange;
    };
    auto copy = [](const path& from) {
        return [from](const path& to) { fs::copy_file(from, to); };
    };
    auto text = [](const std::string& t) { return [t](const path& to) { WriteAll(to, t); }; };
    const std::vector<Row> rows = {
        {"garbage", [](const path& to) { WriteAll(to, Pattern(2000, 11)); }},
        {"empty file", text("")},
        {"PEM cut in half", text(pemText.substr(0, pemText.size() / 2))},
        {"public key only", copy(pub)},
        {"EC private key", copy(ec)},
        {"RSA key of 512 bits", copy(small)},
        {"encrypted private key", copy(locked)},
        {"a folder in its place",
         [](const path& to) {
             fs::create_directory(to);
             WriteAll(to / "inside", "x");
         }},
        // Reading one must not wait for a writer.
        {"a named pipe in its place",
         [](const path& to) { ASSERT_EQ(::mkfifo(to.c_str(), 0600), 0); }},
        // Say, a pair on a drive that is not mounted just now.
        {"a link to a missing file",
         [&](const path& to) { fs::create_symlink(m_dir / "unmounted/exchange-key.pem", to); }},
    };
    const Bytes blob = SomeBlob();
    // Should a read block all the same, the alarm ends the program instead of
    // leaving the suite hanging.
    ::alarm(300);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(m_home.StoreDir());
        fs::create_directories(m_home.StoreDir());
        ASSERT_EQ(::chmod(m_home.StoreDir().c_str(), 0700), 0);
        row.arrange(m_home.KeyFile());
        // Private, so that what is refused is what is in the file. (A link
        // stays as it is: chmod would reach for what it names.)
        // A folder keeps its x bit, so that an ordinary user can remove it again.
        if (!fs::is_symlink(m_home.KeyFile())) {
            const bool folder = fs::is_directory(m_home.KeyFile());
            ASSERT_EQ(::chmod(m_home.KeyFile().c_str(), folder ? 0700 : 0600), 0);
        }
        const Listing before = ListTree(m_home.StoreDir(), true);

        const HCRYPTPROV prov = Acquire();
        HCRYPTKEY key = 0;
        SetLastError(0);
        EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
        const DWORD readErr = GetLastError();
        EXPECT_NE(readErr, NTE_NO_KEY);
        EXPECT_NE(readErr, 0u);
        SetLastError(0);
        EXPECT_FALSE(
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
        EXPECT_NE(GetLastError(), NTE_NO_KEY);
        EXPECT_NE(GetLastError(), 0u);
        SetLastError(0);
        EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
        EXPECT_NE(GetLastError(), NTE_NO_KEY);
        EXPECT_NE(GetLastError(), 0u);
        EXPECT_EQ(key, 0u);
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
        EXPECT_EQ(ListTree(m_home.StoreDir(), true), before)
            << "the key file was touched, or something was left beside it";
    }
    ::alarm(0);
}

// Only a store that nobody else can have put there or changed is used: a
// folder and key file of the user's own, not links, that no other user may
// write, and a key file no other user may read. Any other is refused as a
// bad key set by every call that reads or makes the pair, is left as it was,
// and the refusal names what to fix; where it gives a command, that command
// makes the store usable.
TEST_F(KeyStoreTest, StoreOthersCouldHaveChangedIsRefusedAndSaysWhatToFix)
{
    const path store = m_home.StoreDir(), key = m_home.KeyFile();
    const path elsewhere = m_dir / "elsewhere";
    constexpr uid_t kNobody = 65534;
    struct Row {
        const char* what;
        std::function<void()> arrange;  // on a private store that holds a 1024-bit pair
        path named;                     // what the refusal names; empty: the store is used
        bool givesAway = false;         // needs root, to give a file to another user
    };
    auto mode = [](const path& p, mode_t m) {
        return [p, m] { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
    };
    const std::vector<Row> rows = {
        {"key file readable by others", mode(key, 0644), key},
        {"key file readable by its group", mode(key, 0640), key},
        {"key file writable by its group", mode(key, 0620), key},
        {"store folder open to others", mode(store, 0755), store},
        {"store folder searchable by its group", mode(store, 0710), store},
        {"store folder a link to a private folder",
         [&] {
             fs::rename(store, elsewhere / "morva");
             fs::create_directory_symlink(elsewhere / "morva", store);
         },
         store},
        {"key file a link to a private pair",
         [&] {
             fs::rename(key, elsewhere / "pair.pem");
             fs::create_symlink(elsewhere / "pair.pem", key);
         },
         key},
        {"key file of another user", [&] { ASSERT_EQ(::lchown(key.c_str(), kNobody, -1), 0); }, key,
         true},
        {"store folder of another user",
         [&] { ASSERT_EQ(::lchown(store.c_str(), kNobody, -1), 0); }, store, true},
        {"key file only the user may read", mode(key, 0400), {}},
        {"store folder the user may not write", mode(store, 0500), {}},
    };
    const Bytes blob = SomeBlob();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.givesAway && ::geteuid() != 0) {
            continue;  // only root can give a file away
        }
        fs::remove_all(store);
        fs::remove_all(elsewhere);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        m_home.Install(SharedKeyPair(1024));
        row.arrange();
        if (row.named.empty()) {
            EXPECT_EQ(StoreSeen(), "blob 140");
            continue;
        }
        const Listing before = ListTree(m_dir.Path(), true);

        const HCRYPTPROV prov = Acquire();
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET) << Hex(GetLastError());
        const std::string refusal = morva::platform::KeyStoreRefusal();
        EXPECT_FALSE(
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET) << Hex(GetLastError());
        EXPECT_EQ(morva::platform::KeyStoreRefusal(), refusal);
        EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET) << Hex(GetLastError());
        EXPECT_EQ(morva::platform::KeyStoreRefusal(), refusal);
        EXPECT_EQ(key, 0u);
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
        EXPECT_EQ(ListTree(m_dir.Path(), true), before) << "the refused store was changed";

        EXPECT_EQ(refusal.rfind(Quote(row.named.string()) + " ", 0), 0u) << refusal;
        const std::size_t run = refusal.find("; run ");
        if (run != std::string::npos) {
            ASSERT_EQ(Shell(refusal.substr(run + 6)), 0) << refusal;
            EXPECT_EQ(StoreSeen(), "blob 140") << "after " << refusal.substr(run + 6);
        }
    }
    // A refusal is of the call that made it: a store in order says nothing.
    m_home.Install(SharedKeyPair(1024));
    EXPECT_EQ(StoreSeen(), "blob 140");
    EXPECT_EQ(morva::platform::KeyStoreRefusal(), "");
}

// Permission bits hold only for an ordinary user: a key file that user may not
// read is refused for what it is (and kept), and a store folder that cannot be
// searched is no usable store (which acquiring does not look at).
TEST_F(KeyStoreTest, KeyFileTheUserMayNotReadAndStoreTheUserMayNotSearch)
{
    m_home.Install(SharedKeyPair(1024));
    ASSERT_EQ(::chmod(m_home.KeyFile().c_str(), 0000), 0);
    const Listing before = ListTree(m_dir.Path(), true);
    std::string why;
    const auto codes = AsOrdinaryUser(
        m_dir.Path(),
        [&] {
            std::vector<DWORD> out;
            HCRYPTPROV prov = 0;
            HCRYPTKEY key = 0;
            out.push_back(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)
                              ? 0
                              : GetLastError());
            out.push_back(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) ? 0 : GetLastError());
            out.push_back(
                CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key) ? 0 : GetLastError());
            CryptReleaseContext(prov, 0);
            ::chmod(m_home.KeyFile().c_str(), 0600);
            ::chmod(m_home.StoreDir().c_str(), 0600);
            out.push_back(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)
                              ? 0
                              : GetLastError());
            out.push_back(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) ? 0 : GetLastError());
            CryptReleaseContext(prov, 0);
            ::chmod(m_home.StoreDir().c_str(), 0700);
            ::chmod(m_home.KeyFile().c_str(), 0000);
            return out;
        },
        why);
    if (!codes) {
        GTEST_SKIP() << why << ", who permission bits apply to";
    }
    ASSERT_EQ(codes->size(), 5u) << why;
    EXPECT_EQ((*codes)[0], 0u) << "acquire";
    EXPECT_EQ((*codes)[1], ERROR_ACCESS_DENIED) << "read the pair: " << Hex((*codes)[1]);
    EXPECT_NE((*codes)[2], 0u) << "make a pair";
    EXPECT_NE((*codes)[2], NTE_NO_KEY) << "make a pair";
    EXPECT_EQ((*codes)[3], 0u) << "acquire beside an unsearchable store: " << Hex((*codes)[3]);
    EXPECT_EQ((*codes)[4], NTE_BAD_KEYSET)
        << "the pair of an unsearchable store: " << Hex((*codes)[4]);
    // Owners aside (given away for the run), nothing changed.
    EXPECT_EQ(ListTree(m_dir.Path(), true), before);
}

// Every call that opens the store takes away the named temporary files that
// killed runs left where the file system has no unnamed ones (each may hold
// a whole private key), also once a pair is there and no run makes one
// again; a file that a live run holds stays.
TEST_F(KeyStoreTest, LeftoversOfKilledRunsGoWheneverTheStoreIsOpened)
{
    m_home.Install(SharedKeyPair(1024));
    const Bytes key = ReadAll(SharedKeyPair(1024));
    const Bytes blob = SomeBlob();
    struct Row {
        const char* what;
        std::function<void(HCRYPTPROV)> call;
    };
    const std::vector<Row> rows = {
        {"CryptGetUserKey",
         [](HCRYPTPROV prov) {
             HCRYPTKEY pair = 0;
             ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) << Hex(GetLastError());
             EXPECT_TRUE(CryptDestroyKey(pair));
         }},
        {"CryptImportKey",
         [&](HCRYPTPROV prov) {
             HCRYPTKEY session = 0;
             EXPECT_FALSE(CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                                         &session));
             EXPECT_EQ(GetLastError(), NTE_BAD_DATA) << Hex(GetLastError());
         }},
        {"CryptGenKey of the pair there is",
         [](HCRYPTPROV prov) {
             HCRYPTKEY pair = 0;
             ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &pair))
                 << Hex(GetLastError());
             EXPECT_TRUE(CryptDestroyKey(pair));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* name : {".exchange-key.Ab12Cd", ".exchange-key.Held42"}) {
            WriteAll(m_home.StoreDir() / name, key);
            ASSERT_EQ(::chmod((m_home.StoreDir() / name).c_str(), 0600), 0);
        }
        // A run in the middle of making its pair holds its file so.
        const int held = m_home.HoldAsInTheMaking(".exchange-key.Held42");
        ASSERT_GE(held, 0);

        const HCRYPTPROV prov = Acquire();
        row.call(prov);
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
        ::close(held);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_home.StoreDir())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".exchange-key.Held42", "exchange-key.pem"}));
        fs::remove(m_home.StoreDir() / ".exchange-key.Held42");
    }
}

// Pairs that the openssl command line made: PKCS #8 and PKCS #1 PEM, each
// usual size; blobs go both ways between the layer and openssl.
TEST_F(KeyStoreTest, OpensslMadePairsOfEverySizeInBothLayoutsWork)
{
    for (int bits : {1024, 2048, 3072, 4096}) {
        const path pkcs8 = SharedKeyPair(bits);
        const path pkcs1 = m_dir / ("pkcs1-" + std::to_string(bits) + ".pem");
        Openssl("rsa -traditional -in " + Quote(pkcs8.string()) + " -out " + Quote(pkcs1.string()));
        ASSERT_EQ(FirstLine(pkcs8), "-----BEGIN PRIVATE KEY-----");
        ASSERT_EQ(FirstLine(pkcs1), "-----BEGIN RSA PRIVATE KEY-----");
        for (const path& pem : {pkcs8, pkcs1}) {
            SCOPED_TRACE(pem.filename().string() + " " + std::to_string(bits));
            fs::remove(m_home.KeyFile());
            m_home.Install(pem);
            const HCRYPTPROV prov = Acquire();
            HCRYPTKEY pair = 0;
            ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) << Hex(GetLastError());
            ExpectPairIs(prov, pair, pem, bits);
            EXPECT_TRUE(CryptDestroyKey(pair));
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }
}

// The first pair: 3072 bits, e = 65537, PKCS #8 PEM, in a folder only the user
// may enter and a file only the user may read, whatever the umask says, and
// nothing else left in the store.
TEST_F(KeyStoreTest, FirstPairIsA3072BitPkcs8FileKeptPrivateWhateverTheUmask)
{
    for (mode_t mask : {mode_t{0022}, mode_t{0000}, mode_t{0277}}) {
        const std::string name = "umask " + std::to_string(mask >> 6) +
                                 std::to_string(mask >> 3 & 7) + std::to_string(mask & 7);
        SCOPED_TRACE(name);
        const path r = m_dir / name;
        fs::create_directories(r);
        SetEnv("XDG_DATA_HOME", (r / "data").c_str());
        const path store = r / "data/morva";
        const path keyFile = store / "exchange-key.pem";

        const HCRYPTPROV prov = Acquire();
        HCRYPTKEY pair = 0;
        EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
        EXPECT_EQ(GetLastError(), NTE_NO_KEY);
        const mode_t old = ::umask(mask);
        const BOOL made = CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &pair);
        const DWORD err = GetLastError();
        ::umask(old);
        ASSERT_TRUE(made) << Hex(err);

        EXPECT_EQ(ModeBits(r / "data"), 0700u) << "the data folder was made by the layer";
        EXPECT_EQ(ModeBits(store), 0700u);
        EXPECT_EQ(ModeBits(keyFile), 0600u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(store)) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"exchange-key.pem"});
        EXPECT_EQ(FirstLine(keyFile), "-----BEGIN PRIVATE KEY-----");
        const std::string textOut = OpensslKeyText(keyFile);
        EXPECT_NE(textOut.find("Private-Key: (3072 bit"), std::string::npos)
            << textOut.substr(0, 200);
        EXPECT_NE(textOut.find("publicExponent: 65537 (0x10001)"), std::string::npos);
        std::string check;
        ASSERT_EQ(
            Shell("openssl rsa -in " + Quote(keyFile.string()) + " -check -noout 2>&1", &check), 0);
        EXPECT_EQ(check, "RSA key ok\n");

        // The handle CryptGenKey gave is the pair in the file, and a later
        // look at the store finds that pair.
        ExpectPairIs(prov, pair, keyFile, 3072);
        EXPECT_TRUE(CryptDestroyKey(pair));
        ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
        ExpectPairIs(prov, pair, keyFile, 3072);
        EXPECT_TRUE(CryptDestroyKey(pair));
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
    }
}

// When a pair is there by the time CryptGenKey stores its own (another
// process won the race, or the caller asks again), the call uses the stored
// pair and keeps its file. The stored pair here is of 1024 bits, so a blob
// of 140 bytes shows that it, and not a new pair, wraps the keys.
TEST_F(KeyStoreTest, GenKeyWhenAPairIsStoredUsesThatPairAndKeepsItsFile)
{
    const HCRYPTPROV prov = Acquire();
    HCRYPTKEY pair = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    // Another process stores a pair between the look and the making.
    ASSERT_EQ(::mkdir(m_home.StoreDir().parent_path().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(m_home.StoreDir().c_str(), 0700), 0);
    OpensslNewPair(m_home.KeyFile(), 1024);
    const path theirs = m_dir / "theirs.pem";
    fs::copy_file(m_home.KeyFile(), theirs);
    const Listing before = ListTree(m_home.StoreDir(), true);

    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("CryptGenKey call " + std::to_string(call));
        ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &pair))
            << Hex(GetLastError());
        ExpectPairIs(prov, pair, theirs, 1024);
        EXPECT_TRUE(CryptDestroyKey(pair));
        EXPECT_EQ(ListTree(m_home.StoreDir(), true), before);
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// A pair moves between machines as a PRIVATEKEYBLOB (openssl's MSBLOB):
// the pair this machine made goes out with one openssl command and into
// another machine's store with the other, and there it unwraps the session
// keys of this machine's blobs, and wraps keys that this machine's pair
// unwraps.
TEST_F(KeyStoreTest, PairMovedAsMsblobServesBothMachines)
{
    const path a = m_dir / "a", b = m_dir / "b";
    fs::create_directories(a);
    SetEnv("XDG_DATA_HOME", (a / "data").c_str());
    HCRYPTPROV prov = Acquire();
    HCRYPTKEY pair = 0, session = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &pair)) << Hex(GetLastError());
    ASSERT_TRUE(CryptGenKey(prov, CALG_RC4, kSessionFlags, &session));
    Bytes blob(12 + 384);
    DWORD len = static_cast<DWORD>(blob.size());
    ASSERT_TRUE(CryptExportKey(session, pair, SIMPLEBLOB, 0, blob.data(), &len))
        << Hex(GetLastError());
    ASSERT_EQ(len, blob.size());
    const Bytes plain = Pattern(3000, 5);
    const Bytes cipher = Encrypt(session, plain);
    EXPECT_TRUE(CryptDestroyKey(session));
    EXPECT_TRUE(CryptDestroyKey(pair));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    const path aKey = a / "data/morva/exchange-key.pem";
    const path pairBlob = m_dir / "pair.blob";
    Openssl("rsa -in " + Quote(aKey.string()) + " -outform MSBLOB -out " +
            Quote(pairBlob.string()));
    const Bytes msblob = ReadAll(pairBlob);
    ASSERT_GE(msblob.size(), 20u);
    EXPECT_EQ(msblob[0], PRIVATEKEYBLOB);
    EXPECT_EQ(msblob[1], 0x02);
    EXPECT_EQ(Le32(msblob, 4), CALG_RSA_KEYX);
    EXPECT_EQ(std::string(msblob.begin() + 8, msblob.begin() + 12), "RSA2");
    EXPECT_EQ(Le32(msblob, 12), 3072u);

    // The other machine's store, made as the README says.
    const path bStore = b / "data/morva";
    ASSERT_EQ(Shell("mkdir -m 700 -p " + Quote(bStore.string())), 0);
    Openssl("rsa -inform MSBLOB -in " + Quote(pairBlob.string()) + " -out " +
            Quote((bStore / "exchange-key.pem").string()));
    ASSERT_EQ(Shell("chmod 600 " + Quote((bStore / "exchange-key.pem").string())), 0);
    SetEnv("XDG_DATA_HOME", (b / "data").c_str());
    prov = Acquire();
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), len, 0, 0, &imported)) << Hex(GetLastError());
    Bytes back = cipher;
    DWORD n = static_cast<DWORD>(back.size());
    ASSERT_TRUE(CryptDecrypt(imported, 0, TRUE, 0, back.data(), &n));
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(CryptDestroyKey(imported));
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) << Hex(GetLastError());
    ExpectPairIs(prov, pair, aKey, 3072);
    EXPECT_TRUE(CryptDestroyKey(pair));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

}  // namespace
