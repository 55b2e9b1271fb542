/*
 * Takes a password from a descriptor to a wide string. TakePassword calls ReadPassword, which
 * picks the descriptor and prompts; ReadLine owns the buffer of raw bytes, trims the line and
 * wipes the buffer, and ReadFirstLine fills it. Results travel up as a PasswordRead, with errno
 * beside it, and TakePassword puts them into words. On POSIX the saved terminal state and its
 * descriptor are globals shared with a signal handler, so no more than one EchoOff may live at a
 * time.
 */
#include "cli/password.h"

#include "cli/console.h"
#include "cli/explain.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "platform/platform.h"

#include <io.h>
#else
#include <atomic>
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace morva::cli {
namespace {

#ifdef _WIN32
int ReadSome(int fd, char* p, std::size_t n)
{
    // _read returns an int, so a request is capped at 2^30 bytes, a count that fits; the caller
    // loops and picks up the rest.
    return ::_read(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int WriteSome(int fd, const char* p, std::size_t n)
{
    return ::_write(fd, p, static_cast<unsigned>(n));
}
bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }
void CloseFd(int fd) { ::_close(fd); }

// By its wide name: a narrow one would go through the ANSI code page and
// miss names outside it.
int OpenForReading(const std::string& file)
{
    std::basic_string<WCHAR> wide;
    if (!morva::text::Utf8ToUtf16(file, wide)) {
        errno = ENOENT;
        return -1;
    }
    return ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// Turns the console's echo off for as long as it lives. Ctrl-C ends the
// process through the console, which gives the echo back itself.
class EchoOff {
public:
    explicit EchoOff(int)
    {
        m_in = GetStdHandle(STD_INPUT_HANDLE);
        // Redirected input has no console mode, so GetConsoleMode fails and m_changed stays false;
        // the destructor then neither sets a mode nor writes a line end.
        if (m_in != INVALID_HANDLE_VALUE && GetConsoleMode(m_in, &m_mode) &&
            SetConsoleMode(m_in, m_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
            m_changed = true;
        }
    }
    ~EchoOff()
    {
        if (m_changed) {
            SetConsoleMode(m_in, m_mode);
            // The line end that was not echoed.
            ::_write(STDERR_FILENO, "\n", 1);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    HANDLE m_in = INVALID_HANDLE_VALUE;
    DWORD m_mode = 0;
    bool m_changed = false;
};
#else
ssize_t ReadSome(int fd, char* p, std::size_t n) { return ::read(fd, p, n); }
ssize_t WriteSome(int fd, const char* p, std::size_t n) { return ::write(fd, p, n); }
bool IsTerminal(int fd) { return ::isatty(fd) != 0; }
void CloseFd(int fd) { ::close(fd); }
int OpenForReading(const std::string& file)
{
    // O_NOCTTY keeps a terminal device given as the file from becoming the controlling terminal of
    // this process.
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// While a password is typed without echo, a signal that ends the process
// must give the terminal its echo back first.
struct termios g_savedTerminal;
// The descriptor whose echo is off, or -1. The handler uses g_savedTerminal when it finds a
// descriptor here, so that struct must be filled before the store.
std::atomic<int> g_echoOffFd{-1};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the default action back and raises the signal again, so that the process ends by the signal
// itself and its parent sees that in the wait status.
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
        // Without terminal settings there is nothing to change: m_fd stays -1 and the destructor
        // does nothing.
        if (::tcgetattr(fd, &g_savedTerminal) != 0) {
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = RestoreEchoAndEnd;
        sigemptyset(&sa.sa_mask);
        // The handlers go in before the echo goes off, so that no ending signal meets a silent
        // terminal without them. Until the store below, the handler finds -1 and just ends the
        // process.
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &sa, &m_old[i]);
        }
        struct termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the line end, so the cursor moves on after Enter.
        quiet.c_lflag |= ECHONL;
        g_echoOffFd.store(fd);
        // TCSAFLUSH also drops input not yet read, so keys pressed before the echo went off do not
        // become part of the password.
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            Restore();
            return;
        }
        m_fd = fd;
    }
    ~EchoOff()
    {
        // The echo comes back while the handlers are still in place; a signal in between merely
        // restores it a second time.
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
        // Cleared first, so that a signal arriving while the old actions are being put back no
        // longer touches the terminal.
        g_echoOffFd.store(-1);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &m_old[i], nullptr);
        }
    }

    int m_fd = -1;
    // What each signal did before, at the same index as in kEndingSignals.
    struct sigaction m_old[std::size(kEndingSignals)]{};
};
#endif

void WriteErr(const char* text)
{
    const std::size_t n = std::strlen(text);
    std::size_t done = 0;
    while (done < n) {
        const auto w = WriteSome(STDERR_FILENO, text + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // A prompt that cannot be written is given up without an error, and the password is still
        // read.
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
        // Tested before each read, because a read of zero bytes would look like the end of the
        // input. ReadLine's buffer holds 3 + 65536 + 2 = 65541 bytes, so the longest password with
        // its mark and CR LF just fits.
        if (have == buffer.size()) {
            return PasswordRead::TooLong;
        }
        const auto n = ReadSome(fd, buffer.data() + have, buffer.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return PasswordRead::CannotRead;
        }
        // A last line without an LF counts as a line; EmptyFile is for input that gave no byte at
        // all.
        if (n == 0) {
            lineEnd = have;
            return have == 0 ? PasswordRead::EmptyFile : PasswordRead::Ok;
        }
        const std::size_t end = have + static_cast<std::size_t>(n);
        // Scans just the new bytes, in order, so a NUL matters only ahead of the LF: "ab", LF, NUL
        // gives Ok with lineEnd 2.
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

// The first line of fd, as ReadPassword gives it; echo off for one typed at a
// terminal.
PasswordRead ReadLine(int fd, bool typed, std::string& line, int& error);

}  // namespace

void WipeBytes(void* p, std::size_t n)
{
#ifdef _WIN32
    SecureZeroMemory(p, n);
#else
    explicit_bzero(p, n);
#endif
}

void Wipe(std::string& s)
{
    if (!s.empty()) {
        WipeBytes(s.data(), s.size());
    }
    s.clear();
}

namespace {

PasswordRead ReadLine(int fd, bool typed, std::string& line, int& error)
{
    // The line, a CR before its LF, and the LF, after a byte order mark.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::vector<char> buffer(kByteOrderMark.size() + kMaxPasswordBytes + 2);
    std::size_t lineEnd = 0;
    PasswordRead result;
    // The block ends EchoOff right after the read, so the echo is back before a second prompt.
    if (typed) {
        EchoOff quiet(fd);
        result = ReadFirstLine(fd, buffer, lineEnd, error);
    } else {
        result = ReadFirstLine(fd, buffer, lineEnd, error);
    }
    if (result == PasswordRead::Ok) {
        std::size_t start = 0;
        if (std::string_view(buffer.data(), lineEnd).substr(0, kByteOrderMark.size()) ==
            kByteOrderMark) {
            start = kByteOrderMark.size();
        }
        // The test against start keeps the index inside the line when nothing follows the mark. A
        // mark and "ab" with CR LF has lineEnd 6 and start 3; dropping the CR makes lineEnd 5,
        // which leaves 2 bytes.
        if (lineEnd > start && buffer[lineEnd - 1] == '\r') {
            --lineEnd;
        }
        // The buffer has 5 spare bytes, so a line without mark or CR can be over the bound and
        // still be read as Ok.
        if (lineEnd - start > kMaxPasswordBytes) {
            result = PasswordRead::TooLong;
        } else if (lineEnd == start) {
            result = PasswordRead::EmptyLine;
        } else {
            line.reserve(lineEnd - start);
            line.assign(buffer.data() + start, lineEnd - start);
        }
    }
    // Done for every result, since a refused line has left its bytes here too.
    WipeBytes(buffer.data(), buffer.size());
    return result;
}

}  // namespace

PasswordRead ReadPassword(const std::string& file, std::string& line, int& error, bool twice)
{
    line.clear();
    error = 0;
    int fd = STDIN_FILENO;
    if (file != "-") {
        fd = OpenForReading(file);
        if (fd < 0) {
            error = errno;
            return PasswordRead::CannotOpen;
        }
    }

    PasswordRead result;
    // A pipe or a redirected file gets no prompt and is read once, even with twice set.
    if (fd == STDIN_FILENO && IsTerminal(fd)) {
        WriteErr("Password: ");
        result = ReadLine(fd, true, line, error);
        if (result == PasswordRead::Ok && twice) {
            std::string again;
            WriteErr("Password again: ");
            result = ReadLine(fd, true, again, error);
            if (result == PasswordRead::Ok && again != line) {
                result = PasswordRead::Differ;
            }
            Wipe(again);
        }
        // When the second entry fails or differs, line still holds the first.
        if (result != PasswordRead::Ok) {
            Wipe(line);
        }
    } else {
        result = ReadLine(fd, false, line, error);
    }
    if (fd != STDIN_FILENO) {
        CloseFd(fd);
    }
    return result;
}

std::string TakePassword(const char* file, WString& password, bool twice)
{
    std::string line;
    int err = 0;
    const PasswordRead read = ReadPassword(file, line, err, twice);
    const std::string named =
        std::string_view(file) == "-" ? "standard input" : "the password file " + Shown(file);
    // The runs take an empty password as key-blob mode, so an empty line or file is refused
    // instead of changing the mode unnoticed.
    const char* const keyBlob = "; leave out --password-file for key-blob mode";
    switch (read) {
    // Every other result returns from the switch with line empty, so only Ok leaves something to
    // convert and wipe.
    case PasswordRead::Ok: break;
    case PasswordRead::CannotOpen:
    case PasswordRead::CannotRead: return "cannot read " + named + ": " + ErrnoText(err);
    case PasswordRead::TooLong:
        return "the first line of " + named + " is longer than " +
               std::to_string(kMaxPasswordBytes) + " bytes";
    case PasswordRead::HasNul: return "the first line of " + named + " holds a NUL byte";
    case PasswordRead::EmptyLine: return "the first line of " + named + " is empty" + keyBlob;
    case PasswordRead::EmptyFile: return named + " is empty" + keyBlob;
    case PasswordRead::Differ: return "the two passwords typed differ";
    }
    const bool valid = morva::text::Utf8ToUtf16(line, password);
    // Wiped before valid is looked at, so that both ways out are covered.
    Wipe(line);
    if (!valid) {
        return named + " does not hold valid UTF-8";
    }
    return {};
}

void WipePassword(WString& s)
{
    if (!s.empty()) {
        // size() counts WCHAR units, while WipeBytes takes bytes.
        WipeBytes(s.data(), s.size() * sizeof(WCHAR));
    }
    s.clear();
}

}  // namespace morva::cli
