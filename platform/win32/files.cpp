// Files on Windows: CreateFileW, ReadFile, WriteFile, SetEndOfFile,
// FlushFileBuffers, GetFileSizeEx and CloseHandle over the platform's own
// calls, with the bytes of each plainly opened disk file buffered
// (buffered_file.h).
//
// The platform opens, shares, refuses and closes: every open is its own
// CreateFileW with the caller's arguments, so its sharing rule, its
// dispositions and its codes stand as they are. What the layer adds is a
// table of the handles it buffers. A handle it does not know (a pipe, a
// device, a process, a file opened with flags of its own such as
// FILE_FLAG_OVERLAPPED or FILE_FLAG_WRITE_THROUGH) goes straight to the
// platform's call, and so does every call the buffers do not serve (an
// OVERLAPPED of the caller's, a handle without the access the call needs, a
// null buffer): the platform then answers it as it would any other, at the
// handle's position.
//
// Lock rules:
// - The table's lock guards the table alone: which handles are buffered, the
//   state of each (opening, open, closing) and the facts the sharing of
//   buffers reads (access and the file's identity), which never change once a
//   handle is in the table. It is never held across a call that may wait on a
//   device, nor while waiting for a handle's lock.
// - Each handle has a lock of its own, which a call holds while it works on
//   the handle's buffers: the calls on one handle come one at a time, as
//   BufferedFile needs, without holding up any other handle.
// - No code holds both. A handle's worker thread takes neither.
// - Closing marks the handle closing under the table's lock, so that later
//   calls are refused with ERROR_INVALID_HANDLE instead of reaching the
//   platform on a handle whose bytes are still on their way; it then waits for
//   the call in flight, closes, and takes the entry out, unless the platform
//   has given the same value to a newer handle meanwhile.
// - Opens of one file in this process, when one of them writes, send every
//   handle of that file direct (BufferedFile::GoDirect), each under its own
//   lock, before the new handle is published: all of them then see the same
//   bytes, as the platform's handles do.
#include "platform/platform.h"
#include "platform/run_watch.h"
#include "platform/win32/buffered_file.h"

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morva::win32 {
namespace {

// Rights that read the file's data, or write it at the position.
constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;
// Flags that leave the platform's way of moving bytes as it is; any other
// flag asks for something of its own (overlapped transfers, no cache, writes
// through to the device, a folder), which the platform's calls then give.
constexpr DWORD kPlainFlags = 0xFFFF | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_RANDOM_ACCESS;

enum class State { Opening, Open, Closing };

struct OpenFile {
    // Held by the call that works on the handle's buffers.
    std::mutex lock;
    // Null once closed. Guarded by lock.
    std::unique_ptr<BufferedFile> file;
    // Fixed from the open on.
    bool read = false;
    bool write = false;
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    // Guarded by the table's lock.
    State state = State::Opening;

    bool SameFile(const OpenFile& o) const
    {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
};

using Table = std::unordered_map<HANDLE, std::shared_ptr<OpenFile>>;

std::mutex g_tableLock;

// Never destroyed, so that a handle closed during the process's exit still
// finds it.
Table& Files()
{
    static Table* table = new Table;
    return *table;
}

// The buffered file of a handle for one call, with the handle's lock held
// for as long as this lives.
class Lookup {
public:
    explicit Lookup(HANDLE handle)
    {
        {
            std::lock_guard table(g_tableLock);
            const auto it = Files().find(handle);
            if (it == Files().end()) {
                return;
            }
            m_ours = true;
            if (it->second->state != State::Open) {
                return;
            }
            m_entry = it->second;
        }
        m_lock = std::unique_lock(m_entry->lock);
        m_file = m_entry->file.get();
    }
    // A handle the layer does not buffer: the call is the platform's.
    bool Foreign() const { return !m_ours; }
    // A buffered handle that is open; otherwise it is being closed.
    explicit operator bool() const { return m_file != nullptr; }
    BufferedFile* operator->() const { return m_file; }
    BufferedFile& operator*() const { return *m_file; }
    const OpenFile& Entry() const { return *m_entry; }

private:
    bool m_ours = false;
    std::shared_ptr<OpenFile> m_entry;
    std::unique_lock<std::mutex> m_lock;
    BufferedFile* m_file = nullptr;
};

BOOL Fail(DWORD code)
{
    ::SetLastError(code);
    return FALSE;
}

// A call left to the platform as it was made, on the handle of file, at its
// position; its result and last error are the platform's.
template <class Call>
BOOL ThePlatformsCall(BufferedFile& file, const Call& call)
{
    if (const DWORD e = file.HandOver()) {
        return Fail(e);
    }
    const BOOL ok = call();
    const DWORD e = ::GetLastError();
    file.TakeBack();
    ::SetLastError(e);
    return ok;
}

// A call that a buffered handle's buffers serve whole, and the platform's own
// call for any other handle.
BOOL OnHandle(HANDLE handle, BOOL(WINAPI* platformCall)(HANDLE), DWORD (BufferedFile::*call)())
{
    Lookup file(handle);
    if (file.Foreign()) {
        return platformCall(handle);
    }
    if (!file) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const DWORD e = ((*file).*call)();
    return e != 0 ? Fail(e) : TRUE;
}

// The entries of every open buffered handle.
std::vector<std::shared_ptr<OpenFile>> OpenEntries()
{
    std::vector<std::shared_ptr<OpenFile>> entries;
    std::lock_guard table(g_tableLock);
    for (const auto& [handle, entry] : Files()) {
        if (entry->state == State::Open) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// An open that empties a file comes after every write made before it: the
// platform cuts the file before the layer could know which handles hold bytes
// of it, so all of them write out first. A failure stays held by its handle.
void WriteOutEveryHandle()
{
    for (const std::shared_ptr<OpenFile>& entry : OpenEntries()) {
        std::lock_guard lock(entry->lock);
        if (entry->file) {
            entry->file->WriteOut();
        }
    }
}

// Puts the buffers of a new handle into the table. Where a writer is among
// the handles of its file, it and every other of them go direct first.
void Admit(HANDLE handle, const std::shared_ptr<OpenFile>& entry)
{
    std::vector<std::shared_ptr<OpenFile>> sameFile;
    bool writer = entry->write;
    {
        std::lock_guard table(g_tableLock);
        for (const auto& [h, other] : Files()) {
            if (other->state != State::Closing && other->SameFile(*entry)) {
                sameFile.push_back(other);
                writer = writer || other->write;
            }
        }
        // A value still in the table belongs to a handle whose close has
        // given it back to the platform: it is this one's now.
        Files()[handle] = entry;
    }
    if (!sameFile.empty() && writer) {
        for (const std::shared_ptr<OpenFile>& other : sameFile) {
            std::lock_guard lock(other->lock);
            if (other->file) {
                other->file->GoDirect();
            }
        }
        entry->file->GoDirect();
    }
    std::lock_guard table(g_tableLock);
    entry->state = State::Open;
}

// The console's names open the process's standard input and output: the
// console itself when they are not redirected, as the platform's own open of
// these names gives it, and otherwise whatever the shell made of them (a
// pipe, a file it opened), so that a front end reads and writes its standard
// streams through the calls the engine makes. Such a stream handle is a
// duplicate of the standard handle and is no buffered file: a read is filled
// to its size unless the stream ends (a pipe gives what is there, and the
// engine takes a short read for the end), the end of a pipe's writer is the
// end of the data, a cut is skipped and a flush is made only on a disk file.
struct StandardStream {
    const wchar_t* name;
    DWORD which;  // for GetStdHandle
    bool write;
};
constexpr StandardStream kStandardStreams[] = {
    {L"CONIN$", STD_INPUT_HANDLE, false},
    {L"CONOUT$", STD_OUTPUT_HANDLE, true},
};

std::mutex g_streamsLock;
std::unordered_set<HANDLE> g_streams;

bool IsStream(HANDLE handle)
{
    std::lock_guard lock(g_streamsLock);
    return g_streams.count(handle) != 0;
}

// The stream that name stands for, or null when it is none of them or the
// process has no such standard handle (a program without a console).
const StandardStream* StreamNamed(LPCWSTR name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const StandardStream& s : kStandardStreams) {
        if (::lstrcmpiW(name, s.name) == 0) {
            const HANDLE h = ::GetStdHandle(s.which);
            return h != nullptr && h != INVALID_HANDLE_VALUE ? &s : nullptr;
        }
    }
    return nullptr;
}

HANDLE OpenStream(const StandardStream& stream, bool read, bool write, DWORD disposition)
{
    if (read == stream.write || write != stream.write) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_NEW) {
        Fail(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE dup = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(stream.which),
                           ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    try {
        std::lock_guard lock(g_streamsLock);
        g_streams.insert(dup);
    } catch (const std::bad_alloc&) {
        ::CloseHandle(dup);
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (auto* watch = morva::platform::RunWatch::OfThisThread(); watch != nullptr && read) {
        LARGE_INTEGER size;
        const bool disk = ::GetFileType(dup) == FILE_TYPE_DISK && ::GetFileSizeEx(dup, &size);
        watch->NoteOpenedForReading(dup, disk ? size.QuadPart : 0);
    }
    ::SetLastError(0);
    return dup;
}

BOOL StreamRead(HANDLE handle, BYTE* out, DWORD want, LPDWORD got, morva::platform::RunWatch* watch)
{
    DWORD have = 0;
    BOOL ok = TRUE;
    DWORD error = 0;
    while (have < want) {
        DWORD n = 0;
        if (!::ReadFile(handle, out + have, want - have, &n, nullptr)) {
            error = ::GetLastError();
            // The writer of a pipe has gone: the end of the data.
            ok = error == ERROR_BROKEN_PIPE;
            break;
        }
        if (n == 0) {
            break;
        }
        have += n;
        if (watch != nullptr && watch->Cancelled()) {
            break;
        }
    }
    if (got != nullptr) {
        *got = have;
    }
    if (watch != nullptr) {
        watch->NoteRead(handle, have);
        // A read that waited for a writer that the same Ctrl-C ended is cut
        // by the cancel, not by the end of the data.
        if (ok && watch->Cancelled()) {
            return Fail(ERROR_OPERATION_ABORTED);
        }
    }
    return ok ? TRUE : Fail(error);
}

BOOL StreamWrite(HANDLE handle, const BYTE* in, DWORD n, LPDWORD written)
{
    DWORD done = 0;
    BOOL ok = TRUE;
    while (done < n && ok) {
        DWORD w = 0;
        ok = ::WriteFile(handle, in + done, n - done, &w, nullptr);
        done += w;
        if (ok && w == 0) {
            ok = Fail(ERROR_DISK_FULL);
        }
    }
    if (written != nullptr) {
        *written = done;
    }
    return ok;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    const bool read = (dwDesiredAccess & kReadRights) != 0;
    const bool write = (dwDesiredAccess & kWriteRights) != 0;
    // Appending alone writes at the end whatever the position, and the
    // greatest rights allowed are known only to the platform.
    const bool plainAccess = (read || write) && (dwDesiredAccess & MAXIMUM_ALLOWED) == 0 &&
                             ((dwDesiredAccess & FILE_APPEND_DATA) == 0 || write);
    const bool plain =
        plainAccess && (dwFlagsAndAttributes & ~kPlainFlags) == 0 && hTemplateFile == nullptr;
    if (const StandardStream* stream = StreamNamed(lpFileName); stream != nullptr && plain) {
        return OpenStream(*stream, read, write, dwCreationDisposition);
    }

    if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
        WriteOutEveryHandle();
    }

    // The file's identity needs FILE_READ_ATTRIBUTES, which plays no part in
    // the sharing rule; where it is refused, the open is made as asked.
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (plain) {
        handle = ::CreateFileW(lpFileName, dwDesiredAccess | FILE_READ_ATTRIBUTES, dwShareMode,
                               lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                               hTemplateFile);
    }
    if (handle == INVALID_HANDLE_VALUE && (!plain || ::GetLastError() == ERROR_ACCESS_DENIED)) {
        handle = ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                               dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
    }
    if (handle == INVALID_HANDLE_VALUE || !plain) {
        return handle;
    }
    // What the open set (ERROR_ALREADY_EXISTS or 0 for some dispositions)
    // stays the caller's last error.
    const DWORD opened = ::GetLastError();

    BY_HANDLE_FILE_INFORMATION info;
    auto entry = std::shared_ptr<OpenFile>(new (std::nothrow) OpenFile);
    // Only a disk file of a known identity is buffered; the rest stays the
    // platform's handle as it is, which only costs speed.
    if (entry && ::GetFileType(handle) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandle(handle, &info)) {
        entry->file = BufferedFile::Create(handle);
    }
    if (!entry || !entry->file) {
        ::SetLastError(opened);
        return handle;
    }
    entry->read = read;
    entry->write = write;
    entry->volume = info.dwVolumeSerialNumber;
    entry->indexHigh = info.nFileIndexHigh;
    entry->indexLow = info.nFileIndexLow;
    Admit(handle, entry);

    if (auto* watch = morva::platform::RunWatch::OfThisThread(); watch != nullptr && read) {
        LARGE_INTEGER size;
        watch->NoteOpenedForReading(handle, ::GetFileSizeEx(handle, &size) ? size.QuadPart : -1);
    }
    ::SetLastError(opened);
    return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    // A run stopped from outside ends at its next read, through the failure
    // path every read has.
    auto* watch = morva::platform::RunWatch::OfThisThread();
    if (watch != nullptr && watch->Cancelled()) {
        if (lpNumberOfBytesRead != nullptr) {
            *lpNumberOfBytesRead = 0;
        }
        return Fail(ERROR_OPERATION_ABORTED);
    }
    if (lpOverlapped == nullptr && lpBuffer != nullptr && IsStream(hFile)) {
        return StreamRead(hFile, static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead,
                          lpNumberOfBytesRead, watch);
    }
    Lookup file(hFile);
    if (file.Foreign()) {
        return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    }
    if (!file) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0) ||
        !file.Entry().read) {
        return ThePlatformsCall(*file, [&] {
            return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                              lpOverlapped);
        });
    }
    DWORD done = 0;
    const DWORD e = file->Read(static_cast<unsigned char*>(lpBuffer), nNumberOfBytesToRead, done);
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = done;
    }
    if (watch != nullptr) {
        watch->NoteRead(hFile, done);
    }
    return e != 0 ? Fail(e) : TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped == nullptr && lpBuffer != nullptr && IsStream(hFile)) {
        return StreamWrite(hFile, static_cast<const BYTE*>(lpBuffer), nNumberOfBytesToWrite,
                           lpNumberOfBytesWritten);
    }
    Lookup file(hFile);
    if (file.Foreign()) {
        return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                           lpOverlapped);
    }
    if (!file) {
        if (lpNumberOfBytesWritten != nullptr) {
            *lpNumberOfBytesWritten = 0;
        }
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) ||
        !file.Entry().write) {
        return ThePlatformsCall(*file, [&] {
            return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                               lpOverlapped);
        });
    }
    DWORD done = 0;
    const DWORD e =
        file->Write(static_cast<const unsigned char*>(lpBuffer), nNumberOfBytesToWrite, done);
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = done;
    }
    return e != 0 ? Fail(e) : TRUE;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    // A stream ends where its reader stops; a file behind one is the
    // caller's, which its shell opened and cut as it was asked to.
    if (IsStream(hFile)) {
        return TRUE;
    }
    return OnHandle(hFile, &::SetEndOfFile, &BufferedFile::Cut);
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    // A pipe or a console has no device to flush to.
    if (IsStream(hFile) && ::GetFileType(hFile) != FILE_TYPE_DISK) {
        return TRUE;
    }
    return OnHandle(hFile, &::FlushFileBuffers, &BufferedFile::Flush);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    Lookup file(hFile);
    if (file.Foreign() || (file && lpFileSize == nullptr)) {
        return ::GetFileSizeEx(hFile, lpFileSize);
    }
    if (!file) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    LONGLONG size = 0;
    if (const DWORD e = file->Size(size)) {
        return Fail(e);
    }
    lpFileSize->QuadPart = size;
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject)
{
    {
        std::lock_guard lock(g_streamsLock);
        if (g_streams.erase(hObject) != 0) {
            return ::CloseHandle(hObject);
        }
    }
    std::shared_ptr<OpenFile> entry;
    {
        std::lock_guard table(g_tableLock);
        const auto it = Files().find(hObject);
        if (it == Files().end()) {
            return ::CloseHandle(hObject);
        }
        if (it->second->state != State::Open) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        entry = it->second;
        entry->state = State::Closing;
    }
    DWORD error = 0;
    {
        std::lock_guard lock(entry->lock);
        error = entry->file->Close();
        entry->file.reset();
    }
    {
        std::lock_guard table(g_tableLock);
        const auto it = Files().find(hObject);
        if (it != Files().end() && it->second == entry) {
            Files().erase(it);
        }
    }
    return error != 0 ? Fail(error) : TRUE;
}

}  // namespace morva::win32
