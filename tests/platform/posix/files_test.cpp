// What the platform promises about files where only a POSIX system can show
// it, or only the POSIX layer has it (the portable suite checks the rest on
// both platforms): modes of new files, links, FIFOs, devices, permissions and
// file systems, sharing across processes, buffering that waits for a flush,
// errors that are never lost, worker threads, handle values, the front ends'
// run watch, and the test hooks. Every expectation is the platform's
// documented behaviour.
#include "platform/platform.h"
#include "platform/run_watch.h"
#include "platform/testing/testing.h"
#include "platform/text.h"
#include "tests/platform/file_checks.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morva::test::Bytes;
using morva::test::Pattern;
using morva::test::ReadAll;
using morva::test::TextOf;
using morva::test::ThreadCount;
using morva::test::W;
using morva::test::WriteAll;
using morva::test::WString;
using morva::testing::Op;

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        morva::testing::ResetFaults();
        // Relative to what an earlier failed test may have left open.
        base = morva::testing::OpenCount().files;
    }
    void TearDown() override
    {
        morva::testing::ResetFaults();
        EXPECT_EQ(morva::testing::OpenCount().files, base) << "the test left a handle open";
    }

    HANDLE Open(const fs::path& p, DWORD access, DWORD share, DWORD disposition)
    {
        return CreateFileW(W(p.string()).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::size_t Opened() const { return morva::testing::OpenCount().files - base; }

    morva::test::TempDir m_tmp;
    const fs::path& dir = m_tmp.Path();
    std::size_t base = 0;
};

TEST_F(Files, CreatedFilesGetMode0666LessTheUmask)
{
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        const mode_t old = ::umask(mask);
        const fs::path p = dir / ("m" + std::to_string(mask));
        HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
        ::umask(old);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(h));
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

// What the layer does not honour it refuses rather than ignores: access it
// has no use for, overlapped I/O, security attributes, templates, a
// truncation without write access, missing pointers. The platform takes most
// of them.
TEST_F(Files, BadArgumentsAreInvalidParameters)
{
    const fs::path p = dir / "f";
    WriteAll(p, "abc");
    const WString name = W(p.string());
    int dummy = 0;
    auto* attrs = reinterpret_cast<LPSECURITY_ATTRIBUTES>(&dummy);
    struct Case {
        const char* what;
        DWORD access, share;
        LPSECURITY_ATTRIBUTES attrs;
        DWORD disposition, flags;
        HANDLE templ;
    } cases[] = {
        {"no access", 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr},
        {"unknown access bit", FILE_READ_DATA | 0x4, 0, nullptr, OPEN_EXISTING,
         FILE_ATTRIBUTE_NORMAL, nullptr},
        {"overlapped flag", FILE_READ_DATA, 0, nullptr, OPEN_EXISTING, 0x40000000u, nullptr},
        {"security attributes", FILE_READ_DATA, 0, attrs, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
         nullptr},
        {"template file", FILE_READ_DATA, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
         reinterpret_cast<HANDLE>(0x1000)},
        {"truncation without write access", FILE_READ_DATA, 0, nullptr, TRUNCATE_EXISTING,
         FILE_ATTRIBUTE_NORMAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(
            CreateFileW(name.c_str(), c.access, c.share, c.attrs, c.disposition, c.flags, c.templ),
            INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CreateFileW(nullptr, FILE_READ_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TextOf(ReadAll(p)), "abc");

    HANDLE h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(h, buf, 3, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(h, buf, 3, &count, reinterpret_cast<LPOVERLAPPED>(&dummy)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetFileSizeEx(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(TextOf(ReadAll(p)), "abc");
}

// ---- Error codes of names ------------------------------------------------

// What only a POSIX system has: links that lead nowhere or to a folder,
// FIFOs, sockets and devices, none of them a file to read or write.
TEST_F(Files, NamesThatCannotBeOpenedGiveThePlatformsCodes)
{
    fs::create_directory(dir / "folder");
    WriteAll(dir / "file", "abc");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "folder", dir / "folderlink");

    // A listening socket.
    const fs::path sock = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const char* what;
        WString name;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"dangling symbolic link", W((dir / "dangling").string()), FILE_READ_DATA, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"link to a folder", W((dir / "folderlink").string()), FILE_READ_DATA, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"FIFO, reading", W((dir / "fifo").string()), FILE_READ_DATA, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"FIFO, writing", W((dir / "fifo").string()), FILE_WRITE_DATA, OPEN_ALWAYS,
         ERROR_ACCESS_DENIED},
        {"socket", W(sock.string()), FILE_READ_DATA, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"/dev/zero", W("/dev/zero"), FILE_READ_DATA, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"/dev/full", W("/dev/full"), FILE_WRITE_DATA, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"/dev/null", W("/dev/null"), FILE_WRITE_DATA, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
    };
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(morva::test::OpenFailure(c.name, c.access, FILE_SHARE_READ, c.disposition),
                  c.error);
    }
    ::close(s);
    // Nothing was created on the way: no link target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
}

// A link to a file opens that file; a link to a missing file makes it. The
// last error says which, as for the file's own name.
// The process's standard input and output by the names the system gives
// them open as streams, whatever the shell made of them: read and written in
// order from where the descriptor stands, each read filled to its size
// unless the stream ends (a pipe gives what is there), never cut, synced
// where it can be; one access each, and a reader gone is a broken pipe.
TEST_F(Files, TheStandardStreamsOpenByTheirNamesAsStreams)
{
    // Puts fd on descriptor target for as long as it lives; gtest's own
    // output waits until it is given back.
    struct Swap {
        Swap(int fd, int target) : target(target), saved(::dup(target)) { ::dup2(fd, target); }
        ~Swap()
        {
            ::dup2(saved, target);
            ::close(saved);
        }
        int target, saved;
    };
    const auto open = [](const char* name, DWORD access, DWORD disposition) {
        return CreateFileW(W(name).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const Bytes data = Pattern(2500, 4);

    // Standard input from a pipe that a slow writer fills 100 bytes at a time.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < data.size(); at += 100) {
            (void)!::write(in[1], data.data() + at, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(in[1]);
    });
    std::vector<DWORD> counts;
    Bytes got;
    DWORD writeRefused = 0;
    {
        const Swap swap(in[0], 0);
        const HANDLE h = open("/dev/stdin", FILE_READ_DATA, OPEN_EXISTING);
        if (h != INVALID_HANDLE_VALUE) {
            for (DWORD n = 1; n > 0;) {
                BYTE block[1000];
                n = 0;
                if (!ReadFile(h, block, sizeof block, &n, nullptr)) {
                    break;
                }
                counts.push_back(n);
                got.insert(got.end(), block, block + n);
            }
            CloseHandle(h);
        }
        if (open("/dev/stdin", FILE_WRITE_DATA, OPEN_ALWAYS) == INVALID_HANDLE_VALUE) {
            writeRefused = GetLastError();
        }
    }
    writer.join();
    ::close(in[0]);
    EXPECT_EQ(counts, (std::vector<DWORD>{1000, 1000, 500, 0}));
    EXPECT_EQ(got, data);
    EXPECT_EQ(writeRefused, ERROR_ACCESS_DENIED);

    // Standard output to a pipe, and to a file the shell opened for
    // appending after text of its own.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    WriteAll(dir / "log", std::string("head\n"));
    const int file = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    struct Result {
        BOOL wrote = FALSE, cut = FALSE, flushed = FALSE, closed = FALSE;
    } results[2];
    DWORD createNew = 0, brokenWrite = 0, brokenError = 0;
    {
        for (int i = 0; i < 2; ++i) {
            const Swap swap(i == 0 ? out[1] : file, 1);
            const HANDLE h = open("/dev/stdout", FILE_WRITE_DATA, OPEN_ALWAYS);
            DWORD n = 0;
            results[i].wrote = WriteFile(h, data.data(), 1000, &n, nullptr) &&
                               WriteFile(h, data.data() + 1000, 1500, &n, nullptr);
            results[i].cut = SetEndOfFile(h);
            results[i].flushed = FlushFileBuffers(h);
            results[i].closed = CloseHandle(h);
        }
        {
            const Swap swap(out[1], 1);
            if (open("/dev/stdout", FILE_WRITE_DATA, CREATE_NEW) == INVALID_HANDLE_VALUE) {
                createNew = GetLastError();
            }
        }
        // The reader goes away; SIGPIPE ignored, as morva-cli has it.
        int gone[2];
        ASSERT_EQ(::pipe(gone), 0);
        ::close(gone[0]);
        const auto old = ::signal(SIGPIPE, SIG_IGN);
        {
            const Swap swap(gone[1], 1);
            const HANDLE h = open("/dev/stdout", FILE_WRITE_DATA, OPEN_ALWAYS);
            DWORD n = 0;
            brokenWrite = WriteFile(h, data.data(), 1000, &n, nullptr) ? 1 : 0;
            brokenError = GetLastError();
            CloseHandle(h);
        }
        ::signal(SIGPIPE, old);
        ::close(gone[1]);
    }
    ::close(out[1]);
    ::close(file);
    for (const Result& r : results) {
        EXPECT_TRUE(r.wrote && r.cut && r.flushed && r.closed);
    }
    Bytes piped(data.size() + 1);
    std::size_t have = 0;
    for (ssize_t n = 1; n > 0 && have < piped.size(); have += static_cast<std::size_t>(n)) {
        n = std::max<ssize_t>(::read(out[0], piped.data() + have, piped.size() - have), 0);
        if (n == 0) {
            break;
        }
    }
    ::close(out[0]);
    piped.resize(have);
    EXPECT_EQ(piped, data);
    EXPECT_EQ(TextOf(ReadAll(dir / "log")), "head\n" + TextOf(data));
    EXPECT_EQ(createNew, ERROR_FILE_EXISTS);
    EXPECT_EQ(brokenWrite, 0u);
    EXPECT_EQ(brokenError, ERROR_BROKEN_PIPE);
}

TEST_F(Files, ASymbolicLinkToAFileWorksAsTheFile)
{
    WriteAll(dir / "target", "linked");
    fs::create_symlink("target", dir / "link");
    SetLastError(ERROR_ACCESS_DENIED);
    HANDLE h = Open(dir / "link", FILE_READ_DATA | FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char buf[16] = {};
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "linked");
    ASSERT_TRUE(WriteFile(h, "!", 1, &count, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(TextOf(ReadAll(dir / "target")), "linked!");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    fs::create_symlink("made", dir / "dangling");
    SetLastError(ERROR_ACCESS_DENIED);
    h = Open(dir / "dangling", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(fs::is_regular_file(dir / "made"));
}

// A name that is not UTF-8 (an old file from Windows, named in Windows-1250)
// is the file of those bytes, read or made; a spelling no name has makes
// nothing.
TEST_F(Files, ANameOfAnyBytesIsTheFileOfThoseBytes)
{
    const std::string old = "\xe9t\xe9", made = "\xb3\xf3"
                                                "d\x9f";
    WriteAll(dir / old, "old");
    auto name = [&](const WString& leaf) { return W(dir.string() + "/") + leaf; };

    HANDLE h = CreateFileW(name(morva::text::NameToUtf16(old)).c_str(), FILE_READ_DATA,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[8] = {};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "old");
    EXPECT_TRUE(CloseHandle(h));

    h = CreateFileW(name(morva::text::NameToUtf16(made)).c_str(), FILE_WRITE_DATA, FILE_SHARE_READ,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(WriteFile(h, "new", 3, &count, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(TextOf(ReadAll(dir / made)), "new");

    // The escaped bytes c3 a9 would be "é", whose spelling is the letter.
    h = CreateFileW(name(u"caf\xdcc3\xdca9").c_str(), FILE_WRITE_DATA, FILE_SHARE_READ, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(Files, NoPermissionIsAccessDenied)
{
    WriteAll(dir / "free", "open");
    WriteAll(dir / "locked", "secret");
    fs::create_directory(dir / "closed");
    WriteAll(dir / "closed" / "f", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    fs::permissions(dir / "closed", fs::perms::none);
    const fs::path denied[] = {dir / "locked", dir / "closed" / "f"};
    const DWORD accesses[] = {FILE_READ_DATA, FILE_WRITE_DATA};
    std::string why;
    const auto codes = morva::test::AsOrdinaryUser(
        dir,
        [&] {
            // A file the user may open first, so that the refusals below are the
            // mode bits' and nothing else's.
            HANDLE h = Open(dir / "free", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
            std::vector<DWORD> out{h == INVALID_HANDLE_VALUE ? GetLastError() : 0};
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
            for (const fs::path& p : denied) {
                for (DWORD access : accesses) {
                    h = Open(p, access, FILE_SHARE_READ, OPEN_ALWAYS);
                    out.push_back(h == INVALID_HANDLE_VALUE ? GetLastError() : 0);
                    if (h != INVALID_HANDLE_VALUE) {
                        CloseHandle(h);
                    }
                }
            }
            return out;
        },
        why);
    fs::permissions(dir / "closed", fs::perms::owner_all);
    fs::permissions(dir / "locked", fs::perms::owner_read);
    if (!codes) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(codes->size(), 5u) << why;
    EXPECT_EQ((*codes)[0], 0u) << "a file the user may read";
    for (std::size_t i = 1; i < codes->size(); ++i) {
        SCOPED_TRACE(denied[(i - 1) / 2].string() + " access " +
                     std::to_string(accesses[(i - 1) % 2]));
        EXPECT_EQ((*codes)[i], ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(TextOf(ReadAll(dir / "locked")), "secret");
}

// A tmpfs of the test's own, where the system lets the test mount one.
class Mount {
public:
    Mount(const fs::path& where, const char* options, unsigned long flags) : m_where(where)
    {
        fs::create_directory(where);
        m_ok = ::mount("tmpfs", where.c_str(), "tmpfs", flags, options) == 0;
        m_errno = errno;
    }
    ~Mount()
    {
        if (m_ok) {
            ::umount(m_where.c_str());
        }
    }
    bool ok() const { return m_ok; }
    std::string why() const
    {
        return std::string("cannot mount a tmpfs: ") + std::strerror(m_errno);
    }

private:
    fs::path m_where;
    bool m_ok = false;
    int m_errno = 0;
};

TEST_F(Files, AReadOnlyFileSystemIsWriteProtected)
{
    Mount ro(dir / "ro", "size=64k", MS_RDONLY);
    if (!ro.ok()) {
        GTEST_SKIP() << ro.why();
    }
    EXPECT_EQ(Open(dir / "ro" / "new", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
}

// The descriptor behind a handle, as the system reports it: not inherited by
// programs that the process starts, and blocking again after the open.
TEST_F(Files, DescriptorsCloseOnExecAndBlock)
{
    const fs::path p = dir / "fd";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string flagsLine;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != fs::canonical(p)) {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) == 0) {
                flagsLine = line.substr(6);
            }
        }
    }
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_FALSE(flagsLine.empty()) << "no descriptor names the file";
    const long flags = std::strtol(flagsLine.c_str(), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
}

// ---- Sharing ---------------------------------------------------------------

// Another process that opens a file through the layer and holds it until it
// goes. It is made before this process opens anything of the file, so only
// the rule across processes stands between the two.
class OtherProcess {
public:
    OtherProcess(const fs::path& p, DWORD access, DWORD share)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            HANDLE h = CreateFileW(W(p.string()).c_str(), access, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            char go = 0;
            // Holds the file until told, or until this process is gone.
            if (::write(up[1], &code, sizeof code) == sizeof code) {
                [[maybe_unused]] const ssize_t told = ::read(down[0], &go, 1);
            }
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        m_down = down[1];
        if (m_pid < 0 || ::read(up[0], &m_code, sizeof m_code) != sizeof m_code) {
            m_code = ~DWORD{0};
        }
        ::close(up[0]);
    }
    ~OtherProcess() { End(); }

    // 0 when its open succeeded, or the code it failed with.
    DWORD OpenCode() const { return m_code; }
    // Closes the file and ends, or is killed first.
    void End(bool kill = false)
    {
        if (m_pid > 0) {
            if (kill) {
                ::kill(m_pid, SIGKILL);
            }
            ::close(m_down);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_down = -1;
    DWORD m_code = ~DWORD{0};
};

// The rule holds across processes: an open that another process's handle does
// not admit, or whose own sharing does not admit that handle, is refused just
// the same, under any of the file's names, and admitted once that process has
// closed the file or was killed.
TEST_F(Files, SharingHoldsAcrossProcesses)
{
    const fs::path file = dir / "x";
    WriteAll(file, "original");
    fs::create_hard_link(file, dir / "hard");
    fs::create_symlink("x", dir / "soft");
    const fs::path aliases[] = {file, dir / "hard", dir / "soft"};

    const DWORD R = FILE_READ_DATA, Wr = FILE_WRITE_DATA, RW = GENERIC_READ | GENERIC_WRITE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        const char* what;
        DWORD access1, share1;  // the other process's handle
        DWORD access2, share2, disposition2;
        bool ok;
    } cases[] = {
        {"source, then a destination", R, SR, Wr, SR, OPEN_ALWAYS, false},
        {"source, then a truncating open", R, SR, Wr, SR | SW, CREATE_ALWAYS, false},
        {"destination, then a source", Wr, SR, R, SR, OPEN_EXISTING, false},
        {"destination, then a destination", Wr, SR, Wr, SR, OPEN_ALWAYS, false},
        {"a reader sharing nothing, then a reader", R, 0, R, SR, OPEN_EXISTING, false},
        {"a reader, then a reader sharing nothing", R, SR, R, 0, OPEN_EXISTING, false},
        {"read and write sharing nothing, then a measure", RW, 0, R, SR | SW, OPEN_EXISTING, false},
        {"source, then a source", R, SR, R, SR, OPEN_EXISTING, true},
        {"destination, then a measure", Wr, SR, R, SR | SW, OPEN_EXISTING, true},
        {"a measure, then a destination", R, SR | SW, Wr, SR, OPEN_EXISTING, true},
        {"read and write, both shared both ways", RW, SR | SW, RW, SR | SW, OPEN_EXISTING, true},
    };
    for (const auto& c : cases) {
        for (const auto& alias : aliases) {
            for (const bool killed : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " via " + alias.string() +
                             (killed ? ", the other killed" : ""));
                OtherProcess other(file, c.access1, c.share1);
                ASSERT_EQ(other.OpenCode(), 0u);
                SetLastError(0);
                HANDLE second = Open(alias, c.access2, c.share2, c.disposition2);
                if (c.ok) {
                    EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
                    EXPECT_TRUE(CloseHandle(second));
                } else {
                    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
                    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
                    if (second != INVALID_HANDLE_VALUE) {
                        CloseHandle(second);
                    }
                }
                other.End(killed);
                EXPECT_EQ(TextOf(ReadAll(file)), "original");
                second = Open(alias, c.access2, c.share2, OPEN_EXISTING);
                EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
                EXPECT_TRUE(CloseHandle(second));
            }
        }
    }
}

// ---- Buffering is invisible ----------------------------------------------

TEST_F(Files, SmallWritesAreGatheredUntilAFlush)
{
    const fs::path p = dir / "gather";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes block = Pattern(1000, 5);
    DWORD count = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(WriteFile(h, block.data(), 1000, &count, nullptr));
    }
    // The layer holds them (no system call per block); the size counts them.
    EXPECT_EQ(fs::file_size(p), 0u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10000);
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(fs::file_size(p), 10000u);
    ASSERT_TRUE(CloseHandle(h));
}

// ---- No error is lost ------------------------------------------------------

// The file size limit of the process, with SIGXFSZ ignored, makes writes past
// the limit fail with EFBIG: a disk that is full at a chosen size.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lim = m_old;
        lim.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

enum class Flusher { Write, Cut, Flush, Close };

// Makes the call that has to write out what h holds, and checks that it fails
// with ERROR_DISK_FULL; a close is left to the caller. WriteFile goes on
// writing blocks until one fails, for more bytes than a handle holds behind
// its caller (its ring included, in the streaming run of this suite); those
// it accepts meanwhile join accepted.
void ExpectDiskFullAt(Flusher by, HANDLE h, Bytes* accepted = nullptr)
{
    SetLastError(0);
    switch (by) {
    case Flusher::Write: {
        const Bytes block = Pattern(1000, 9);
        DWORD count = 0;
        BOOL ok = TRUE;
        for (int i = 0; i < 12000 && ok; ++i) {
            ok = WriteFile(h, block.data(), 1000, &count, nullptr);
            if (ok && accepted != nullptr) {
                accepted->insert(accepted->end(), block.begin(), block.end());
            }
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        break;
    }
    case Flusher::Cut:
        EXPECT_FALSE(SetEndOfFile(h));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        break;
    case Flusher::Flush:
        EXPECT_FALSE(FlushFileBuffers(h));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        break;
    case Flusher::Close: break;
    }
}

TEST_F(Files, AWriteErrorFailsTheCallThatFlushes)
{
    const struct {
        const char* what;
        Flusher by;
    } cases[] = {
        {"a WriteFile that overflows the buffer", Flusher::Write},
        {"SetEndOfFile", Flusher::Cut},
        {"FlushFileBuffers", Flusher::Flush},
        {"CloseHandle", Flusher::Close},
    };
    const Bytes block = Pattern(1000, 9);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / ("full" + std::to_string(n++));
        HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FileSizeLimit limit(10000);
        ASSERT_TRUE(limit.ok());
        DWORD count = 0;
        // 20 blocks: twice what fits, all still held by the layer.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(WriteFile(h, block.data(), 1000, &count, nullptr));
        }
        ExpectDiskFullAt(c.by, h);
        // What could not be written is still held, so the close fails too.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(Opened(), 0u);
        EXPECT_EQ(fs::file_size(p), 10000u);
    }
}

TEST_F(Files, AFullFileSystemIsDiskFullAtTheFlush)
{
    Mount small(dir / "small", "size=64k", 0);
    if (!small.ok()) {
        GTEST_SKIP() << small.why();
    }
    HANDLE h = Open(dir / "small" / "f", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes block = Pattern(1000, 1);
    DWORD count = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(WriteFile(h, block.data(), 1000, &count, nullptr));
    }
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// A file that outgrows the layer's buffers is written out behind the caller.
// A write error there is reported by the call that next needs those bytes
// written (a write, the size cut, the flush, the close), and nothing accepted
// is lost: once the disk has room, a flush writes every accepted block, in
// order.
TEST_F(Files, AWriteErrorBehindTheCallerFailsALaterCallAndLosesNothing)
{
    const struct {
        const char* what;
        Flusher by;
    } cases[] = {
        {"WriteFile", Flusher::Write},
        {"SetEndOfFile", Flusher::Cut},
        {"FlushFileBuffers", Flusher::Flush},
        {"CloseHandle", Flusher::Close},
    };
    const std::size_t limit = 10000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / ("behind" + std::to_string(n++));
        HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Bytes accepted;
        {
            FileSizeLimit full(limit);
            ASSERT_TRUE(full.ok());
            // 600 blocks, over two of the layer's buffers. A write may already
            // fail here, when the error behind it has come back; it then
            // accepts nothing.
            DWORD count = 0;
            BOOL ok = TRUE;
            for (unsigned i = 0; i < 600 && ok; ++i) {
                const Bytes block = Pattern(1000, 1000 + i);
                SetLastError(0);
                ok = WriteFile(h, block.data(), 1000, &count, nullptr);
                if (ok) {
                    EXPECT_EQ(count, 1000u);
                    accepted.insert(accepted.end(), block.begin(), block.end());
                } else {
                    EXPECT_EQ(count, 0u);
                    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
                }
            }
            ExpectDiskFullAt(c.by, h, &accepted);
            if (c.by == Flusher::Close) {
                EXPECT_FALSE(CloseHandle(h));
                EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
                EXPECT_EQ(Opened(), 0u);
            }
            EXPECT_EQ(fs::file_size(p), limit);
        }
        EXPECT_GT(accepted.size(), 256 * 1024u) << "no write went beyond one buffer";
        if (c.by == Flusher::Close) {
            const Bytes got = ReadAll(p);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), accepted.begin()));
            continue;
        }
        // Room again: the held blocks go out, the first of them where the
        // error stopped them.
        EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(ReadAll(p), accepted);
    }
}

// Where the system gives the process no thread, the layer does the work of its
// threads in the caller's: every byte still goes out and comes back in order,
// and a write error is held and reported as with threads.
TEST_F(Files, WithoutThreadsEveryByteStillGoesOutAndNoErrorIsLost)
{
    const Bytes data = Pattern(3 * 1024 * 1024 + 500, 51);
    const Bytes block = Pattern(1000, 52);
    std::string why;
    const auto codes = morva::test::WithoutThreads(
        dir,
        [&] {
            std::vector<DWORD> out;
            const DWORD threads = ThreadCount();
            auto code = [](BOOL ok) { return ok ? DWORD(0) : GetLastError(); };

            HANDLE h = Open(dir / "through", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
            DWORD count = 0;
            BOOL ok = h != INVALID_HANDLE_VALUE;
            for (std::size_t at = 0; ok && at < data.size(); at += 1000) {
                ok = WriteFile(h, data.data() + at,
                               static_cast<DWORD>(std::min<std::size_t>(1000, data.size() - at)),
                               &count, nullptr);
            }
            ok = ok && FlushFileBuffers(h);
            out.push_back(code(ok && CloseHandle(h)));
            h = Open(dir / "through", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
            Bytes back, buf(1000);
            ok = h != INVALID_HANDLE_VALUE;
            for (count = 1; ok && count > 0;) {
                ok = ReadFile(h, buf.data(), 1000, &count, nullptr);
                back.insert(back.end(), buf.begin(), buf.begin() + count);
            }
            out.push_back(code(ok && CloseHandle(h)));
            out.push_back(back == data);

            // Over two buffers' worth of blocks into a file that holds 10000 bytes.
            h = Open(dir / "full", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
            Bytes accepted;
            {
                FileSizeLimit limit(10000);
                for (int i = 0; i < 600 && h != INVALID_HANDLE_VALUE; ++i) {
                    if (WriteFile(h, block.data(), 1000, &count, nullptr)) {
                        accepted.insert(accepted.end(), block.begin(), block.end());
                    }
                }
                out.push_back(code(FlushFileBuffers(h)));
            }
            out.push_back(code(FlushFileBuffers(h)));
            out.push_back(code(CloseHandle(h)));
            out.push_back(accepted.size() > 256 * 1024 && ReadAll(dir / "full") == accepted);
            out.push_back(ThreadCount() == threads);
            return out;
        },
        why);
    if (!codes) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(codes->size(), 8u) << why;
    EXPECT_EQ((*codes)[0], 0u) << "writing through the layer";
    EXPECT_EQ((*codes)[1], 0u) << "reading back";
    EXPECT_EQ((*codes)[2], 1u) << "the bytes read back are those written";
    EXPECT_EQ((*codes)[3], ERROR_DISK_FULL) << "the flush of a full file";
    EXPECT_EQ((*codes)[4], 0u) << "the flush once there is room";
    EXPECT_EQ((*codes)[5], 0u) << "the close";
    EXPECT_EQ((*codes)[6], 1u) << "every accepted block, in order";
    EXPECT_EQ((*codes)[7], 1u) << "the layer made no thread";
}

// ---- Handles ---------------------------------------------------------------

// A handle's value never comes back once it is closed, and no value near a
// live one is a handle: the platform reuses values, and takes a handle's
// value with its lowest bits set for the handle itself.
TEST_F(Files, ClosedAndNearbyHandleValuesAreRefused)
{
    HANDLE closed = Open(dir / "c", FILE_READ_DATA | FILE_WRITE_DATA, 0, CREATE_NEW);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE live = Open(dir / "c", FILE_READ_DATA | FILE_WRITE_DATA, 0, OPEN_EXISTING);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    EXPECT_NE(live, closed) << "a handle value came back";

    const HANDLE bad[] = {closed,
                          reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(live) + 1)};
    for (HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
        morva::test::ExpectNoHandle(h);
    }
    EXPECT_EQ(Opened(), 1u);
    EXPECT_TRUE(CloseHandle(live));
}

TEST_F(Files, OpenFileCountFollowsOpensAndCloses)
{
    std::vector<HANDLE> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(Open(dir / ("n" + std::to_string(i)), FILE_WRITE_DATA, 0, CREATE_NEW));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(Opened(), handles.size());
    }
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(Opened(), 0u);
}

// The front ends' progress and cancel: what a watched thread read of the
// first file it opened for reading, and reads that stop once cancelled while
// everything else goes on.
TEST_F(Files, AWatchedThreadCountsItsSourceAndCancelStopsOnlyItsReads)
{
    WriteAll(dir / "source", Pattern(5000, 1));
    WriteAll(dir / "other", Pattern(700, 2));
    morva::platform::RunWatch watch;
    EXPECT_EQ(watch.SourceSize(), -1);
    HANDLE source = Open(dir / "source", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE other = Open(dir / "other", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE out = Open(dir / "out", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(watch.SourceSize(), 5000);

    unsigned char buf[3000];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(source, buf, 3000, &got, nullptr));
    ASSERT_TRUE(ReadFile(other, buf, 3000, &got, nullptr));
    EXPECT_EQ(got, 700u);
    ASSERT_TRUE(ReadFile(source, buf, 3000, &got, nullptr));
    EXPECT_EQ(got, 2000u);
    EXPECT_EQ(watch.BytesRead(), 5000u) << "only the source's bytes count";

    // Another thread's reads neither count nor stop.
    std::thread([&] {
        HANDLE h = Open(dir / "other", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
        unsigned char b[100];
        DWORD n = 0;
        watch.Cancel();
        EXPECT_TRUE(ReadFile(h, b, 100, &n, nullptr));
        EXPECT_EQ(n, 100u);
        CloseHandle(h);
    }).join();
    EXPECT_TRUE(watch.Cancelled());
    EXPECT_EQ(watch.BytesRead(), 5000u);

    // Cancelled: the watched thread's reads fail and read nothing; writes go on.
    got = 123;
    EXPECT_FALSE(ReadFile(other, buf, 100, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(got, 0u);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(out, "abc", 3, &put, nullptr));
    EXPECT_TRUE(FlushFileBuffers(out));
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_EQ(TextOf(ReadAll(dir / "out")), "abc");
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(CloseHandle(source));
}

TEST_F(Files, ReadsWorkAgainOnceTheWatchIsGone)
{
    WriteAll(dir / "source", Pattern(100, 1));
    HANDLE h = Open(dir / "source", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    unsigned char buf[100];
    DWORD got = 0;
    {
        morva::platform::RunWatch watch;
        watch.Cancel();
        EXPECT_FALSE(ReadFile(h, buf, 10, &got, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(watch.SourceSize(), -1) << "a file opened before the watch is no source of its";
    }
    EXPECT_TRUE(ReadFile(h, buf, 100, &got, nullptr));
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Files, ThreadsUseTheirOwnHandlesAtOnce)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const Bytes data = Pattern(5000, t);
            for (int i = 0; i < 50; ++i) {
                const fs::path p = dir / ("t" + std::to_string(t));
                HANDLE h = CreateFileW(W(p.string()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                DWORD count = 0;
                Bytes back(5000);
                if (h == INVALID_HANDLE_VALUE ||
                    !WriteFile(h, data.data(), 5000, &count, nullptr) || !CloseHandle(h)) {
                    ++failures;
                    continue;
                }
                h = CreateFileW(W(p.string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h == INVALID_HANDLE_VALUE || !ReadFile(h, back.data(), 5000, &count, nullptr) ||
                    count != 5000 || back != data || !CloseHandle(h)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, 0);
}

// A handle closed by one thread while another writes through it: each call
// either comes before the close, and its bytes reach the file, or after it, and
// is refused; none crashes or loses what it accepted.
TEST_F(Files, AHandleClosedWhileAnotherThreadWritesRefusesTheRestAndKeepsWhatItTook)
{
    const fs::path p = dir / "closed-meanwhile";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Each block begins with its number, so that the file shows their order.
    Bytes block = Pattern(1000, 61);
    std::atomic<std::size_t> accepted{0};
    DWORD lastError = 0;
    std::thread writer([&] {
        DWORD count = 0;
        for (;;) {
            const std::size_t n = accepted;
            std::memcpy(block.data(), &n, sizeof n);
            if (!WriteFile(h, block.data(), 1000, &count, nullptr)) {
                break;
            }
            ++accepted;
        }
        lastError = GetLastError();
    });
    // Well into writing behind the caller before the close.
    while (accepted < 2000) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(CloseHandle(h));
    writer.join();
    EXPECT_EQ(lastError, ERROR_INVALID_HANDLE);
    const Bytes got = ReadAll(p);
    ASSERT_EQ(got.size(), accepted * 1000);
    for (std::size_t n = 0; n < accepted; ++n) {
        std::memcpy(block.data(), &n, sizeof n);
        ASSERT_TRUE(std::equal(block.begin(), block.end(), got.begin() + n * 1000))
            << "block " << n;
    }
}

// A call that waits on the device holds up its own handle and no other: while
// one handle's flush, or its close, is held where it would wait for the
// device, other handles open, write behind, flush, measure, read and close,
// and a call on the handle being closed is refused at once.
TEST_F(Files, AHandleWaitingOnTheDeviceHoldsUpNoOtherHandle)
{
    using namespace std::chrono_literals;
    const Bytes data = Pattern(600000, 71);
    WriteAll(dir / "measured", Pattern(1234, 72));
    for (const Op op : {Op::FlushFileBuffers, Op::CloseHandle}) {
        const std::string name = morva::testing::OpName(op);
        SCOPED_TRACE(name);
        const fs::path slow = dir / ("slow-" + name);
        HANDLE h = Open(slow, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD count = 0;
        for (std::size_t at = 0; at < data.size(); at += 1000) {
            ASSERT_TRUE(WriteFile(h, data.data() + at, 1000, &count, nullptr));
        }

        morva::testing::HoldNext(op);
        DWORD slowCode = 0;
        std::thread waiting([&] {
            const BOOL ok = op == Op::FlushFileBuffers ? FlushFileBuffers(h) : CloseHandle(h);
            slowCode = ok ? 0 : GetLastError();
        });
        const bool held = morva::testing::WaitUntilHeld(op, 60s);
        EXPECT_TRUE(held) << "the call never reached the device";

        // On a thread of its own, so that a layer that stalls it fails the
        // test instead of hanging the suite.
        auto others = std::async(std::launch::async, [&] {
            std::vector<DWORD> codes;
            auto code = [&](BOOL ok) { codes.push_back(ok ? 0 : GetLastError()); };
            const fs::path p = dir / ("other-" + name);
            const Bytes mine = Pattern(300000, 73);
            DWORD n = 0;
            HANDLE o = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
            code(o != INVALID_HANDLE_VALUE);
            for (std::size_t at = 0; at < mine.size(); at += 1000) {
                WriteFile(o, mine.data() + at, 1000, &n, nullptr);
            }
            code(FlushFileBuffers(o));
            code(CloseHandle(o));
            HANDLE m = Open(dir / "measured", FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING);
            LARGE_INTEGER size{};
            code(GetFileSizeEx(m, &size));
            codes.push_back(static_cast<DWORD>(size.QuadPart));
            code(CloseHandle(m));
            HANDLE r = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
            Bytes back(mine.size());
            code(ReadFile(r, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
            codes.push_back(back == mine);
            code(CloseHandle(r));
            if (op == Op::CloseHandle) {
                code(WriteFile(h, data.data(), 1000, &n, nullptr));
            }
            return codes;
        });
        const bool finished = others.wait_for(60s) == std::future_status::ready;
        morva::testing::Release(op);
        waiting.join();
        EXPECT_TRUE(finished) << "the other handles waited for the held call";
        const std::vector<DWORD> codes = others.get();
        std::vector<DWORD> expected = {0, 0, 0, 0, 1234, 0, 0, 1, 0};
        if (op == Op::CloseHandle) {
            expected.push_back(ERROR_INVALID_HANDLE);
        }
        EXPECT_EQ(codes, expected);
        EXPECT_EQ(slowCode, 0u);
        if (op == Op::FlushFileBuffers) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(ReadAll(slow), data);
    }
}

// ---- Fault injection -------------------------------------------------------

TEST_F(Files, InjectedFaultsFailTheChosenCall)
{
    const fs::path p = dir / "faults";
    WriteAll(p, "content");

    morva::testing::FailNth(Op::CreateFileW, 1, ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(Open(dir / "never", FILE_WRITE_DATA, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_EQ(Opened(), 0u);

    HANDLE h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD count = 99;
    morva::testing::FailNth(Op::ReadFile, 2, ERROR_IO_DEVICE);
    ASSERT_TRUE(ReadFile(h, buf, 2, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "co");
    EXPECT_FALSE(ReadFile(h, buf, 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_EQ(count, 0u);
    // The failed call did nothing: the next read goes on where the first ended.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "ntent");
    EXPECT_EQ(morva::testing::CallCount(Op::ReadFile), 3u);

    // A close made to fail still closes.
    morva::testing::FailNth(Op::CloseHandle, 1, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Opened(), 0u);

    // Each of the other operations, failed once with a chosen code.
    h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    const DWORD code = 0xABCD;
    morva::testing::FailNth(Op::WriteFile, 1, code);
    EXPECT_FALSE(WriteFile(h, "zz", 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), code);
    morva::testing::FailNth(Op::SetEndOfFile, 1, code);
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), code);
    morva::testing::FailNth(Op::FlushFileBuffers, 1, code);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), code);
    morva::testing::FailNth(Op::GetFileSizeEx, 1, code);
    EXPECT_FALSE(GetFileSizeEx(h, &size));
    EXPECT_EQ(GetLastError(), code);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(TextOf(ReadAll(p)), "content");  // nothing was written or cut
}

}  // namespace
