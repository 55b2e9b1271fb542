// Files: CreateFileW, ReadFile, WriteFile, SetEndOfFile, FlushFileBuffers,
// GetFileSizeEx and CloseHandle on top of POSIX descriptors.
//
// Each call checks its arguments, finds its handle in the table of open files
// (file_table.h, which also sets out the lock rules), holds that handle's own
// lock to its end, and leaves the bytes to the handle's buffered I/O
// (buffered_file.h).
#include "platform/posix/buffered_file.h"
#include "platform/posix/file_table.h"
#include "platform/posix/internal.h"
#include "platform/posix/io.h"
#include "platform/posix/key_store.h"
#include "platform/posix/names.h"
#include "platform/posix/share_locks.h"
#include "platform/run_watch.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using morva::layer::BufferedFile;
using morva::layer::ErrorFromErrno;
using morva::layer::Fail;
using morva::layer::kRead;
using morva::layer::kWrite;
using morva::layer::Lookup;
using morva::layer::Op;

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE FailOpen(DWORD code)
{
    Fail(code);
    return INVALID_HANDLE_VALUE;
}

// Opens path with flags as the disposition says. 0 with the descriptor in fd,
// created telling whether this call made the file (and may take it back),
// and existed whether the file was there before it, or the error code.
DWORD OpenPath(const std::string& path, int flags, DWORD disposition, int& fd, bool& created,
               bool& existed)
{
    created = false;
    existed = false;
    fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        int err = 0;
        if (disposition == CREATE_NEW) {
            fd = morva::layer::RetryOnInterrupt(
                [&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); });
            if (fd >= 0) {
                created = true;
                break;
            }
            err = errno;
            if (err == EEXIST) {
                return ERROR_FILE_EXISTS;
            }
        } else {
            fd = morva::layer::RetryOnInterrupt([&] { return ::open(path.c_str(), flags); });
            if (fd >= 0) {
                existed = true;
                break;
            }
            err = errno;
            if (err == ENOENT && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) {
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
                    if (fd >= 0) {
                        break;
                    }
                    err = errno;
                    if (err == EINTR && attempt < 16) {
                        continue;
                    }
                    if (err == ENOENT) {
                        return ERROR_PATH_NOT_FOUND;  // it points into a missing folder
                    }
                }
                if ((err == EEXIST || err == EINTR) && attempt < 16) {
                    continue;  // made or removed by someone else meanwhile
                }
            }
        }
        if (err == ENOENT) {
            return morva::layer::MissingNameError(path);
        }
        if (err == ENXIO || err == ENODEV || err == EWOULDBLOCK) {
            return ERROR_ACCESS_DENIED;  // a FIFO without reader, a device
        }
        return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err);
    }
    return 0;
}

// The folder that holds the name of the file open by path, open for a sync:
// where path leads through symbolic links, so that a link whose target a run
// creates has the target's folder synced. -1 when it cannot be opened so (a
// folder the user may write but not read), and its entries then go to the
// device when the system puts them there.
int OpenFolderOf(const std::string& name)
{
    char* resolved = ::realpath(name.c_str(), nullptr);
    const std::string path = resolved != nullptr ? resolved : name;
    std::free(resolved);
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    return morva::layer::RetryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// Puts the name of the file a handle writes on the device: a file's name
// lives in its folder, which the system writes apart from the file, so that
// without this a crash right after a flush may lose the whole file. Once
// done, later flushes skip it; a failure is the flush's, and the next flush
// tries again. A file system that cannot sync a folder (EINVAL) keeps its
// names as it does.
DWORD SyncNewName(morva::layer::OpenFile& entry)
{
    if (entry.newNameFolder < 0) {
        return 0;
    }
    if (morva::layer::RetryOnInterrupt([&] { return ::fsync(entry.newNameFolder); }) != 0 &&
        errno != EINVAL) {
        return ErrorFromErrno(errno);
    }
    ::close(entry.newNameFolder);
    entry.newNameFolder = -1;
    return 0;
}

// Whether a read that came back short (the end of the file) read a source
// that another program changed since the open: the sharing locks keep other
// Morva runs from writing a file that a handle does not share for writing,
// but nothing stops other programs. The run must then fail rather than
// succeed with an output that matches no version of the source. Only a
// handle that reads alone and lets nobody write is watched: for any other,
// writes are expected.
DWORD ChangedSince(const morva::layer::OpenFile& entry, int fd)
{
    if (entry.access != kRead || (entry.share & kWrite) != 0) {
        return 0;
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return ErrorFromErrno(errno);
    }
    const bool same = now.st_size == entry.openSize &&
                      now.st_mtim.tv_sec == entry.openModified.tv_sec &&
                      now.st_mtim.tv_nsec == entry.openModified.tv_nsec &&
                      entry.bytesRead == static_cast<std::uint64_t>(entry.openSize);
    // The platform's code for a file changed from outside so that what was
    // read of it is no longer valid.
    return same ? 0 : ERROR_FILE_INVALID;
}

// The names the system gives the process's standard input and output, and
// the descriptor behind each.
struct StandardStream {
    const char* name;
    int fd;
    unsigned access;  // the one access it can be opened for
};
constexpr StandardStream kStandardStreams[] = {
    {"/dev/stdin", STDIN_FILENO, kRead},
    {"/dev/stdout", STDOUT_FILENO, kWrite},
};

// A standard stream by its name opens the stream the process was given, as
// the name itself does on this system, but as a stream: whatever the shell
// made of it (a pipe, a terminal, a file it opened), read or written in
// order from where it stands, never cut and synced only where it can be.
// The rules that keep a run off files it must not touch still hold (the
// user's key pair, a folder); the locks across processes do not, as the
// stream is shared with the shell that made it by its nature.
HANDLE OpenStandardStream(const StandardStream& stream, unsigned access, unsigned share,
                          DWORD disposition, std::unique_ptr<BufferedFile> file)
{
    if (access != stream.access) {
        return FailOpen(ERROR_ACCESS_DENIED);
    }
    if (disposition == CREATE_NEW) {
        return FailOpen(ERROR_FILE_EXISTS);  // it is there already
    }
    const int fd = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return FailOpen(errno == EBADF ? ERROR_INVALID_HANDLE : ErrorFromErrno(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const DWORD e = ErrorFromErrno(errno);
        ::close(fd);
        return FailOpen(e);
    }
    if (S_ISDIR(st.st_mode) ||
        (S_ISREG(st.st_mode) &&
         !morva::key_store::NeverARunsFile(fd, stream.name, st, (access & kWrite) != 0).empty())) {
        ::close(fd);
        return FailOpen(ERROR_ACCESS_DENIED);
    }
    file->AttachStream(fd);
    morva::layer::Opening opening;
    if (const DWORD e = opening.Admit(std::move(file), access, share, st)) {
        ::close(fd);
        return FailOpen(e);
    }
    const HANDLE handle = opening.Publish();
    if (auto* watch = morva::platform::RunWatch::OfThisThread();
        watch != nullptr && (access & kRead)) {
        // A pipe has no size to read against.
        watch->NoteOpenedForReading(handle, S_ISREG(st.st_mode) ? st.st_size : 0);
    }
    return handle;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (MORVA_FAULT_INJECTED(Op::CreateFileW)) {
        return INVALID_HANDLE_VALUE;
    }

    // What this layer can honour; anything else is refused rather than
    // silently ignored.
    const bool truncates =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if (lpFileName == nullptr || lpSecurityAttributes != nullptr || hTemplateFile != nullptr ||
        (dwDesiredAccess & ~(kReadRights | kWriteRights)) != 0 || dwDesiredAccess == 0 ||
        (dwShareMode & ~kShareAll) != 0 || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwFlagsAndAttributes != 0 && dwFlagsAndAttributes != FILE_ATTRIBUTE_NORMAL) ||
        (truncates && (dwDesiredAccess & kWriteRights) == 0)) {
        return FailOpen(ERROR_INVALID_PARAMETER);
    }

    std::string path;
    if (const DWORD e = morva::layer::PathOfName(lpFileName, path)) {
        return FailOpen(e);
    }

    unsigned access = 0;
    if (dwDesiredAccess & kReadRights) {
        access |= kRead;
    }
    if (dwDesiredAccess & kWriteRights) {
        access |= kWrite;
    }
    const unsigned share = ((dwShareMode & FILE_SHARE_READ) ? kRead : 0) |
                           ((dwShareMode & FILE_SHARE_WRITE) ? kWrite : 0);

    // The buffers come first, so that nothing is created when they cannot be had.
    std::unique_ptr<BufferedFile> file = BufferedFile::Create();
    if (!file) {
        return FailOpen(ERROR_NOT_ENOUGH_MEMORY);
    }

    for (const StandardStream& stream : kStandardStreams) {
        if (path == stream.name) {
            return OpenStandardStream(stream, access, share, dwCreationDisposition,
                                      std::move(file));
        }
    }

    // Folders, FIFOs, sockets and devices are refused before they are opened:
    // opening some of them has effects of its own, and none of them is a file
    // that a run could read to its end or write safely.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return FailOpen(ERROR_ACCESS_DENIED);
        }
    } else if (errno != ENOENT) {
        return FailOpen(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    }

    // O_NONBLOCK: should the name turn into a FIFO after the check above, the
    // open still returns at once and the check below refuses it.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= access == (kRead | kWrite) ? O_RDWR : access == kWrite ? O_WRONLY : O_RDONLY;
    int fd = -1;
    bool created = false;
    bool existed = false;
    if (const DWORD e = OpenPath(path, flags, dwCreationDisposition, fd, created, existed)) {
        return FailOpen(e);
    }

    // A file this call created is taken back, unless the sharing rule refused
    // it: then another handle has opened it since, and it is that handle's.
    auto refuse = [&](DWORD code) {
        ::close(fd);
        if (created && code != ERROR_SHARING_VIOLATION) {
            ::unlink(path.c_str());
        }
        return FailOpen(code);
    };

    if (::fstat(fd, &st) != 0) {
        return refuse(ErrorFromErrno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse(ERROR_ACCESS_DENIED);
    }
    // The user's key pair is never a run's file, under any name and whatever
    // the environment says, nor is another private key ever written over:
    // one swapped argument would otherwise destroy it (and, with the pair,
    // every file it wrapped). A file made just now holds nothing yet.
    if (!created &&
        !morva::key_store::NeverARunsFile(fd, path, st, (access & kWrite) != 0).empty()) {
        return refuse(ERROR_ACCESS_DENIED);
    }

    // The rule across processes (share_locks.h) first, which sees this
    // process's other handles too, then the table's, which still holds where
    // the file system has no such locks. The locks stay with the descriptor.
    if (const DWORD e = morva::layer::TakeShareLocks(fd, access, share)) {
        return refuse(e);
    }
    file->Attach(fd);
    morva::layer::Opening opening;
    if (const DWORD e = opening.Admit(std::move(file), access, share, st)) {
        return refuse(e);
    }

    // Only now, with the sharing check passed, may an existing file be cut.
    if (truncates && !created) {
        if (morva::layer::RetryOnInterrupt([fd] { return ::ftruncate(fd, 0); }) != 0) {
            return refuse(ErrorFromErrno(errno));
        }
    }

    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        return refuse(ErrorFromErrno(errno));
    }

    // A source is read from its start to its end: the system may read ahead
    // further than it would for a file read here and there.
    if (access & kRead) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    // Whatever way the name was reached, and whether this open made the file
    // or found it: a name a killed run made is no more on the device than
    // one made now, and nothing tells the one from a name long there. A
    // folder whose entries are on the device already syncs at little cost.
    if (access & kWrite) {
        const int folder = OpenFolderOf(path);
        if (folder >= 0) {
            opening.SyncFolderAtFlush(folder);
        }
    }

    const HANDLE handle = opening.Publish();
    if (auto* watch = morva::platform::RunWatch::OfThisThread();
        watch != nullptr && (access & kRead)) {
        watch->NoteOpenedForReading(handle, st.st_size);
    }
    // The two dispositions that open a file or make it say which they did,
    // as the platform's do: a caller may ask after a successful open.
    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) {
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    }
    return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }
    if (MORVA_FAULT_INJECTED(Op::ReadFile)) {
        return FALSE;
    }
    if (lpNumberOfBytesRead == nullptr || lpOverlapped != nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A run stopped from outside ends at its next read, through the failure
    // path every read has.
    auto* watch = morva::platform::RunWatch::OfThisThread();
    if (watch != nullptr && watch->Cancelled()) {
        return Fail(ERROR_OPERATION_ABORTED);
    }
    Lookup file(hFile, kRead);
    if (!file) {
        return Fail(file.Error());
    }
    MORVA_HOLD_POINT(Op::ReadFile);
    std::size_t done = 0;
    DWORD e = file->Read(static_cast<unsigned char*>(lpBuffer), nNumberOfBytesToRead, done);
    file.Entry().bytesRead += done;
    // A stream has no version to change: what came is what it is.
    if (e == 0 && done < nNumberOfBytesToRead && !file->IsStream()) {
        e = ChangedSince(file.Entry(), file->Descriptor());
    }
    *lpNumberOfBytesRead = static_cast<DWORD>(done);
    if (watch != nullptr) {
        watch->NoteRead(hFile, done);
        // A stream's read may wait for its writer, which the same Ctrl-C
        // ends: the short read that follows is no end of the data but the
        // cancel's, and must not let the run finish as if it were whole.
        if (e == 0 && file->IsStream() && watch->Cancelled()) {
            return Fail(ERROR_OPERATION_ABORTED);
        }
    }
    return e != 0 ? Fail(e) : TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    if (MORVA_FAULT_INJECTED(Op::WriteFile)) {
        return FALSE;
    }
    if (lpNumberOfBytesWritten == nullptr || lpOverlapped != nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lookup file(hFile, kWrite);
    if (!file) {
        return Fail(file.Error());
    }
    std::size_t done = 0;
    const DWORD e =
        file->Write(static_cast<const unsigned char*>(lpBuffer), nNumberOfBytesToWrite, done);
    *lpNumberOfBytesWritten = static_cast<DWORD>(done);
    return e != 0 ? Fail(e) : TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    if (MORVA_FAULT_INJECTED(Op::SetEndOfFile)) {
        return FALSE;
    }
    Lookup file(hFile, kWrite);
    if (!file) {
        return Fail(file.Error());
    }
    const DWORD e = file->Cut();
    return e != 0 ? Fail(e) : TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    if (MORVA_FAULT_INJECTED(Op::FlushFileBuffers)) {
        return FALSE;
    }
    // As on the desktop platform, only a handle that may write can flush.
    Lookup file(hFile, kWrite);
    if (!file) {
        return Fail(file.Error());
    }
    MORVA_HOLD_POINT(Op::FlushFileBuffers);
    DWORD e = file->Flush();
    if (e == 0) {
        e = SyncNewName(file.Entry());
    }
    return e != 0 ? Fail(e) : TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    if (MORVA_FAULT_INJECTED(Op::GetFileSizeEx)) {
        return FALSE;
    }
    if (lpFileSize == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Lookup file(hFile, morva::layer::kAnyAccess);
    if (!file) {
        return Fail(file.Error());
    }
    off_t size = 0;
    if (const DWORD e = file->Size(size)) {
        return Fail(e);
    }
    lpFileSize->QuadPart = size;
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject)
{
    // A close made to fail by a test still closes, so that the test can check
    // that the caller released everything.
    const bool injected = MORVA_FAULT_INJECTED(Op::CloseHandle);
    const DWORD injectedCode = injected ? GetLastError() : 0;

    DWORD error = 0;
    if (!morva::layer::CloseFile(hObject, error)) {
        return Fail(injected ? injectedCode : ERROR_INVALID_HANDLE);
    }
    if (injected) {
        return Fail(injectedCode);
    }
    return error != 0 ? Fail(error) : TRUE;
}
