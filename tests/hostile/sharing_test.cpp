// Runs beside other runs: while one morva-cli run is held still in the middle
// of a large file, with both its files open, other runs and a measure of its
// files get what the platform gives a second program, and the held run then
// ends with its output whole; and beside a program that is no Morva run.
#include "platform/platform.h"
#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace morva::test;
using namespace morva::hostile;

namespace {

constexpr std::uintmax_t kBigSize = 64u << 20;
const std::string kPassword = "password";

class SharingTest : public CliSuite {};

// Ends a run that a failed check left behind, stopped or not.
struct Reaper {
    pid_t pid = -1;
    ~Reaper()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(SharingTest, ARunHeldInTheMiddleOfItsFilesSharesThemAsThePlatformDoes)
{
    ASSERT_EQ(Shell("head -c " + std::to_string(kBigSize) + " /dev/urandom >" + Quote(S("big"))),
              0);
    const std::string bigSum = Sha256(m_dir / "big");
    WriteAll(m_dir / "small", Pattern(3000, 81));
    WriteAll(m_dir / "pw", kPassword + "\n");
    OpensslRc4File(PasswordKeyHex(kPassword), m_dir / "big", m_dir / "expected");
    const std::string expectedSum = Sha256(m_dir / "expected");

    // The held run reads big and writes held.
    const pid_t held = Start({"encrypt", "--password-file", S("pw"), S("big"), S("held")});
    ASSERT_GT(held, 0);
    Reaper reaper{held};
    if (!WaitUntilGrown(held, m_dir / "held", 1u << 20)) {
        reaper.pid = -1;
        FAIL() << "the run ended before it could be held";
    }
    ASSERT_EQ(::kill(held, SIGSTOP), 0);

    enum class Outcome { Runs, SourceRefused, DestinationRefused };
    struct Row {
        const char* what;
        Routine routine;
        std::string source, destination;
        Outcome outcome;
    };
    const std::vector<Row> rows = {
        {"a second writer of its destination", Routine::Encipher, S("small"), S("held"),
         Outcome::DestinationRefused},
        {"a reader of the destination it writes", Routine::Decipher, S("held"), S("back"),
         Outcome::SourceRefused},
        {"a writer of the source it reads", Routine::Encipher, S("small"), S("big"),
         Outcome::DestinationRefused},
        {"a second reader of its source", Routine::Encipher, S("big"), S("beside"), Outcome::Runs},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunOptions o;
        o.input = kPassword + "\n";
        const Result r = m_cli.Run(std::string(Name(row.routine)) + " --password-file - " +
                                       Quote(row.source) + " " + Quote(row.destination),
                                   o);
        switch (row.outcome) {
        case Outcome::Runs:
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, EncryptLog(Mode::Password, row.source, row.destination));
            EXPECT_EQ(Sha256(row.destination), expectedSum);
            break;
        case Outcome::SourceRefused:
            ExpectSourceRefused(r, row.routine, row.source, ERROR_SHARING_VIOLATION);
            EXPECT_FALSE(std::filesystem::exists(row.destination));
            break;
        case Outcome::DestinationRefused:
            ExpectDestinationRefused(r, row.routine, row.source, ERROR_SHARING_VIOLATION);
            break;
        }
    }

    // A measure, as the dialog takes one before a run: read access, sharing
    // both ways, so it is admitted beside a writer and sees what is written.
    HANDLE measure =
        CreateFileW(W(S("held")).c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(measure, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(measure, &size));
    EXPECT_GE(size.QuadPart, LONGLONG{1} << 20);
    EXPECT_TRUE(CloseHandle(measure));

    ASSERT_EQ(::kill(held, SIGCONT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(held, &status, 0), held);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(Sha256(m_dir / "held"), expectedSum) << "another run wrote into the held output";
    EXPECT_EQ(Sha256(m_dir / "big"), bigSum);
}

// The sharing locks keep out other Morva runs only: another program may
// still write a run's source. One that cuts the source short while a run is
// in the middle of it (stopped there) makes the run fail, never succeed with
// a short output.
TEST_F(SharingTest, ASourceCutShortByAnotherProgramFailsTheRun)
{
    ASSERT_EQ(Shell("head -c " + std::to_string(kBigSize) + " /dev/zero >" + Quote(S("big"))), 0);
    WriteAll(m_dir / "pw", kPassword + "\n");
    const pid_t run =
        Start({"encrypt", "--password-file", S("pw"), S("big"), S("out")}, m_io / "run.err");
    ASSERT_GT(run, 0);
    Reaper reaper{run};
    if (!WaitUntilGrown(run, m_dir / "out", 1u << 20)) {
        reaper.pid = -1;
        FAIL() << "the run ended before it could be stopped";
    }
    ASSERT_EQ(::kill(run, SIGSTOP), 0);
    ASSERT_EQ(Shell("truncate -s 2M " + Quote(S("big"))), 0);
    ASSERT_EQ(::kill(run, SIGCONT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_LT(SizeOf(m_dir / "out"), kBigSize);
    EXPECT_EQ(TextOf(ReadAll(m_io / "run.err")),
              Report("Error reading plaintext!\n", ERROR_FILE_INVALID) +
                  "morva-cli: cannot read the source '" + S("big") +
                  "': another program changed it during the run; '" + S("out") +
                  "' is incomplete; run again once no other program writes the source\n");
}

}  // namespace
