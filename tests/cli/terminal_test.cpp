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

// In a child about to run a program: a process group of its own, as a
// job-control shell gives a job, and the signals as a shell leaves them for
// it. (The runs below are stopped for a while; a stopped process in a group
// that loses its last parent outside it, the shell that started the test
// command going away, is sent SIGHUP, which would end it.)
void AsAJobOfItsOwn()
{
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
}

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
        AsAJobOfItsOwn();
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

    // Starts bash on script as a job of its own, in the test's folder, with
    // standard output to m_out and morva-cli as "$0".
    pid_t StartShell(const std::string& script) const
    {
        const pid_t shell = ::fork();
        if (shell == 0) {
            AsAJobOfItsOwn();
            ::dup2(m_out, 1);
            if (::chdir(m_dir.Path().c_str()) != 0) {
                ::_exit(127);
            }
            ::execl("/bin/bash", "bash", "-c", script.c_str(), MORVA_CLI, nullptr);
            ::_exit(127);
        }
        return shell;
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
    EXPECT_EQ(Wait(c.pid), -SIGINT) << "ended by the signal, after the clean-up";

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

// Many files on a terminal: the progress line counts the files and the bytes
// of them all, and Ctrl-C stops the whole batch: the file under way through
// its clean-up, no further one begun, the summary, and the end by SIGINT.
TEST_F(TerminalTest, ManyFilesShowTheirProgressAndStopAtCtrlC)
{
    WriteAll(m_dir / "small", Pattern(5000, 3));
    const path out = m_dir / "out";
    const Child c = Start({"encrypt", "--password-file", S("pw"), "--output-dir", out.string(),
                           S("small"), m_source.string(), S("small")},
                          m_out, -1);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return SizeOf(out / "huge") > 0; })) << "the run never streamed";
    ASSERT_EQ(::kill(c.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(::kill(c.pid, SIGCONT), 0);
    std::string shown;
    ReadTerminal(c.terminal, shown, 60000ms, " left");
    ASSERT_EQ(::kill(c.pid, SIGINT), 0);
    ReadTerminal(c.terminal, shown, 60000ms, "not started\n");
    ::close(c.terminal);
    EXPECT_EQ(Wait(c.pid), -SIGINT);
    // 17.18 GB and 5 kB, twice: the bytes of all three.
    EXPECT_TRUE(std::regex_search(
        shown, std::regex(R"(\rfile 2 of 3, \d{1,2}% of 17\.18 GB, \d+\.\d\d [kMG]?B/s, )")))
        << shown;
    const std::string ending =
        StoppedEnding("SIGINT", out / "huge") + "1 file encrypted, 1 failed, 1 not started\n";
    ASSERT_GE(shown.size(), ending.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - ending.size()), ending);
    EXPECT_EQ(ReadAll(out / "small"), PasswordModeFile("pw", Pattern(5000, 3)));
}

// SIGTERM stops a run as Ctrl-C does: at its next read, through the engine's
// own failure path, and ends morva-cli by that signal once everything is let
// go of.
TEST_F(TerminalTest, SigtermStopsARunThroughItsCleanUp)
{
    const path destination = m_dir / "out";
    const Child c =
        Start({"encrypt", "--password-file", S("pw"), m_source.string(), destination.string()},
              m_out, m_err);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return SizeOf(destination) > 0; })) << "the run never streamed";
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(Wait(c.pid), -SIGTERM);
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
    EXPECT_EQ(Wait(c.pid), -SIGINT);
    // The pair is there to stay, and the files it wraps need it.
    EXPECT_EQ(TextOf(ReadAll(m_io / "stderr")),
              StoppedEnding("SIGINT", destination) + "morva-cli: your key pair was made in '" +
                  m_home.KeyFile().string() +
                  "'; every file encrypted without a password needs it: back it up: see Moving "
                  "a key pair in man morva-cli\n");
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

// A password typed at the terminal: asked for without echo, twice for a new
// one (encryption), so that a typo cannot make a file nobody can read, and
// once to decrypt; the echo back after it was typed or when Ctrl-C ended the
// prompt.
TEST_F(TerminalTest, PasswordsTypedAtATerminal)
{
    const Bytes plain = Pattern(3000, 9);
    WriteAll(m_dir / "plain", plain);
    WriteAll(m_dir / "enc", PasswordModeFile("zażółć", plain));
    const auto echoes = [](int terminal) {
        struct termios t {};
        return ::tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    const std::string again = "Password again: ";
    struct Row {
        const char* command;
        const char* source;
        std::vector<std::string> typed;  // each after its prompt; "^C" is SIGINT
        int status;
        std::string shown;
        Bytes written;  // what "out" holds; empty: there is none
    };
    const Row rows[] = {
        {"encrypt",
         "plain",
         {"zażółć\n", "zażółć\n"},
         0,
         "Password: \n" + again + "\n",
         PasswordModeFile("zażółć", plain)},
        {"encrypt",
         "plain",
         {"zażółć\n", "zazolc\n"},
         2,
         "Password: \n" + again +
             "\nmorva-cli: the two passwords typed differ. Try 'morva-cli --help'.\n",
         {}},
        {"encrypt",
         "plain",
         {"\n"},
         2,
         "Password: \nmorva-cli: the first line of standard input is empty; leave out "
         "--password-file for key-blob mode. Try 'morva-cli --help'.\n",
         {}},
        {"decrypt", "enc", {"zażółć\n"}, 0, "Password: \n", plain},
        {"encrypt", "plain", {"zażółć\n", "^C"}, -SIGINT, "Password: \n" + again, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + ::testing::PrintToString(row.typed));
        std::filesystem::remove(m_dir / "out");
        Child c =
            Start({row.command, "--password-file", "-", S(row.source), S("out")}, m_out, -1, true);
        ASSERT_GT(c.pid, 0);
        std::string shown;
        for (std::size_t i = 0; i < row.typed.size(); ++i) {
            ReadTerminal(c.terminal, shown, 60000ms, i == 0 ? "Password: " : again);
            ASSERT_TRUE(WaitFor([&] { return !echoes(c.terminal); })) << "the echo stays on";
            if (row.typed[i] == "^C") {
                ASSERT_EQ(::kill(c.pid, SIGINT), 0);
            } else {
                ASSERT_EQ(::write(c.terminal, row.typed[i].data(), row.typed[i].size()),
                          static_cast<ssize_t>(row.typed[i].size()));
            }
        }
        ReadTerminal(c.terminal, shown, 60000ms, "\n\n");  // up to the child's end
        EXPECT_EQ(Wait(c.pid), row.status);
        EXPECT_EQ(shown, row.shown) << "only the prompts and line ends show";
        EXPECT_TRUE(echoes(c.terminal)) << "the terminal was left without echo";
        ::close(c.terminal);
        if (row.written.empty()) {
            EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
        } else {
            EXPECT_EQ(ReadAll(m_dir / "out"), row.written);
        }
    }
}

// A shell loop over files, in a process group of its own as a job-control
// shell makes it, gets the signal as a terminal's Ctrl-C (or a service
// manager's stop) sends it, to the whole group. The run under way stops
// through its clean-up and says what it left, and morva-cli then ends by the
// signal itself: bash stops a loop only when its child died of SIGINT, not
// when it exited with 130. So no later file is begun.
TEST_F(TerminalTest, AShellLoopStopsAtTheSignal)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        std::filesystem::remove(m_dir / "out1");
        std::filesystem::remove(m_dir / "marks");
        const std::string loop =
            "for n in 1 2; do \"$0\" encrypt --password-file pw huge out$n 2>>err$n; echo "
            "\"next $n $?\" >>marks; done; echo after >>marks";
        const pid_t shell = StartShell(loop);
        ASSERT_GT(shell, 0);
        ASSERT_TRUE(WaitFor([&] { return SizeOf(m_dir / "out1") > 0; })) << "no run streamed";
        ASSERT_EQ(::kill(-shell, sig), 0);
        const int status = Wait(shell);
        // bash dies of a SIGTERM at once, morva-cli after its clean-up.
        const std::string ending = Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED) +
                                   "morva-cli: cannot read the source 'huge': stopped by " +
                                   (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                   "; 'out1' is incomplete\n";
        ASSERT_TRUE(WaitFor([&] { return TextOf(ReadAll(m_dir / "err1")) == ending; }))
            << TextOf(ReadAll(m_dir / "err1"));
        EXPECT_EQ(status, -sig);
        EXPECT_FALSE(std::filesystem::exists(m_dir / "marks"))
            << "the loop went on: " << TextOf(ReadAll(m_dir / "marks"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out2"));
        std::filesystem::remove(m_dir / "err1");
    }
}

// Ctrl-C in a pipeline reaches its writer too, whose end comes to morva-cli
// as the end of its standard input while it waits for more: the run is
// stopped all the same, never taken as whole.
TEST_F(TerminalTest, APipelineStoppedByCtrlCIsNoWholeRun)
{
    const std::string pipeline =
        "{ head -c 5000 /dev/zero; sleep 60; } | \"$0\" encrypt --password-file pw - out 2>err";
    const pid_t shell = StartShell(pipeline);
    ASSERT_GT(shell, 0);
    // The run has read what there is and waits for more.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_dir / "out"); }));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(-shell, SIGINT), 0);
    EXPECT_EQ(Wait(shell), -SIGINT);
    EXPECT_EQ(TextOf(ReadAll(m_dir / "err")),
              Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED) +
                  "morva-cli: cannot read the source standard input: stopped by SIGINT; 'out' is "
                  "incomplete\n");
}

// Ciphertext is not written to a terminal, where it would be noise on the
// screen; plaintext is, as cat would show it.
TEST_F(TerminalTest, CiphertextIsNotWrittenToATerminal)
{
    WriteAll(m_dir / "plain", std::string("to the screen\n"));
    WriteAll(m_dir / "enc", PasswordModeFile("pw", Bytes{'t', 'o', ' ', 'u', 's', '\n'}));
    struct Row {
        const char* command;
        const char* source;
        int status;
        std::string shown;  // what the terminal shows, beyond the run log
    };
    const Row rows[] = {
        {"encrypt", "plain", 1,
         "morva-cli: standard output is a terminal, which ciphertext is not written to; "
         "redirect it to a file or a pipe, or name a DESTINATION\n"},
        {"decrypt", "enc", 0, "to us\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // Standard output and error on one terminal; -q keeps the log away.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios t {};
        ::tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &t);
        const Child c = Start({row.command, "-q", "--password-file", S("pw"), S(row.source), "-"},
                              slave, slave);
        ::close(slave);
        std::string shown;
        ReadTerminal(master, shown, 60000ms, "\n\n");
        EXPECT_EQ(Wait(c.pid), row.status);
        EXPECT_EQ(shown, row.shown);
        ::close(master);
    }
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
