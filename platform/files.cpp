// Files: CreateFileW, ReadFile, WriteFile, SetEndOfFile, FlushFileBuffers,
// GetFileSizeEx and CloseHandle on top of POSIX descriptors.
//
// Handles are keys into a table, never pointers, so a stale or made-up value
// is refused instead of dereferenced; values are never reused in a process.
// One mutex guards the table and every handle's state; each call takes it once.
//
// The engine moves data in 1000-byte blocks. Each handle owns one buffer,
// allocated at open, that serves either as read-ahead or as a write gather, so
// a block costs a memcpy instead of a system call. Pending writes are written
// out before anything that must see them (a read, a size cut, a flush, the
// close), and their errors fail that call: nothing is dropped silently.
#include "internal.h"
#include "testing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <memory>

static_assert(sizeof(off_t) == 8, "the layer needs 64-bit file offsets");

namespace {

using morva::testing::Op;
using morva::testing::ShouldFail;

// Not declared by the interface header: the code CREATE_NEW fails with when
// the name exists already.
constexpr DWORD kErrorFileExists = 80;

constexpr std::size_t kBufferSize = 256 * 1024;

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Access and sharing reduced to two bits: 1 read, 2 write.
constexpr unsigned kRead = 1;
constexpr unsigned kWrite = 2;

struct File {
    int fd = -1;
    unsigned access = 0;  // kRead | kWrite
    unsigned share = 0;   // kRead | kWrite: what this handle lets others do
    dev_t dev = 0;
    ino_t ino = 0;
    // Another handle of this process may write the same file, or this one
    // writes while others read it: every call then goes straight to the
    // descriptor, so that all handles see the same bytes.
    bool direct = false;
    off_t kpos = 0;          // the descriptor's offset
    std::size_t rpos = 0;    // read-ahead: unread bytes are buf[rpos, rlen)
    std::size_t rlen = 0;
    std::size_t wlen = 0;    // pending writes: buf[0, wlen), due at kpos
    unsigned char buf[kBufferSize];
};

std::mutex g_mutex;
std::unordered_map<std::uintptr_t, std::unique_ptr<File>> g_files;
// Handle values step by 4 from here, as the platform's do; never reused.
std::uintptr_t g_nextHandle = 0x1000;

File* Find(HANDLE h)
{
    auto it = g_files.find(reinterpret_cast<std::uintptr_t>(h));
    return it == g_files.end() ? nullptr : it->second.get();
}

// Fails with code: sets the last error and gives FALSE.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Writes out the pending bytes. On an error the bytes not yet written stay
// held, so a later flush (at the latest the close) tries them again and
// reports again; nothing accepted is forgotten. Returns 0 or the error code.
DWORD WritePending(File& f)
{
    std::size_t done = 0;
    DWORD error = 0;
    while (done < f.wlen) {
        const ssize_t n = ::write(f.fd, f.buf + done, f.wlen - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = morva::layer::ErrorFromErrno(errno);
            break;
        }
        if (n == 0) {
            error = ERROR_DISK_FULL;
            break;
        }
        done += static_cast<std::size_t>(n);
        f.kpos += n;
    }
    if (done > 0 && done < f.wlen)
        std::memmove(f.buf, f.buf + done, f.wlen - done);
    f.wlen -= done;
    return error;
}

// Gives back the read-ahead: the descriptor moves back to the logical
// position. Returns 0 or the error code.
DWORD DropReadAhead(File& f)
{
    const std::size_t unread = f.rlen - f.rpos;
    if (unread > 0) {
        const off_t back = f.kpos - static_cast<off_t>(unread);
        if (::lseek(f.fd, back, SEEK_SET) < 0)
            return morva::layer::ErrorFromErrno(errno);
        f.kpos = back;
    }
    f.rpos = f.rlen = 0;
    return 0;
}

// Reads up to n bytes straight from the descriptor, looping over short reads
// and interruptions until n bytes or the end of the file.
DWORD ReadDirect(File& f, unsigned char* out, std::size_t n, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(f.fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return morva::layer::ErrorFromErrno(errno);
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
        f.kpos += r;
    }
    return 0;
}

DWORD WriteDirect(File& f, const unsigned char* in, std::size_t n, std::size_t& put)
{
    put = 0;
    while (put < n) {
        const ssize_t w = ::write(f.fd, in + put, n - put);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return morva::layer::ErrorFromErrno(errno);
        }
        if (w == 0)
            return ERROR_DISK_FULL;
        put += static_cast<std::size_t>(w);
        f.kpos += w;
    }
    return 0;
}

// The code for a missing name: a missing file (2) when its folder exists,
// a missing folder on the path (3) otherwise.
DWORD MissingNameError(const std::string& path)
{
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const std::string::size_type slash = path.rfind('/', end - 1);
    std::string parent;
    if (slash == std::string::npos)
        parent = ".";
    else if (slash == 0)
        parent = "/";
    else
        parent = path.substr(0, slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                     : morva::layer::ErrorFromErrno(errno);
    return S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// True when the last component of the path holds blanks and nothing else.
// The desktop platform strips trailing blanks from names, so such a name
// never names a file there; here it would create one called "   ".
bool LastComponentIsBlanks(const std::string& path)
{
    std::string::size_type end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    std::string::size_type begin = path.rfind('/', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (begin >= end)
        return false;
    for (std::string::size_type i = begin; i < end; ++i)
        if (path[i] != ' ')
            return false;
    return true;
}

}  // namespace

namespace morva::layer {

std::size_t OpenFileCount()
{
    std::lock_guard lock(g_mutex);
    return g_files.size();
}

}  // namespace morva::layer

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (ShouldFail(Op::CreateFileW))
        return INVALID_HANDLE_VALUE;

    auto fail = [](DWORD code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };

    // What this layer can honour; anything else is refused rather than
    // silently ignored.
    const bool truncates =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if (lpFileName == nullptr || lpSecurityAttributes != nullptr || hTemplateFile != nullptr ||
        (dwDesiredAccess & ~(kReadRights | kWriteRights)) != 0 || dwDesiredAccess == 0 ||
        (dwShareMode & ~kShareAll) != 0 || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwFlagsAndAttributes != 0 && dwFlagsAndAttributes != FILE_ATTRIBUTE_NORMAL) ||
        (truncates && (dwDesiredAccess & kWriteRights) == 0))
        return fail(ERROR_INVALID_PARAMETER);

    std::string path;
    if (!morva::layer::Utf16ToUtf8(lpFileName, path))
        return fail(ERROR_INVALID_NAME);
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    if (LastComponentIsBlanks(path))
        return fail(ERROR_INVALID_NAME);
    if (path.size() >= PATH_MAX)
        return fail(ERROR_FILENAME_EXCED_RANGE);

    unsigned access = 0;
    if (dwDesiredAccess & kReadRights)
        access |= kRead;
    if (dwDesiredAccess & kWriteRights)
        access |= kWrite;
    const unsigned share = ((dwShareMode & FILE_SHARE_READ) ? kRead : 0) |
                           ((dwShareMode & FILE_SHARE_WRITE) ? kWrite : 0);

    // The buffer comes first, so that nothing is created when it cannot be had.
    std::unique_ptr<File> file(new (std::nothrow) File);
    if (!file)
        return fail(ERROR_NOT_ENOUGH_MEMORY);

    std::lock_guard lock(g_mutex);

    // Folders, FIFOs, sockets and devices are refused before they are opened:
    // opening some of them has effects of its own, and none of them is a file
    // that a run could read to its end or write safely.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);
    } else if (errno != ENOENT) {
        return fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : morva::layer::ErrorFromErrno(errno));
    }

    // O_NONBLOCK: should the name turn into a FIFO after the check above, the
    // open still returns at once and the check below refuses it.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= access == (kRead | kWrite) ? O_RDWR : access == kWrite ? O_WRONLY : O_RDONLY;

    int fd = -1;
    bool created = false;
    for (int attempt = 0; fd < 0; ++attempt) {
        int err = 0;
        if (dwCreationDisposition == CREATE_NEW) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                created = true;
                break;
            }
            err = errno;
            if (err == EINTR)
                continue;
            if (err == EEXIST)
                return fail(kErrorFileExists);
        } else {
            fd = ::open(path.c_str(), flags);
            if (fd >= 0)
                break;
            err = errno;
            if (err == EINTR)
                continue;
            if (err == ENOENT && (dwCreationDisposition == CREATE_ALWAYS ||
                                  dwCreationDisposition == OPEN_ALWAYS)) {
                // Created apart from the plain open, so that the layer knows
                // whether it made the file and can take it back on a failure.
                fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
                if (fd >= 0) {
                    created = true;
                    break;
                }
                err = errno;
                struct stat link;
                if (err == EEXIST && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                    // A symbolic link to a missing file. As a link to a file
                    // opens that file, this one creates the file it names.
                    // The layer did not make the name itself, so a failure
                    // below takes nothing back.
                    fd = ::open(path.c_str(), flags | O_CREAT, 0666);
                    if (fd >= 0)
                        break;
                    err = errno;
                    if (err == EINTR && attempt < 16)
                        continue;
                    if (err == ENOENT)
                        return fail(ERROR_PATH_NOT_FOUND);  // it points into a missing folder
                }
                if ((err == EEXIST || err == EINTR) && attempt < 16)
                    continue;  // made or removed by someone else meanwhile
            }
        }
        if (err == ENOENT)
            return fail(MissingNameError(path));
        if (err == ENXIO || err == ENODEV || err == EWOULDBLOCK)
            return fail(ERROR_ACCESS_DENIED);  // a FIFO without reader, a device
        return fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : morva::layer::ErrorFromErrno(err));
    }

    auto refuse = [&](DWORD code) {
        ::close(fd);
        if (created)
            ::unlink(path.c_str());
        return fail(code);
    };

    if (::fstat(fd, &st) != 0)
        return refuse(morva::layer::ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(ERROR_ACCESS_DENIED);

    // Sharing among this process's handles, by the file's identity, so that
    // one file under two names is still one file.
    bool othersOpen = false;
    bool writerInvolved = (access & kWrite) != 0;
    for (const auto& [value, other] : g_files) {
        if (other->dev != st.st_dev || other->ino != st.st_ino)
            continue;
        if ((access & ~other->share) != 0 || (other->access & ~share) != 0)
            return refuse(ERROR_SHARING_VIOLATION);
        othersOpen = true;
        if (other->access & kWrite)
            writerInvolved = true;
    }

    // Only now, with the sharing check passed, may an existing file be cut.
    if (truncates && !created) {
        int r;
        do
            r = ::ftruncate(fd, 0);
        while (r != 0 && errno == EINTR);
        if (r != 0)
            return refuse(morva::layer::ErrorFromErrno(errno));
    }

    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return refuse(morva::layer::ErrorFromErrno(errno));

    file->fd = fd;
    file->access = access;
    file->share = share;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->direct = othersOpen && writerInvolved;

    if (file->direct) {
        // Bytes that other handles hold must reach the file before this one
        // reads it, and their read-ahead may go stale from now on. A pending
        // write that fails here stays held and is reported by that handle's
        // next write, flush or close.
        for (const auto& [value, other] : g_files) {
            if (other->dev != st.st_dev || other->ino != st.st_ino)
                continue;
            other->direct = true;
            WritePending(*other);
            DropReadAhead(*other);
        }
    }

    const std::uintptr_t value = g_nextHandle;
    try {
        g_files.emplace(value, std::move(file));
    } catch (const std::bad_alloc&) {
        return refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
    g_nextHandle += 4;
    return reinterpret_cast<HANDLE>(value);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    if (ShouldFail(Op::ReadFile))
        return FALSE;
    if (lpNumberOfBytesRead == nullptr || lpOverlapped != nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0))
        return Fail(ERROR_INVALID_PARAMETER);

    std::lock_guard lock(g_mutex);
    File* f = Find(hFile);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if ((f->access & kRead) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (f->wlen > 0) {
        if (const DWORD e = WritePending(*f))
            return Fail(e);
    }

    if (nNumberOfBytesToRead == 0)
        return TRUE;
    auto* out = static_cast<unsigned char*>(lpBuffer);
    const std::size_t want = nNumberOfBytesToRead;
    std::size_t done = 0;
    DWORD error = 0;

    if (f->direct) {
        error = ReadDirect(*f, out, want, done);
    } else {
        std::size_t take = std::min(want, f->rlen - f->rpos);
        std::memcpy(out, f->buf + f->rpos, take);
        f->rpos += take;
        done = take;
        while (done < want) {
            const std::size_t rest = want - done;
            std::size_t got = 0;
            if (rest >= kBufferSize) {
                // Larger than the buffer: straight into the caller's memory.
                error = ReadDirect(*f, out + done, rest, got);
                done += got;
                break;
            }
            f->rpos = f->rlen = 0;
            error = ReadDirect(*f, f->buf, kBufferSize, got);
            f->rlen = got;
            take = std::min(rest, got);
            std::memcpy(out + done, f->buf, take);
            f->rpos = take;
            done += take;
            if (error != 0 || got < kBufferSize)
                break;  // an error, or the end of the file
        }
    }

    *lpNumberOfBytesRead = static_cast<DWORD>(done);
    if (error != 0)
        return Fail(error);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (ShouldFail(Op::WriteFile))
        return FALSE;
    if (lpNumberOfBytesWritten == nullptr || lpOverlapped != nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite > 0))
        return Fail(ERROR_INVALID_PARAMETER);

    std::lock_guard lock(g_mutex);
    File* f = Find(hFile);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if ((f->access & kWrite) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (f->rlen > 0) {
        if (const DWORD e = DropReadAhead(*f))
            return Fail(e);
    }

    if (nNumberOfBytesToWrite == 0)
        return TRUE;
    const auto* in = static_cast<const unsigned char*>(lpBuffer);
    const std::size_t n = nNumberOfBytesToWrite;
    if (!f->direct && f->wlen + n <= kBufferSize) {
        std::memcpy(f->buf + f->wlen, in, n);
        f->wlen += n;
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        return TRUE;
    }

    // The held bytes go first, and their error fails this call.
    if (f->wlen > 0) {
        if (const DWORD e = WritePending(*f))
            return Fail(e);
    }
    if (!f->direct && n < kBufferSize) {
        std::memcpy(f->buf, in, n);
        f->wlen = n;
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        return TRUE;
    }
    std::size_t put = 0;
    const DWORD e = WriteDirect(*f, in, n, put);
    *lpNumberOfBytesWritten = static_cast<DWORD>(put);
    if (e != 0)
        return Fail(e);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    if (ShouldFail(Op::SetEndOfFile))
        return FALSE;
    std::lock_guard lock(g_mutex);
    File* f = Find(hFile);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if ((f->access & kWrite) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (const DWORD e = WritePending(*f))
        return Fail(e);
    if (const DWORD e = DropReadAhead(*f))
        return Fail(e);
    int r;
    do
        r = ::ftruncate(f->fd, f->kpos);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return Fail(morva::layer::ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    if (ShouldFail(Op::FlushFileBuffers))
        return FALSE;
    std::lock_guard lock(g_mutex);
    File* f = Find(hFile);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    // As on the desktop platform, only a handle that may write can flush.
    if ((f->access & kWrite) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (const DWORD e = WritePending(*f))
        return Fail(e);
    int r;
    do
        r = ::fdatasync(f->fd);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return Fail(morva::layer::ErrorFromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    if (ShouldFail(Op::GetFileSizeEx))
        return FALSE;
    if (lpFileSize == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(g_mutex);
    File* f = Find(hFile);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(f->fd, &st) != 0)
        return Fail(morva::layer::ErrorFromErrno(errno));
    // Held bytes that reach beyond the end count as written.
    off_t size = st.st_size;
    const off_t heldEnd = f->kpos + static_cast<off_t>(f->wlen);
    if (heldEnd > size)
        size = heldEnd;
    lpFileSize->QuadPart = size;
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject)
{
    // A close made to fail by a test still closes, so that the test can check
    // that the caller released everything.
    const bool injected = ShouldFail(Op::CloseHandle);
    const DWORD injectedCode = injected ? GetLastError() : 0;

    std::lock_guard lock(g_mutex);
    auto it = g_files.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == g_files.end())
        return injected ? Fail(injectedCode) : Fail(ERROR_INVALID_HANDLE);
    std::unique_ptr<File> f = std::move(it->second);
    g_files.erase(it);
    // Best effort: what is still held goes out, and its error is the result.
    DWORD error = WritePending(*f);
    if (::close(f->fd) != 0 && error == 0 && errno != EINTR)
        error = morva::layer::ErrorFromErrno(errno);
    if (injected)
        return Fail(injectedCode);
    if (error != 0)
        return Fail(error);
    return TRUE;
}
