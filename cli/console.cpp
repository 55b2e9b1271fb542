#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace morva::cli {
namespace {

// 0, or the errno that stopped the write.
int WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
#ifdef _WIN32
        // The run-time writes at most an int's worth at a time.
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30));
        const int n = ::_write(fd, text.data(), chunk);
#else
        const ssize_t n = ::write(fd, text.data(), text.size());
#endif
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

#ifdef _WIN32
// The console behind a descriptor, or null: the run-time's own test answers
// yes for any character device, NUL among them.
HANDLE ConsoleOf(int fd)
{
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) ? h : nullptr;
}
#endif

std::size_t TerminalColumns(int fd)
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (HANDLE h = ConsoleOf(fd); h != nullptr && ::GetConsoleScreenBufferInfo(h, &info) &&
                                  info.srWindow.Right > info.srWindow.Left) {
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }
#else
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
#endif
    return 80;
}

}  // namespace

std::string ErrnoText(int err)
{
    char buffer[256];
#ifdef _WIN32
    if (::strerror_s(buffer, sizeof buffer, err) != 0) {
        return "error " + std::to_string(err);
    }
    return buffer;
#else
    // The GNU strerror_r gives its own string or the buffer.
    return ::strerror_r(err, buffer, sizeof buffer);
#endif
}

#ifdef _WIN32
Console::Console(int out, int err)
    : m_out(out), m_err(err), m_errIsTerminal(ConsoleOf(err) != nullptr)
{}

void Console::PrepareProcess()
{
    // Binary streams: the run log's lines end in a line feed alone, as on
    // Linux, and a password read from standard input arrives as it was sent.
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
}
#else
Console::Console(int out, int err) : m_out(out), m_err(err), m_errIsTerminal(::isatty(err) == 1) {}

void Console::PrepareProcess()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}
#endif

void Console::Out(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    ClearLocked();
    const int e = WriteAll(m_out, text);
    if (e != 0 && m_outError == 0) {
        m_outError = e;
    }
}

void Console::Err(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    ClearLocked();
    WriteAll(m_err, text);
}

void Console::Report(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    ClearLocked();
    m_progressOver = true;
    WriteAll(m_err, text);
}

void Console::Progress(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_progressOver) {
        return;
    }
    // One column short of the width: a line that fills it wraps on some
    // terminals, and \r would then go back to the wrong line.
    const std::size_t width = TerminalColumns(m_err) - 1;
    // Appended for the same reason as in Shown (explain.cpp).
    std::string line(1, '\r');
    line += text.substr(0, width);
    const std::size_t columns = line.size() - 1;
    if (columns < m_shown) {
        line.append(m_shown - columns, ' ');
    }
    WriteAll(m_err, line);
    m_shown = columns;
}

void Console::ClearProgress()
{
    std::lock_guard lock(m_mutex);
    ClearLocked();
}

void Console::AllowProgress()
{
    std::lock_guard lock(m_mutex);
    m_progressOver = false;
}

void Console::ClearLocked()
{
    if (m_shown == 0) {
        return;
    }
    // Spaces over the line rather than an escape sequence: any terminal
    // understands them.
    std::string blank = "\r";
    blank.append(m_shown, ' ');
    blank += '\r';
    WriteAll(m_err, blank);
    m_shown = 0;
}

int Console::OutputError() const
{
    std::lock_guard lock(m_mutex);
    return m_outError;
}

}  // namespace morva::cli
