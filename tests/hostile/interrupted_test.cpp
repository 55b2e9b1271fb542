// Runs killed with SIGKILL half-way: in the middle of a large file, and while
// the first key-blob run makes the user's pair. Nothing but the destination
// may change, the key store stays usable, and the next run works. And what a
// run that ended has put on the device, should the machine stop right after.
#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace morva::test;
using namespace morva::hostile;

namespace {

constexpr std::uintmax_t kBigSize = 64u << 20;

// Kills pid with SIGKILL once file has grown to at least bytes; true when the
// run was killed, false when it ended by itself first.
bool KillWhenGrown(pid_t pid, const path& file, std::uintmax_t bytes)
{
    if (!WaitUntilGrown(pid, file, bytes)) {
        return false;
    }
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class InterruptedTest : public CliSuite {};

TEST_F(InterruptedTest, KilledInTheMiddleOfALargeFile)
{
    m_home.Install(SharedKeyPair(1024));
    const Bytes pair = ReadAll(m_home.KeyFile());
    ASSERT_EQ(Shell("head -c " + std::to_string(kBigSize) + " /dev/urandom >" + Quote(S("big"))),
              0);
    const std::string bigSum = Sha256(m_dir / "big");

    // Encryption.
    pid_t pid = Start({"encrypt", S("big"), S("cipher")});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(KillWhenGrown(pid, m_dir / "cipher", 1u << 20))
        << "the run ended before it could be killed";
    const Bytes head = ReadAll(m_dir / "cipher");
    EXPECT_LT(head.size(), 4 + 140 + kBigSize) << "not partial";
    ASSERT_GE(head.size(), 144u);
    EXPECT_EQ(Le32(head), 140u);
    EXPECT_EQ(Sha256(m_dir / "big"), bigSum);
    EXPECT_EQ(ReadAll(m_home.KeyFile()), pair);
    EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);

    // The next run writes over the partial file and works.
    const Result again = m_cli.Run("encrypt " + Quote(S("big")) + " " + Quote(S("cipher")));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(SizeOf(m_dir / "cipher"), 4 + 140 + kBigSize);
    const std::string cipherSum = Sha256(m_dir / "cipher");

    // Decryption.
    pid = Start({"decrypt", S("cipher"), S("back")});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(KillWhenGrown(pid, m_dir / "back", 1u << 20))
        << "the run ended before it could be killed";
    EXPECT_LT(SizeOf(m_dir / "back"), kBigSize) << "not partial";
    EXPECT_EQ(Sha256(m_dir / "cipher"), cipherSum);
    const Result back = m_cli.Run("decrypt " + Quote(S("cipher")) + " " + Quote(S("back")));
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Sha256(m_dir / "back"), bigSum);
    EXPECT_EQ(ReadAll(m_home.KeyFile()), pair);
}

TEST_F(InterruptedTest, KilledWhileThePairIsMade)
{
    WriteAll(m_dir / "plain", Pattern(5000, 31));
    // Kill first runs at growing delays until one has stored its pair: some die
    // before the pair is made, some while it is made or stored.
    int kills = 0;
    for (int ms : {30, 80, 150, 250, 400, 700, 1000, 1500}) {
        if (std::filesystem::exists(m_home.KeyFile())) {
            break;
        }
        const pid_t pid = Start({"encrypt", S("plain"), S("c")});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        kills += WIFSIGNALED(status) ? 1 : 0;
        std::error_code ec;
        if (!std::filesystem::exists(m_home.StoreDir(), ec)) {
            continue;
        }
        SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
        EXPECT_EQ(ModeBits(m_home.StoreDir()), 0700u);
        for (const auto& e : std::filesystem::directory_iterator(m_home.StoreDir())) {
            EXPECT_EQ(ModeBits(e.path()) & 077, 0u) << e.path() << " is readable by others";
        }
        if (std::filesystem::exists(m_home.KeyFile())) {
            EXPECT_TRUE(OpensslReadsKey(m_home.KeyFile())) << "a broken pair was stored";
        }
    }
    EXPECT_GE(kills, 1);

    const Result r = m_cli.Run("encrypt " + Quote(S("plain")) + " " + Quote(S("c")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Result d = m_cli.Run("decrypt " + Quote(S("c")) + " " + Quote(S("back")));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(ReadAll(m_dir / "back"), ReadAll(m_dir / "plain"));
    EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(m_home.StoreDir())) {
        if (e.path().filename() != "exchange-key.pem") {
            left.push_back(e.path().filename().string());
        }
    }
    // The pair is made in a file without a name, so a killed run leaves nothing.
    EXPECT_TRUE(left.empty()) << left.size() << " files of killed runs left in the store, first "
                              << left.front();
}

// A run that reports success has its output on the device: the data, and
// the destination's name in its folder too, which the system writes apart
// from the file (a crash right after would otherwise lose the whole file on
// some file systems). So for a destination the run created, also through a
// link that pointed nowhere, whose target's folder holds the new name; and
// for one a killed run had made, whose name is no more on the device than a
// new one. The system calls show it.
TEST_F(InterruptedTest, TheDestinationHasItsNameSyncedBeforeTheRunEnds)
{
    if (Shell("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace programs here";
    }
    WriteAll(m_dir / "plain", Pattern(4000, 32));
    ASSERT_EQ(Shell("head -c " + std::to_string(kBigSize) + " /dev/zero >" + Quote(S("big"))), 0);
    std::filesystem::create_directory(m_dir / "elsewhere");
    std::filesystem::create_symlink(m_dir / "elsewhere/made", m_dir / "link");
    WriteAll(m_dir / "pw", std::string("password\n"));
    const pid_t killed = Start({"encrypt", "--password-file", S("pw"), S("big"), S("killed")});
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(KillWhenGrown(killed, m_dir / "killed", 1))
        << "the run ended before it could be killed";
    struct Row {
        const char* what;
        std::string destination, folder;
    };
    const std::vector<Row> rows = {
        {"a new file", S("new"), m_dir.Path().string()},
        {"a link to a missing file", S("link"), S("elsewhere")},
        {"a file a killed run made", S("killed"), m_dir.Path().string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string& dst = row.destination;
        const path log = m_io / (std::string(row.what) + ".trace");
        RunOptions o;
        o.input = "password\n";
        o.prefix = std::string(kNoLeakCheck) + " strace -f -qq -o " + Quote(log.string()) +
                   " -e trace=openat,fsync,fdatasync,close";
        const Result r =
            m_cli.Run("encrypt --password-file - " + Quote(S("plain")) + " " + Quote(dst), o);
        ASSERT_EQ(r.status, 0) << r.err;

        // The descriptors of the destination and of its folder, as each is
        // opened, and whether a sync of each came after.
        const std::string trace = TextOf(ReadAll(log));
        std::string file = "?", dir = "?";
        bool fileSynced = false, dirSynced = false;
        for (const std::string& line : LinesOf(trace)) {
            const std::size_t eq = line.rfind(" = ");
            const std::string result = eq == std::string::npos ? "" : line.substr(eq + 3);
            // strace shows a path as a C string; the test's paths need no escapes.
            if (line.find("openat(AT_FDCWD, \"" + dst + "\", ") != std::string::npos &&
                line.find("O_WRONLY") != std::string::npos && result != "-1") {
                file = result;
            } else if (line.find("openat(AT_FDCWD, \"" + row.folder + "\", ") !=
                           std::string::npos &&
                       line.find("O_DIRECTORY") != std::string::npos) {
                dir = result;
            } else if (line.find("fdatasync(" + file + ")") != std::string::npos && result == "0") {
                fileSynced = true;
            } else if (line.find("fsync(" + dir + ")") != std::string::npos && result == "0") {
                dirSynced = true;
            }
        }
        EXPECT_TRUE(fileSynced) << trace;
        EXPECT_TRUE(dirSynced) << trace;
    }
    EXPECT_TRUE(std::filesystem::exists(m_dir / "elsewhere/made"));
}

}  // namespace
