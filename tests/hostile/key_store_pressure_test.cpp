// The key store under pressure: many first runs at once on an empty store, a
// store the user may not write, the modes that keep the pair private
// whatever the user's umask, and stores that another user could have put
// there or changed.
#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace morva::test;
using namespace morva::hostile;

namespace {

class KeyStorePressureTest : public CliSuite {};

std::vector<std::string> Entries(const path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

TEST_F(KeyStorePressureTest, EightFirstRunsAtOnceEndWithOnePairAndEightDecryptableFiles)
{
    constexpr int kRuns = 8;
    const Bytes plain = Pattern(30000, 21);
    WriteAll(m_dir / "plain", plain);
    ASSERT_FALSE(std::filesystem::exists(m_home.StoreDir()));
    // All started together, with a umask that would let anyone read what is
    // created with the default modes.
    std::string script = "umask 000\n";
    for (int i = 0; i < kRuns; ++i) {
        script += m_cli.Line("run" + std::to_string(i), "encrypt " + Quote(S("plain")) + " " +
                                                            Quote(S("c" + std::to_string(i)))) +
                  " &\n";
    }
    script += "wait\n";
    ASSERT_EQ(Shell("sh -c " + Quote(script)), 0);

    EXPECT_EQ(Entries(m_home.StoreDir()), std::vector<std::string>{"exchange-key.pem"})
        << "a second pair or a temporary file was left in the store";
    EXPECT_EQ(ModeBits(m_home.StoreDir()), 0700u);
    EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);
    EXPECT_TRUE(OpensslReadsKey(m_home.KeyFile()));

    int created = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string name = "c" + std::to_string(i);
        SCOPED_TRACE(name);
        const Result r = m_cli.Read("run" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // A run that made the pair says nothing of retrieving it; the others
        // found it, or took the one another run stored first.
        if (r.out == EncryptLog(Mode::KeyBlob, S("plain"), S(name),
                                {.pairRetrieved = false, .blobLength = 396})) {
            ++created;
        } else {
            EXPECT_EQ(r.out, EncryptLog(Mode::KeyBlob, S("plain"), S(name),
                                        {.pairRetrieved = true, .blobLength = 396}));
        }
        const Bytes file = ReadAll(m_dir / name);
        ASSERT_EQ(file.size(), 4 + 396 + plain.size());
        const Result d = m_cli.Run("decrypt " + Quote(S(name)) + " " + Quote(S(name + ".back")));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(ReadAll(m_dir / (name + ".back")), plain);
    }
    EXPECT_GE(created, 1);
}

TEST_F(KeyStorePressureTest, StoreTheUserMayNotWriteFailsTheFirstRunAndChangesNothing)
{
    const auto prefix = UnprivilegedPrefix();
    if (!prefix) {
        GTEST_SKIP() << "running as root, and setpriv cannot run morva-cli as user nobody here";
    }
    const path u = m_dir / "u";
    const path data = u / "data";
    const path store = data / "morva";
    for (const path& p : {u, u / "home", data, store}) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    }
    WriteAll(u / "plain", Pattern(2000, 22));
    for (const path& p : {u, u / "home", data, store, u / "plain"}) {
        ASSERT_EQ(::chown(p.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
    }
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);

    RunOptions user;
    user.prefix = "env HOME=" + Quote((u / "home").string()) +
                  " XDG_DATA_HOME=" + Quote(data.string()) + " " + *prefix;
    struct Row {
        const char* what;
        path locked;  // made read-only for the run
        unsigned mode;
    };
    const std::vector<Row> rows = {
        {"the store folder is read-only", store, 0500},
        {"no store folder yet, and its parent is read-only", data, 0500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.locked == data) {
            ASSERT_EQ(::rmdir(store.c_str()), 0);
        }
        ASSERT_EQ(::chmod(row.locked.c_str(), row.mode), 0);
        const std::string src = (u / "plain").string();
        const std::string dst = (u / "out").string();
        const Result r = m_cli.Run("encrypt " + Quote(src) + " " + Quote(dst), user);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, FirstLines(EncryptLog(Mode::KeyBlob, src, dst), 4));
        EXPECT_EQ(r.err, Report("Could not create a user public key.\n", ERROR_ACCESS_DENIED));
        EXPECT_EQ(ModeBits(row.locked), row.mode);
        EXPECT_TRUE(Entries(row.locked).empty()) << "the run left something in " << row.locked;
        EXPECT_TRUE(ReadAll(u / "out").empty());
        ASSERT_EQ(::chmod(row.locked.c_str(), 0700), 0);
    }
}

// A store that another user could have put in the user's way, or changed, is
// never used: neither a planted pair (which would let that user read what
// the victim encrypts) nor a link to another user's folder (where the
// victim's new pair would land), nor the user's own pair while others may
// read it. Key-blob runs fail at the pair, both ways, and leave every store
// as it was; password runs go on.
TEST_F(KeyStorePressureTest, AStoreAnotherUserCouldHaveChangedIsNeverUsed)
{
    const auto nobody = UnprivilegedPrefix();
    const bool root = ::geteuid() == 0;
    // A key-blob file of the other user's pair, which a refused store must
    // not unwrap.
    m_home.Install(SharedKeyPair(1024));
    WriteAll(m_dir / "plain", Pattern(2000, 24));
    ASSERT_EQ(m_cli.Run("encrypt " + Quote(S("plain")) + " " + Quote(S("kb"))).status, 0);
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);

    struct Row {
        const char* what;
        // Arranges the victim's data folder (there already, 0700) and gives
        // back what in it is the other user's; the rest is the victim's.
        // theirs is a folder of the other user's that anyone may write.
        std::function<std::vector<path>(const path& data, const path& theirs)> arrange;
        bool victimIsNobody;  // false: root runs it, and nobody is the other user
    };
    auto store = [](const path& data, mode_t mode) {
        EXPECT_EQ(::mkdir((data / "morva").c_str(), 0700), 0);
        EXPECT_EQ(::chmod((data / "morva").c_str(), mode), 0);
        return data / "morva";
    };
    auto pair = [](const path& file, mode_t mode) {
        std::filesystem::copy_file(SharedKeyPair(1024), file);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    };
    const std::vector<Row> rows = {
        {"the other user's pair planted in a shared data folder",
         [&](const path& data, const path&) {
             EXPECT_EQ(::chmod(data.c_str(), 01777), 0);
             const path morva = store(data, 0755);
             return std::vector<path>{data, morva, pair(morva / "exchange-key.pem", 0644)};
         },
         true},
        {"a key file of another user",
         [&](const path& data, const path&) {
             return std::vector<path>{pair(store(data, 0700) / "exchange-key.pem", 0600)};
         },
         false},
        {"the user's own pair readable by others",
         [&](const path& data, const path&) {
             pair(store(data, 0700) / "exchange-key.pem", 0644);
             return std::vector<path>{};
         },
         true},
        {"the user's own store folder open to others",
         [&](const path& data, const path&) {
             pair(store(data, 0755) / "exchange-key.pem", 0600);
             return std::vector<path>{};
         },
         true},
        {"a link for the store folder, to the other user's open folder",
         [&](const path& data, const path& theirs) {
             std::filesystem::create_directory_symlink(theirs, data / "morva");
             return std::vector<path>{};
         },
         true},
        {"a link for the key file, to the other user's pair",
         [&](const path& data, const path& theirs) {
             std::filesystem::create_symlink(pair(theirs / "pair.pem", 0644),
                                             store(data, 0700) / "exchange-key.pem");
             return std::vector<path>{};
         },
         true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The other user must be someone else than the one who runs: as root,
        // nobody runs (or root, when nobody owns what is planted); otherwise
        // the rows cannot be arranged.
        if (!root || (row.victimIsNobody && !nobody)) {
            continue;
        }
        const path u = m_dir / ("u" + std::to_string(n)),
                   theirs = m_dir / ("t" + std::to_string(n));
        ++n;
        const path data = u / "data";
        for (const path& p : {u, u / "home", data}) {
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        }
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
        std::filesystem::copy_file(m_dir / "plain", u / "plain");
        std::filesystem::copy_file(m_dir / "kb", u / "kb");
        const std::vector<path> others = row.arrange(data, theirs);
        const uid_t victim = row.victimIsNobody ? UnprivilegedUid() : 0;
        const uid_t other = row.victimIsNobody ? 0 : UnprivilegedUid();
        auto give = [&](const path& p) {
            const bool theirsToo = std::find(others.begin(), others.end(), p) != others.end();
            ASSERT_EQ(::lchown(p.c_str(), theirsToo ? other : victim, theirsToo ? other : victim),
                      0);
        };
        give(u);
        for (const auto& e : std::filesystem::recursive_directory_iterator(u)) {
            give(e.path());
        }
        ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
        for (const auto& e : std::filesystem::directory_iterator(theirs)) {
            ASSERT_EQ(::chown(e.path().c_str(), other, other), 0);
        }
        const auto before = ListTree(u, true);
        const auto theirsBefore = ListTree(theirs, true);

        RunOptions o;
        o.prefix = "env HOME=" + Quote((u / "home").string()) +
                   " XDG_DATA_HOME=" + Quote(data.string()) + " " +
                   (row.victimIsNobody ? *nobody : std::string());
        const std::string plain = (u / "plain").string(), out = (u / "out").string(),
                          kb = (u / "kb").string(), back = (u / "back").string();
        const Result e = m_cli.Run("encrypt " + Quote(plain) + " " + Quote(out), o);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out, FirstLines(EncryptLog(Mode::KeyBlob, plain, out), 4));
        EXPECT_EQ(e.err,
                  Report("User public key is not available and may not exist.\n", NTE_BAD_KEYSET));
        EXPECT_TRUE(ReadAll(u / "out").empty());
        const Result d = m_cli.Run("decrypt " + Quote(kb) + " " + Quote(back), o);
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.out, DecryptLog(kb, back));
        EXPECT_EQ(d.err, Report("Error during CryptImportKey!/n", NTE_BAD_KEYSET));
        EXPECT_TRUE(ReadAll(u / "back").empty());

        auto after = ListTree(u, true);
        EXPECT_EQ(after.erase("out"), 1u);
        EXPECT_EQ(after.erase("back"), 1u);
        EXPECT_EQ(after, before) << "a store was changed";
        EXPECT_EQ(ListTree(theirs, true), theirsBefore) << "something landed in the other's folder";

        o.input = "password\n";
        const Result p =
            m_cli.Run("encrypt --password-file - " + Quote(plain) + " " + Quote(out), o);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(ReadAll(u / "out"), PasswordModeFile("password", ReadAll(u / "plain")));
    }
    if (n == 0) {
        GTEST_SKIP() << "needs root, to be two users";
    }
}

// A run that makes the pair where /proc is missing (a chroot, a sandbox)
// cannot link an unnamed file into place, and makes it in a named temporary
// file instead; where /proc is there it uses an unnamed one. Either run first
// removes the named temporary files that killed runs left in the store (they
// may hold a whole private key), and nothing else: not a name of another
// pattern, not a file of another user, not one a live run holds.
TEST_F(KeyStorePressureTest, ThePairIsMadeWithoutProcAndLeftoversOfKilledRunsGo)
{
    const auto shell = PrivateMountShell();
    const std::string hideProc = "mount -t tmpfs -o size=64k morva-no-proc /proc || exit 97\n";
    // A sanitizer build of morva-cli does not start without /proc.
    const bool runsWithoutProc =
        shell && Shell(*shell + " " +
                       Quote(hideProc + Quote(MORVA_CLI) + " --version >/dev/null 2>&1")) == 0;
    WriteAll(m_dir / "plain", Pattern(1500, 25));
    const Bytes leftover = ReadAll(SharedKeyPair(1024));
    for (const bool proc : {false, true}) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        if (!proc && !runsWithoutProc) {
            continue;  // no private mount namespace to hide /proc in, or no run without it
        }
        std::filesystem::remove_all(m_home.StoreDir());
        ASSERT_TRUE(std::filesystem::create_directories(m_home.StoreDir()));
        ASSERT_EQ(::chmod(m_home.StoreDir().c_str(), 0700), 0);
        auto plant = [&](const std::string& name, const Bytes& content) {
            WriteAll(m_home.StoreDir() / name, content);
            EXPECT_EQ(::chmod((m_home.StoreDir() / name).c_str(), 0600), 0);
        };
        plant(".exchange-key.Ab12Cd", leftover);
        plant(".exchange-key.zz9900", {});
        std::vector<std::string> kept = {".exchange-key.Held42", ".exchange-key.toolong1",
                                         ".exchange-key.ab-12c", "exchange-key.pem.old"};
        for (const std::string& name : kept) {
            plant(name, leftover);
        }
        if (::geteuid() == 0) {
            plant(".exchange-key.Theirs", leftover);
            ASSERT_EQ(::chown((m_home.StoreDir() / ".exchange-key.Theirs").c_str(),
                              UnprivilegedUid(), UnprivilegedGid()),
                      0);
            kept.push_back(".exchange-key.Theirs");
        }
        // A run in the middle of making its pair holds its file so.
        const int held = m_home.HoldAsInTheMaking(".exchange-key.Held42");
        ASSERT_GE(held, 0);

        const std::string run =
            m_cli.Line("run", "encrypt " + Quote(S("plain")) + " " + Quote(S("c")));
        const int status = Shell(proc ? run : *shell + " " + Quote(hideProc + run));
        ::close(held);
        ASSERT_EQ(status, 0);
        const Result r = m_cli.Read("run");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, EncryptLog(Mode::KeyBlob, S("plain"), S("c"),
                                    {.pairRetrieved = false, .blobLength = 396}));

        std::vector<std::string> expected = kept;
        expected.push_back("exchange-key.pem");
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> names = Entries(m_home.StoreDir());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);
        EXPECT_TRUE(OpensslReadsKey(m_home.KeyFile()));
        const Result d = m_cli.Run("decrypt " + Quote(S("c")) + " " + Quote(S("back")));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(m_dir / "plain"));
    }
}

// A pair the program makes is private from the start: its file never exists
// with looser modes, not even for a moment, whatever the umask.
TEST_F(KeyStorePressureTest, NewPairIsPrivateWhateverTheUmask)
{
    WriteAll(m_dir / "plain", Pattern(100, 23));
    // Watch the store while the pair is made: every name that shows up there
    // must already be private.
    const std::string watch = "while [ ! -e " + Quote((m_io / "runs" / "run.status").string()) +
                              " ]; do "
                              "find " +
                              Quote(m_io.Path().string() + "/data") +
                              " -mindepth 1 -perm /077 -printf '%m %p\\n' "
                              "2>/dev/null; done";
    const std::string script =
        "umask 000\n" + std::string("(") + watch + ") >" + Quote((m_io / "loose").string()) +
        " &\n" + m_cli.Line("run", "encrypt " + Quote(S("plain")) + " " + Quote(S("c"))) +
        "\nwait\n";
    ASSERT_EQ(Shell("sh -c " + Quote(script)), 0);
    const Result r = m_cli.Read("run");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ModeBits(m_home.StoreDir()), 0700u);
    EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);
    const Bytes loose = ReadAll(m_io / "loose");
    std::string seen(loose.begin(), loose.end());
    // XDG_DATA_HOME itself is the user's, not the program's.
    std::string filtered;
    std::size_t at = 0;
    while (at < seen.size()) {
        const std::size_t end = seen.find('\n', at);
        const std::string line = seen.substr(at, end - at);
        if (line.find("/data/morva") != std::string::npos) {
            filtered += line + "\n";
        }
        at = end == std::string::npos ? seen.size() : end + 1;
    }
    EXPECT_EQ(filtered, "") << "readable by others while the pair was made";
}

}  // namespace
