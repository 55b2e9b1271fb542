// Files: CreateFileW, ReadFile, WriteFile, SetEndOfFile, FlushFileBuffers,
// GetFileSizeEx and CloseHandle on top of POSIX descriptors.
//
// Handles are keys into a table, never pointers, so a stale or made-up value
// is refused instead of dereferenced; values are never reused in a process.
// One mutex guards the table and every handle's state; each call takes it once.
// A handle's worker threads share with the caller only the handle's job queue
// and sync requests, under a mutex of the handle; they never take the table's,
// so a call may wait for them while it holds it.
//
// The engine moves data in 1000-byte blocks, and files of several GiB through
// them. Each handle owns a few chunks of memory, allocated at open. The caller
// fills or empties one of them, so a block costs a memcpy instead of a system
// call; once a file proves large (a whole chunk written or read), a worker
// thread of the handle writes the full chunks out behind the caller, and asks
// the system to start putting them on the device at once, or reads the next
// chunks ahead. A large output is also synced to the device every few dozen
// MiB by a second thread, so that the device's own cache empties while the
// cipher runs. The final flush thus finds little left to do. Memory stays that
// of the chunks, whatever the file's size.
//
// Every transfer is positional (pread, pwrite at the handle's own position),
// so the worker and the caller never share a descriptor offset. Pending writes
// are written out before anything that must see them (a read, a size cut, a
// flush, the close), and their errors fail that call: nothing is dropped
// silently. A write that fails behind the caller stops the worker; the next
// call of the handle that writes or flushes tries the held bytes again, in
// order, and fails with the error while it persists.
#include "platform/posix/internal.h"
#include "platform/posix/io.h"
#include "platform/posix/names.h"
#include "platform/testing/testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <memory>

static_assert(sizeof(off_t) == 8, "the layer needs 64-bit file offsets");

namespace {

using morva::layer::ErrorFromErrno;
using morva::layer::Fail;
using morva::layer::ReadAt;
using morva::layer::RetryOnInterrupt;
using morva::layer::WriteAt;
using morva::testing::Op;
using morva::testing::ShouldFail;

// Not declared by the interface header: the code CREATE_NEW fails with when
// the name exists already.
constexpr DWORD kErrorFileExists = 80;

constexpr std::size_t kChunkSize = 256 * 1024;
// Written bytes after which a handle's data are synced in the background.
// Syncing much more often costs more than it saves; much less often leaves a
// large part of the device's work to the final flush.
constexpr std::size_t kSyncEvery = 32 * 1024 * 1024;

// Chunks per handle: the caller's, and two in the worker's hands. Three keep
// what a handle holds to 768 KiB, so that a write error behind the caller shows
// within 786 of the engine's blocks at the latest (when the caller next needs
// a chunk back), and a 1 MiB file already uses all the memory a 1 GiB one does.
constexpr std::size_t kChunks = 3;

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Access and sharing reduced to two bits: 1 read, 2 write.
constexpr unsigned kRead = 1;
constexpr unsigned kWrite = 2;

// One transfer that the caller hands to its worker: write len bytes of data at
// the offset at, or read up to len bytes there.
struct Job {
    unsigned char* data = nullptr;
    off_t at = 0;
    std::size_t len = 0;
    std::size_t done = 0;  // bytes written, or read, so far
    DWORD error = 0;       // 0, or the code of the failure
    bool write = false;
};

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
    off_t pos = 0;  // where the handle's next read or write goes

    std::unique_ptr<unsigned char[]> memory;  // kChunks chunks
    unsigned char* cur = nullptr;             // the caller's chunk
    std::size_t rpos = 0;  // read-ahead: unread bytes are cur[rpos, rlen), from pos on
    std::size_t rlen = 0;
    std::size_t wlen = 0;  // pending writes: cur[0, wlen), due at pos - wlen
    unsigned char* spare[kChunks] = {};  // chunks that nobody uses
    std::size_t spares = 0;

    // Jobs, oldest first, in a ring: the caller hands them over (submitted),
    // the worker does them in order (completed), the caller takes back their
    // chunks (reclaimed). At most kChunks - 1 are out at a time, all reads or
    // all writes. The caller alone changes submitted and reclaimed; the worker
    // reads submitted and both change completed under m.
    Job jobs[kChunks];
    std::size_t submitted = 0;
    std::size_t completed = 0;
    std::size_t reclaimed = 0;
    off_t aheadEnd = 0;  // reading: where the next read-ahead job starts
    // Set by the worker when a write failed; it then leaves every job from
    // that one on to the caller, until the caller has written them all.
    std::atomic<bool> writeFailed{false};

    std::thread worker;
    bool noWorker = false;  // the system gave no thread: the caller does the jobs
    bool stop = false;
    std::mutex m;
    std::condition_variable wake;      // to the worker: a job, or stop
    std::condition_variable finished;  // to the caller: a job is done

    // The background sync (fdatasync) of what the worker wrote, by a thread of
    // its own, so that the worker goes on writing meanwhile. Its first error
    // stays here: the system reports it to one sync only, so the handle's
    // every later flush and its close report it instead.
    std::size_t unsynced = 0;  // worker: bytes written since the last request
    bool syncWanted = false;
    bool syncing = false;
    std::thread syncer;
    bool noSyncer = false;
    std::condition_variable syncWake;
    std::atomic<DWORD> syncError{0};

    bool WritesOut() const { return submitted != reclaimed && jobs[reclaimed % kChunks].write; }
    bool ReadsAhead() const { return submitted != reclaimed && !jobs[reclaimed % kChunks].write; }

    void StopThreads()
    {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        wake.notify_one();
        syncWake.notify_one();
        if (worker.joinable())
            worker.join();
        if (syncer.joinable())
            syncer.join();
    }

    ~File() { StopThreads(); }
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

void Sync(File* f)
{
    std::unique_lock lock(f->m);
    for (;;) {
        f->syncWake.wait(lock, [f] { return f->stop || f->syncWanted; });
        if (f->stop)
            return;
        f->syncWanted = false;
        f->syncing = true;
        lock.unlock();
        const int r = RetryOnInterrupt([f] { return ::fdatasync(f->fd); });
        DWORD none = 0;
        if (r != 0)
            f->syncError.compare_exchange_strong(none, ErrorFromErrno(errno));
        lock.lock();
        f->syncing = false;
        f->finished.notify_all();
    }
}

// Called with m held, by whoever did a write job.
void AskForSync(File& f, std::size_t written)
{
    f.unsynced += written;
    if (f.unsynced < kSyncEvery || f.noSyncer)
        return;
    f.unsynced = 0;
    if (!f.syncer.joinable()) {
        try {
            f.syncer = std::thread(Sync, &f);
        } catch (const std::system_error&) {
            f.noSyncer = true;  // the final flush then does all of it
            return;
        }
    }
    f.syncWanted = true;
    f.syncWake.notify_one();
}

void DoJob(int fd, Job& j)
{
    if (j.write) {
        j.error = WriteAt(fd, j.data, j.len, j.at, j.done);
#ifdef SYNC_FILE_RANGE_WRITE
        // Start putting the chunk on the device now, while the caller works on
        // the next ones, instead of all of it at the final flush. Only a hint:
        // a failure of the device shows at a sync.
        if (j.error == 0)
            ::sync_file_range(fd, j.at, static_cast<off_t>(j.len), SYNC_FILE_RANGE_WRITE);
#endif
    } else {
        j.error = ReadAt(fd, j.data, j.len, j.at, j.done);
    }
}

// Records the end of the oldest job that is not done yet; with m held.
void Finish(File& f, const Job& j)
{
    ++f.completed;
    if (j.write) {
        if (j.error != 0)
            f.writeFailed = true;
        else
            AskForSync(f, j.len);
    }
}

void Work(File* f)
{
    std::unique_lock lock(f->m);
    for (;;) {
        f->wake.wait(lock, [f] {
            return f->stop || (f->completed != f->submitted && !f->writeFailed.load());
        });
        if (f->stop)
            return;
        Job& j = f->jobs[f->completed % kChunks];
        lock.unlock();
        DoJob(f->fd, j);
        lock.lock();
        Finish(*f, j);
        f->finished.notify_all();
    }
}

// Lets the background sync finish and asks for no more, so that a sync of the
// caller's own sees any error the system holds, or the syncer has it already.
void QuiesceSync(File& f)
{
    std::unique_lock lock(f.m);
    f.syncWanted = false;
    f.finished.wait(lock, [&f] { return !f.syncing; });
}

// Hands a job to the worker, which is started with the handle's first job.
void Submit(File& f, const Job& job)
{
    if (!f.worker.joinable() && !f.noWorker) {
        try {
            f.worker = std::thread(Work, &f);
        } catch (const std::system_error&) {
            f.noWorker = true;
        }
    }
    std::unique_lock lock(f.m);
    Job& j = f.jobs[f.submitted % kChunks];
    j = job;
    ++f.submitted;
    if (!f.noWorker) {
        lock.unlock();
        f.wake.notify_one();
        return;
    }
    // Without a worker the job is done here and now, as the worker would.
    if (f.writeFailed)
        return;  // left, like the worker leaves it, to the caller's retry
    DoJob(f.fd, j);
    Finish(f, j);
}

void Reclaim(File& f)
{
    f.spare[f.spares++] = f.jobs[f.reclaimed % kChunks].data;
    ++f.reclaimed;
}

// Waits until the worker has done every write job handed to it, and writes
// itself, in order, what a failed write left. Returns 0 or the error code; on
// an error every byte not yet written stays held, so a later flush (at the
// latest the close) tries it again and reports again.
DWORD DrainJobs(File& f)
{
    if (!f.WritesOut())
        return 0;
    std::unique_lock lock(f.m);
    while (f.reclaimed != f.submitted) {
        Job& j = f.jobs[f.reclaimed % kChunks];
        f.finished.wait(lock, [&f] { return f.completed != f.reclaimed || f.writeFailed.load(); });
        if (f.completed != f.reclaimed && j.error == 0) {
            Reclaim(f);
            continue;
        }
        // The worker stands still from the failed job on: the rest is ours.
        j.error = WriteAt(f.fd, j.data, j.len, j.at, j.done);
        if (j.error != 0)
            return j.error;
        if (f.completed == f.reclaimed)
            ++f.completed;
        Reclaim(f);
    }
    f.writeFailed = false;
    return 0;
}

// Writes out every byte the handle holds: the jobs, then the caller's chunk.
// Returns 0 or the error code, as DrainJobs.
DWORD WritePending(File& f)
{
    if (const DWORD e = DrainJobs(f))
        return e;
    if (f.wlen == 0)
        return 0;
    std::size_t done = 0;
    const DWORD error = WriteAt(f.fd, f.cur, f.wlen, f.pos - static_cast<off_t>(f.wlen), done);
    if (done > 0 && done < f.wlen)
        std::memmove(f.cur, f.cur + done, f.wlen - done);
    f.wlen -= done;
    return error;
}

// Gives back the read-ahead: what the worker reads is waited for and thrown
// away. The position stays where the caller's reads left it.
void DropReadAhead(File& f)
{
    if (f.ReadsAhead()) {
        std::unique_lock lock(f.m);
        f.finished.wait(lock, [&f] { return f.completed == f.submitted; });
        while (f.reclaimed != f.submitted)
            Reclaim(f);
    }
    f.rpos = f.rlen = 0;
}

// Queues reads of the next chunks into every spare chunk.
void ReadAhead(File& f)
{
    while (f.spares > 0) {
        Job j;
        j.data = f.spare[--f.spares];
        j.at = f.aheadEnd;
        j.len = kChunkSize;
        Submit(f, j);
        f.aheadEnd += static_cast<off_t>(kChunkSize);
    }
}

// Puts the file's next bytes from pos on into the caller's chunk, which has
// been read to its end: the oldest read-ahead job's chunk when it holds them,
// a read here otherwise. Returns 0 or the error code; got counts the bytes.
DWORD Refill(File& f, std::size_t& got)
{
    f.rpos = f.rlen = 0;
    got = 0;
    if (f.ReadsAhead()) {
        Job& j = f.jobs[f.reclaimed % kChunks];
        {
            std::unique_lock lock(f.m);
            f.finished.wait(lock, [&f] { return f.completed != f.reclaimed; });
        }
        if (j.error == 0 && j.at == f.pos) {
            // Swap: the job's chunk becomes the caller's, the caller's a spare.
            f.spare[f.spares++] = f.cur;
            f.cur = j.data;
            ++f.reclaimed;
            f.rlen = got = j.done;
            if (got == kChunkSize)
                ReadAhead(f);
            return 0;
        }
        // Read short (the end of the file) or failed: from here on, read here.
        DropReadAhead(f);
    }
    const DWORD error = ReadAt(f.fd, f.cur, kChunkSize, f.pos, got);
    f.rlen = got;
    if (error == 0 && got == kChunkSize) {
        // A whole chunk: the file is being read through, so read on meanwhile.
        f.aheadEnd = f.pos + static_cast<off_t>(kChunkSize);
        ReadAhead(f);
    }
    return error;
}

// A spare chunk for the caller; when the worker has all of them, the oldest
// job's once it is written. Null on a write error, with its code.
unsigned char* TakeChunk(File& f, DWORD& error)
{
    if (f.spares == 0 && f.WritesOut()) {
        std::unique_lock lock(f.m);
        f.finished.wait(lock, [&f] { return f.completed != f.reclaimed || f.writeFailed.load(); });
        if (f.completed != f.reclaimed && f.jobs[f.reclaimed % kChunks].error == 0)
            Reclaim(f);
    }
    if (f.spares == 0) {
        if ((error = DrainJobs(f)) != 0)
            return nullptr;
    }
    return f.spare[--f.spares];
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
        Fail(code);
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
    if (const DWORD e = morva::layer::PathOfName(lpFileName, path))
        return fail(e);

    unsigned access = 0;
    if (dwDesiredAccess & kReadRights)
        access |= kRead;
    if (dwDesiredAccess & kWriteRights)
        access |= kWrite;
    const unsigned share = ((dwShareMode & FILE_SHARE_READ) ? kRead : 0) |
                           ((dwShareMode & FILE_SHARE_WRITE) ? kWrite : 0);

    // The buffers come first, so that nothing is created when they cannot be had.
    std::unique_ptr<File> file(new (std::nothrow) File);
    if (!file)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    file->memory.reset(new (std::nothrow) unsigned char[kChunks * kChunkSize]);
    if (!file->memory)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    file->cur = file->memory.get();
    for (std::size_t i = 1; i < kChunks; ++i)
        file->spare[file->spares++] = file->memory.get() + i * kChunkSize;

    std::lock_guard lock(g_mutex);

    // Folders, FIFOs, sockets and devices are refused before they are opened:
    // opening some of them has effects of its own, and none of them is a file
    // that a run could read to its end or write safely.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);
    } else if (errno != ENOENT) {
        return fail(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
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
            return fail(morva::layer::MissingNameError(path));
        if (err == ENXIO || err == ENODEV || err == EWOULDBLOCK)
            return fail(ERROR_ACCESS_DENIED);  // a FIFO without reader, a device
        return fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err));
    }

    auto refuse = [&](DWORD code) {
        ::close(fd);
        if (created)
            ::unlink(path.c_str());
        return fail(code);
    };

    if (::fstat(fd, &st) != 0)
        return refuse(ErrorFromErrno(errno));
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

    file->direct = othersOpen && writerInvolved;
    if (file->direct) {
        // Bytes that other handles hold must reach the file before this one
        // reads or cuts it, and their read-ahead may go stale from now on. A
        // pending write that fails here stays held and is reported by that
        // handle's next write, flush or close.
        for (const auto& [value, other] : g_files) {
            if (other->dev != st.st_dev || other->ino != st.st_ino)
                continue;
            other->direct = true;
            WritePending(*other);
            DropReadAhead(*other);
        }
    }

    // Only now, with the sharing check passed, may an existing file be cut.
    if (truncates && !created) {
        if (RetryOnInterrupt([fd] { return ::ftruncate(fd, 0); }) != 0)
            return refuse(ErrorFromErrno(errno));
    }

    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return refuse(ErrorFromErrno(errno));

    // A source is read from its start to its end: the system may read ahead
    // further than it would for a file read here and there.
    if (access & kRead)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    file->fd = fd;
    file->access = access;
    file->share = share;
    file->dev = st.st_dev;
    file->ino = st.st_ino;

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
    if (f->wlen > 0 || f->WritesOut()) {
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
        error = ReadAt(f->fd, out, want, f->pos, done);
        f->pos += static_cast<off_t>(done);
    } else {
        std::size_t take = std::min(want, f->rlen - f->rpos);
        std::memcpy(out, f->cur + f->rpos, take);
        f->rpos += take;
        f->pos += static_cast<off_t>(take);
        done = take;
        while (done < want) {
            const std::size_t rest = want - done;
            std::size_t got = 0;
            if (rest >= kChunkSize) {
                // Larger than a chunk: straight into the caller's memory.
                DropReadAhead(*f);
                error = ReadAt(f->fd, out + done, rest, f->pos, got);
                f->pos += static_cast<off_t>(got);
                done += got;
                break;
            }
            error = Refill(*f, got);
            take = std::min(rest, got);
            std::memcpy(out + done, f->cur, take);
            f->rpos = take;
            f->pos += static_cast<off_t>(take);
            done += take;
            if (error != 0 || got < kChunkSize)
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
    if (f->rlen > 0 || f->ReadsAhead())
        DropReadAhead(*f);
    // A write that failed behind the caller is tried again here, and while it
    // fails, so does every write.
    if (f->writeFailed.load(std::memory_order_acquire)) {
        if (const DWORD e = DrainJobs(*f))
            return Fail(e);
    }

    if (nNumberOfBytesToWrite == 0)
        return TRUE;
    const auto* in = static_cast<const unsigned char*>(lpBuffer);
    const std::size_t n = nNumberOfBytesToWrite;
    if (!f->direct && n < kChunkSize) {
        if (f->wlen + n > kChunkSize) {
            // The write fills the caller's chunk, which goes to the worker, and
            // goes on in the next. That one is had first, so that a failure
            // accepts nothing.
            DWORD e = 0;
            unsigned char* next = TakeChunk(*f, e);
            if (next == nullptr)
                return Fail(e);
            const std::size_t first = kChunkSize - f->wlen;
            std::memcpy(f->cur + f->wlen, in, first);
            Job j;
            j.data = f->cur;
            j.at = f->pos - static_cast<off_t>(f->wlen);
            j.len = kChunkSize;
            j.write = true;
            Submit(*f, j);
            f->cur = next;
            std::memcpy(f->cur, in + first, n - first);
            f->wlen = n - first;
        } else {
            std::memcpy(f->cur + f->wlen, in, n);
            f->wlen += n;
        }
        f->pos += static_cast<off_t>(n);
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        return TRUE;
    }

    // The held bytes go first, and their error fails this call.
    if (const DWORD e = WritePending(*f))
        return Fail(e);
    std::size_t put = 0;
    const DWORD e = WriteAt(f->fd, in, n, f->pos, put);
    f->pos += static_cast<off_t>(put);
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
    DropReadAhead(*f);
    if (RetryOnInterrupt([f] { return ::ftruncate(f->fd, f->pos); }) != 0)
        return Fail(ErrorFromErrno(errno));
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
    QuiesceSync(*f);
    if (RetryOnInterrupt([f] { return ::fdatasync(f->fd); }) != 0)
        return Fail(ErrorFromErrno(errno));
    if (const DWORD e = f->syncError.load())
        return Fail(e);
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
        return Fail(ErrorFromErrno(errno));
    // Held bytes that reach beyond the end count as written; they all lie
    // just before the position.
    off_t size = st.st_size;
    if ((f->wlen > 0 || f->WritesOut()) && f->pos > size)
        size = f->pos;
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
    const int fd = f->fd;
    f->StopThreads();  // before the descriptor goes
    if (error == 0)
        error = f->syncError.load();
    f.reset();
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = ErrorFromErrno(errno);
    if (injected)
        return Fail(injectedCode);
    if (error != 0)
        return Fail(error);
    return TRUE;
}
