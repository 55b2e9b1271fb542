#include "cli/password.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace morva::cli {
namespace {

// While a password is typed without echo, a signal that ends the process
// must give the terminal its echo back first.
struct termios g_savedTerminal;
std::atomic<int> g_echoOffFd{-1};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreEchoAndEnd(int sig)
{
    const int fd = g_echoOffFd.load();
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &g_savedTerminal);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
public:
    explicit EchoOff(int fd)
    {
        if (::tcgetattr(fd, &g_savedTerminal) != 0) {
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = RestoreEchoAndEnd;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &sa, &m_old[i]);
        }
        struct termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_echoOffFd.store(fd);
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            Restore();
            return;
        }
        m_fd = fd;
    }
    ~EchoOff()
    {
        if (m_fd >= 0) {
            ::tcsetattr(m_fd, TCSAFLUSH, &g_savedTerminal);
            Restore();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void Restore()
    {
        g_echoOffFd.store(-1);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &m_old[i], nullptr);
        }
    }

    int m_fd = -1;
    struct sigaction m_old[std::size(kEndingSignals)]{};
};

void WriteErr(const char* text)
{
    const std::size_t n = std::strlen(text);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDERR_FILENO, text + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        done += static_cast<std::size_t>(w);
    }
}

// Reads from fd up to the first LF into buffer, or up to the end of the input,
// but never more than buffer holds. lineEnd is where the LF is, or the number
// of bytes read when there was none.
PasswordRead ReadFirstLine(int fd, std::vector<char>& buffer, std::size_t& lineEnd, int& error)
{
    std::size_t have = 0;
    for (;;) {
        if (have == buffer.size()) {
            return PasswordRead::TooLong;
        }
        const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return PasswordRead::CannotRead;
        }
        if (n == 0) {
            lineEnd = have;
            return have == 0 ? PasswordRead::EmptyFile : PasswordRead::Ok;
        }
        const std::size_t end = have + static_cast<std::size_t>(n);
        for (; have < end; ++have) {
            if (buffer[have] == '\n') {
                lineEnd = have;
                return PasswordRead::Ok;
            }
            if (buffer[have] == '\0') {
                return PasswordRead::HasNul;
            }
        }
    }
}

}  // namespace

void Wipe(std::string& s)
{
    if (!s.empty()) {
        explicit_bzero(s.data(), s.size());
    }
    s.clear();
}

PasswordRead ReadPassword(const std::string& file, std::string& line, int& error)
{
    line.clear();
    error = 0;
    int fd = STDIN_FILENO;
    if (file != "-") {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            error = errno;
            return PasswordRead::CannotOpen;
        }
    }

    // The line, a CR before its LF, and the LF.
    std::vector<char> buffer(kMaxPasswordBytes + 2);
    std::size_t lineEnd = 0;
    PasswordRead result;
    if (fd == STDIN_FILENO && ::isatty(fd)) {
        WriteErr("Password: ");
        EchoOff quiet(fd);
        result = ReadFirstLine(fd, buffer, lineEnd, error);
    } else {
        result = ReadFirstLine(fd, buffer, lineEnd, error);
    }
    if (fd != STDIN_FILENO) {
        ::close(fd);
    }

    if (result == PasswordRead::Ok) {
        if (lineEnd > 0 && buffer[lineEnd - 1] == '\r') {
            --lineEnd;
        }
        if (lineEnd > kMaxPasswordBytes) {
            result = PasswordRead::TooLong;
        } else if (lineEnd == 0) {
            result = PasswordRead::EmptyLine;
        } else {
            line.reserve(lineEnd);
            line.assign(buffer.data(), lineEnd);
        }
    }
    explicit_bzero(buffer.data(), buffer.size());
    return result;
}

}  // namespace morva::cli
