// morva-cli on a terminal and under signals: the progress line on a
// pseudo-terminal, SIGINT and SIGTERM in the middle of a large run, and a
// standard output whose reader has gone.
#include "tests/support/cli.h"
#include "tests/support/engine_texts.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace morva::test;
using namespace std::chrono_literals;

namespace {

// A source far larger than any run here gets through: sparse, so it costs no
// disk, and every run is stopped long before its end.
constexpr off_t kHugeSource = off_t{16} << 30;

struct Child {
    pid_t pid = -1;
    int terminal = -1;  // the pseudo-terminal's master, when stderr is one
};

// Starts morva-cli with args; standard output to out, standard error to the
// slave of a new pseudo-terminal of 80 columns (err < 0) or to err, and
// standard input from that terminal too (inputFromTerminal) or /dev/null.
Child Start(const std::vector<std::string>& args, int out, int err, bool inputFromTerminal = false)
{
    Child c;
    int slave = -1;
    if (err < 0) {
        c.terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (c.terminal < 0 || ::grantpt(c.terminal) != 0 || ::unlockpt(c.terminal) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return c;
        }
        slave = ::open(::ptsname(c.terminal), O_RDWR | O_NOCTTY);
        struct winsize ws {};
        ws.ws_col = 80;
        ws.ws_row = 24;
        ::ioctl(c.terminal, TIOCSWINSZ, &ws);
        // Bytes as written: no LF to CR LF.
        struct termios t {};
        ::tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &t);
        err = slave;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MORVA_CLI));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        const int in = inputFromTerminal ? err : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A process group of its own, as a job-control shell gives a program.
        // The runs below are stopped for a while; a stopped process in a
        // group that loses its last parent outside it (the shell that started
        // the test command going away) is sent SIGHUP, which would end it.
        ::setpgid(0, 0);
        // The signals as a shell leaves them for a program it starts.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(MORVA_CLI, argv.data());
        ::_exit(127);
    }
    if (slave >= 0) {
        ::close(slave);
    }
    return c;
}

// Reads what the terminal shows for up to timeout, or until it holds until.
void ReadTerminal(int fd, std::string& shown, std::chrono::milliseconds timeout,
                  const std::string& until = "")
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (until.empty() || shown.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // EIO: every slave is closed, the child has ended
        }
        shown.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the child; its exit status, or -signal when a signal ended it.
int Wait(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::uintmax_t SizeOf(const path& p)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Empties a file the children write through a descriptor they share.
void Reset(int fd)
{
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
}

// Polls until done() or about a minute has gone.
template <class Done>
bool WaitFor(Done done)
{
    for (int i = 0; i < 6000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class TerminalTest : public CliSuite {
protected:
    void SetUp() override
    {
        m_source = m_dir / "huge";
        WriteAll(m_source, std::string());
        ASSERT_EQ(::truncate(m_source.c_str(), kHugeSource), 0);
        ASSERT_EQ(::stat(m_source.c_str(), &m_before), 0);
        WriteAll(m_dir / "pw", std::string("pw\n"));
        m_out = ::open((m_io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_err = ::open((m_io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(m_out, 0);
        ASSERT_GE(m_err, 0);
    }
    void TearDown() override
    {
        ::close(m_out);
        ::close(m_err);
    }

    // The source is as it was: same size, same times, same file.
    void ExpectSourceUntouched() const
    {
        struct stat now {};
        ASSERT_EQ(::stat(m_source.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, m_before.st_ino);
        EXPECT_EQ(now.st_size, m_before.st_size);
        EXPECT_EQ(now.st_mtim.tv_sec, m_before.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, m_before.st_mtim.tv_nsec);
    }

    // What a run stopped by sig ends with on standard error: the engine's
    // report of the failed read, then the explanation.
    std::string StoppedEnding(const char* signalName, const path& destination) const
    {
        return Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED) +
               "morva-cli: cannot read the source '" + m_source.string() + "': stopped by " +
               signalName + "; '" + destination.string() + "' is incomplete\n";
    }

    // What a stopped password-mode run leaves: its whole run log (the
    // clean-up ran and let go of everything), what it wrote (a prefix of the
    // encryption of zeros), and the source as it was.
    void ExpectStoppedRunLeftItsPrefix(const path& destination) const
    {
        EXPECT_EQ(TextOf(ReadAll(m_io / "stdout")),
                  EncryptLog(Mode::Password, m_source.string(), destination.string()));
        const std::uintmax_t written = SizeOf(destination);
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, static_cast<std::uintmax_t>(kHugeSource));
        const std::size_t check = std::min<std::uintmax_t>(written, 1 << 20);
        Bytes head = ReadAll(destination);
        head.resize(check);
        EXPECT_EQ(head, PasswordModeFile("pw", Bytes(check, 0)));
        ExpectSourceUntouched();
    }

    path m_source;
    struct stat m_before {};
    int m_out = -1;
    int m_err = -1;
};

// The progress line on a real terminal, whose width morva-cli asks for: shown
// once the run has lasted a second, redrawn in place, cleared before the
// report and kept away while the run winds down. Its text, and that it shows
// only on a terminal and unless turned off, the core test checks without a
// run. To keep the run short, it is stopped (SIGSTOP) for longer than the
// delay while it streams, then goes on.
TEST_F(TerminalTest, ProgressLineOnATerminal)
{
    // "37% of 17.18 GB, 612.34 MB/s, 0:27 left", padded over a longer one.
    const std::string frame = R"(\r\d{1,2}% of 17\.18 GB, \d+\.\d\d [kMG]?B/s, \d+(:\d\d)+ left *)";
    const path destination = m_dir / "out";
    const Child c =
        Start({"encrypt", "--password-file", S("pw"), m_source.string(), destination.string()},
              m_out, -1);
    ASSERT_GT(c.pid, 0);
    std::string shown;
    ASSERT_TRUE(WaitFor([&] { return SizeOf(destination) > 0; })) << "the run never streamed";
    ASSERT_EQ(::kill(c.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(::kill(c.pid, SIGCONT), 0);
    ReadTerminal(c.terminal, shown, 60000ms, " left");
    ASSERT_EQ(::kill(c.pid, SIGINT), 0);
    // The report comes before the clean-up, which may take a while (the
    // destination is flushed): the line stays away meanwhile. A stop longer
    // than the line's period stands for a slow flush.
    ReadTerminal(c.terminal, shown, 60000ms, "\nError number 3e3.\n");
    ASSERT_EQ(::kill(c.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(::kill(c.pid, SIGCONT), 0);
    ReadTerminal(c.terminal, shown, 60000ms, "is incomplete\n");
    ::close(c.terminal);
    EXPECT_EQ(Wait(c.pid), 128 + SIGINT) << "an exit of its own, through the clean-up";

    const std::string ending = StoppedEnding("SIGINT", destination);
    ASSERT_GE(shown.size(), ending.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - ending.size()), ending);
    // Frames, each over the one before, then one of blanks.
    const std::string before = shown.substr(0, shown.size() - ending.size());
    ASSERT_FALSE(before.empty());
    const std::size_t last = before.rfind('\r', before.size() - 2);
    ASSERT_NE(last, std::string::npos);
    const std::string frames = before.substr(0, last);
    const std::string clear = before.substr(last);
    EXPECT_TRUE(std::regex_match(frames, std::regex("(" + frame + ")+"))) << frames;
    EXPECT_TRUE(std::regex_match(clear, std::regex("\r +\r"))) << clear;
    ExpectStoppedRunLeftItsPrefix(destination);
}

// SIGTERM stops a run as Ctrl-C does: at its next read, through the engine's
// own failure path, with 128 + 15 once everything is let go of.
TEST_F(TerminalTest, SigtermStopsARunThroughItsCleanUp)
{
    const path destination = m_dir / "out";
    const Child c =
        Start({"encrypt", "--password-file", S("pw"), m_source.string(), destination.string()},
              m_out, m_err);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return SizeOf(destination) > 0; })) << "the run never streamed";
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(Wait(c.pid), 128 + SIGTERM);
    EXPECT_EQ(TextOf(ReadAll(m_io / "stderr")), StoppedEnding("SIGTERM", destination));
    ExpectStoppedRunLeftItsPrefix(destination);
}

// SIGINT while a first key-blob run makes the user's pair: the pair is made
// whole (the cancel is seen only by a read), the run stops at its first read.
TEST_F(TerminalTest, InterruptedWhileThePairIsMade)
{
    const path destination = m_dir / "kb";
    const Child c = Start({"encrypt", m_source.string(), destination.string()}, m_out, m_err);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_home.StoreDir()); }));
    ASSERT_EQ(::kill(c.pid, SIGINT), 0);
    EXPECT_EQ(Wait(c.pid), 130);
    EXPECT_EQ(TextOf(ReadAll(m_io / "stderr")), StoppedEnding("SIGINT", destination));
    KeyBlobRun made;
    made.pairRetrieved = false;
    made.blobLength = 396;
    EXPECT_EQ(TextOf(ReadAll(m_io / "stdout")),
              EncryptLog(Mode::KeyBlob, m_source.string(), destination.string(), made));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(m_home.StoreDir())) {
        entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"exchange-key.pem"});
    EXPECT_TRUE(OpensslReadsKey(m_home.KeyFile()));
    EXPECT_EQ(ModeBits(m_home.KeyFile()), 0600u);
    ExpectSourceUntouched();
}

// A password typed at the terminal: asked for, not echoed, and the echo back
// after it was typed or when Ctrl-C ended the prompt.
TEST_F(TerminalTest, PasswordAtATerminalIsNotEchoed)
{
    const Bytes plain = Pattern(3000, 9);
    WriteAll(m_dir / "plain", plain);
    const auto echoes = [](int terminal) {
        struct termios t {};
        return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };

    Child c = Start({"encrypt", "--password-file", "-", S("plain"), S("enc")}, m_out, -1, true);
    ASSERT_GT(c.pid, 0);
    std::string shown;
    ReadTerminal(c.terminal, shown, 60000ms, "Password: ");
    ASSERT_EQ(shown, "Password: ");
    ASSERT_TRUE(WaitFor([&] { return !echoes(c.terminal); })) << "the echo stays on";
    const std::string typed = "zażółć\n";
    ASSERT_EQ(::write(c.terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ReadTerminal(c.terminal, shown, 2000ms);
    EXPECT_EQ(Wait(c.pid), 0);
    EXPECT_EQ(shown, "Password: \n") << "only the line end shows";
    EXPECT_TRUE(echoes(c.terminal));
    ::close(c.terminal);
    EXPECT_EQ(ReadAll(m_dir / "enc"), PasswordModeFile("zażółć", plain));

    c = Start({"encrypt", "--password-file", "-", S("plain"), S("never")}, m_out, -1, true);
    ASSERT_GT(c.pid, 0);
    shown.clear();
    ReadTerminal(c.terminal, shown, 60000ms, "Password: ");
    ASSERT_TRUE(WaitFor([&] { return !echoes(c.terminal); })) << "the echo stays on";
    ASSERT_EQ(::kill(c.pid, SIGINT), 0);
    EXPECT_EQ(Wait(c.pid), -SIGINT);
    EXPECT_TRUE(echoes(c.terminal)) << "Ctrl-C at the prompt left the terminal without echo";
    ::close(c.terminal);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "never"));
}

// A run log that nobody reads any more: one line on standard error, and the
// exit status stays the run's (no death by SIGPIPE).
TEST_F(TerminalTest, StandardOutputWithoutAReader)
{
    const Bytes plain = Pattern(5000, 8);
    WriteAll(m_dir / "plain", plain);
    const std::string lost =
        "morva-cli: cannot write the run log to standard output: Broken pipe\n";
    struct Row {
        const char* command;
        std::string source;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"encrypt", S("plain"), 0, lost},
        {"decrypt", S("enc"), 0, lost},
        {"encrypt", S("missing"), 1,
         "morva-cli: warning: the source '" + S("missing") +
             "' cannot be read: No such file or directory\n" +
             Report(SourceOpenFailure(Routine::Encipher), ERROR_FILE_NOT_FOUND) + lost +
             "morva-cli: cannot open the source '" + S("missing") +
             "': No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.source);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        Reset(m_err);
        const std::string destination = row.source == S("plain") ? S("enc")
                                        : row.source == S("enc") ? S("back")
                                                                 : S("never");
        const Child c =
            Start({row.command, "--password-file", S("pw"), row.source, destination}, p[1], m_err);
        ::close(p[1]);
        EXPECT_EQ(Wait(c.pid), row.status);
        EXPECT_EQ(TextOf(ReadAll(m_io / "stderr")), row.err);
    }
    EXPECT_EQ(ReadAll(m_dir / "enc"), PasswordModeFile("pw", plain));
    EXPECT_EQ(ReadAll(m_dir / "back"), plain);
}

}  // namespace
