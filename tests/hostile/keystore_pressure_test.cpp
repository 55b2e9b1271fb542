// The key store under pressure: many first runs at once on an empty store, a
// store the user may not write, and the modes that keep the pair private
// whatever the user's umask.
#include "tests/hostile/hostile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// A pair that a user copied in with loose modes is used as it is, but a pair
// the program makes is private from the start: its file never exists with
// looser modes, not even for a moment, whatever the umask.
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
