// A handle's buffered, positional I/O and its worker threads.
#include "platform/posix/buffered_file.h"

#include "platform/posix/internal.h"
#include "platform/posix/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "the layer needs 64-bit file offsets");

namespace morva::layer {
namespace {

#ifdef MORVA_FAULT_HOOKS
std::mutex g_sizesLock;
BufferedFile::StreamSizes g_sizes = BufferedFile::kStreamSizes;
#endif

BufferedFile::StreamSizes CurrentStreamSizes()
{
#ifdef MORVA_FAULT_HOOKS
    std::lock_guard lock(g_sizesLock);
    return g_sizes;
#else
    return BufferedFile::kStreamSizes;
#endif
}

}  // namespace

#ifdef MORVA_FAULT_HOOKS
bool BufferedFile::SetStreamSizes(const StreamSizes& sizes)
{
    if (sizes.chunk < kChunkSize || sizes.chunk % kPage != 0 || sizes.syncEvery == 0) {
        return false;
    }
    std::lock_guard lock(g_sizesLock);
    g_sizes = sizes;
    return true;
}
#endif

BufferedFile::Memory BufferedFile::Allocate(std::size_t bytes)
{
    return Memory(new (std::align_val_t(kPage), std::nothrow) unsigned char[bytes]);
}

std::unique_ptr<BufferedFile> BufferedFile::Create()
{
    std::unique_ptr<BufferedFile> file(new (std::nothrow) BufferedFile);
    if (!file) {
        return nullptr;
    }
    file->sizes_ = CurrentStreamSizes();
    file->memory_ = Allocate(kChunks * kChunkSize);
    if (!file->memory_) {
        return nullptr;
    }
    file->cur_ = file->memory_.get();
    for (std::size_t i = 1; i < kChunks; ++i) {
        file->spare_[file->spares_++] = file->memory_.get() + i * kChunkSize;
    }
    return file;
}

BufferedFile::~BufferedFile() { StopThreads(); }

void BufferedFile::GoDirect()
{
    direct_ = true;
    WritePending();
    DropReadAhead();
}

DWORD BufferedFile::Read(unsigned char* out, std::size_t want, std::size_t& done)
{
    done = 0;
    if (wlen_ > 0 || WritesOut()) {
        if (const DWORD e = WritePending()) {
            return e;
        }
    }
    if (want == 0) {
        return 0;
    }

    DWORD error = 0;
    if (direct_) {
        error = ReadAt(fd_, out, want, pos_, done);
        pos_ += static_cast<off_t>(done);
        return error;
    }
    std::size_t take = std::min(want, rlen_ - rpos_);
    std::memcpy(out, cur_ + rpos_, take);
    rpos_ += take;
    pos_ += static_cast<off_t>(take);
    done = take;
    while (done < want) {
        const std::size_t rest = want - done;
        std::size_t got = 0;
        if (rest >= chunkSize_) {
            // Larger than a chunk: straight into the caller's memory.
            DropReadAhead();
            error = ReadAt(fd_, out + done, rest, pos_, got);
            pos_ += static_cast<off_t>(got);
            done += got;
            break;
        }
        error = Refill(got);
        take = std::min(rest, got);
        std::memcpy(out + done, cur_, take);
        rpos_ = take;
        pos_ += static_cast<off_t>(take);
        done += take;
        if (error != 0 || got < chunkSize_) {
            break;  // an error, or the end of the file
        }
    }
    return error;
}

DWORD BufferedFile::Write(const unsigned char* in, std::size_t n, std::size_t& done)
{
    done = 0;
    if (rlen_ > 0 || ReadsAhead()) {
        DropReadAhead();
    }
    // A write that failed behind the caller is tried again here, and while it
    // fails, so does every write.
    if (writeFailed_.load(std::memory_order_acquire)) {
        if (const DWORD e = DrainJobs()) {
            return e;
        }
    }
    if (n == 0) {
        return 0;
    }

    if (!direct_ && n < chunkSize_) {
        const std::size_t room = Room();
        if (n > room) {
            // The write fills the caller's chunk, which goes to the worker, and
            // goes on in the next. That one is had first, so that a failure
            // accepts nothing. A next chunk starts on a page, so the rest fits.
            unsigned char* next = nullptr;
            if (!ringTried_ && streamed_ >= sizes_.after) {
                next = TakeRing();
            }
            DWORD e = 0;
            if (next == nullptr && (next = TakeChunk(e)) == nullptr) {
                return e;
            }
            std::memcpy(cur_ + wlen_, in, room);
            Job j;
            j.data = cur_;
            j.at = pos_ - static_cast<off_t>(wlen_);
            j.len = wlen_ + room;
            j.write = true;
            Submit(j);
            streamed_ += j.len;
            cur_ = next;
            std::memcpy(cur_, in + room, n - room);
            wlen_ = n - room;
        } else {
            std::memcpy(cur_ + wlen_, in, n);
            wlen_ += n;
        }
        pos_ += static_cast<off_t>(n);
        done = n;
        return 0;
    }

    // The held bytes go first, and their error fails this call.
    if (const DWORD e = WritePending()) {
        return e;
    }
    const DWORD e = WriteAt(fd_, in, n, pos_, done);
    pos_ += static_cast<off_t>(done);
    return e;
}

DWORD BufferedFile::Cut()
{
    if (const DWORD e = WritePending()) {
        return e;
    }
    DropReadAhead();
    if (RetryOnInterrupt([this] { return ::ftruncate(fd_, pos_); }) != 0) {
        return ErrorFromErrno(errno);
    }
    return 0;
}

DWORD BufferedFile::Flush()
{
    if (const DWORD e = WritePending()) {
        return e;
    }
    QuiesceSync();
    if (RetryOnInterrupt([this] { return ::fdatasync(fd_); }) != 0) {
        return ErrorFromErrno(errno);
    }
    return syncError_.load();
}

DWORD BufferedFile::Size(off_t& size)
{
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    // Held bytes that reach beyond the end count as written; they all lie
    // just before the position.
    size = st.st_size;
    if ((wlen_ > 0 || WritesOut()) && pos_ > size) {
        size = pos_;
    }
    return 0;
}

DWORD BufferedFile::Close()
{
    DWORD error = WritePending();
    StopThreads();  // before the descriptor goes
    if (error == 0) {
        error = syncError_.load();
    }
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) {
        error = ErrorFromErrno(errno);
    }
    fd_ = -1;
    return error;
}

// ---- The caller's side ----------------------------------------------------

// Hands a job to the worker, which is started with the handle's first job.
void BufferedFile::Submit(const Job& job)
{
    if (!worker_.joinable() && !noWorker_) {
        try {
            worker_ = std::thread(&BufferedFile::Work, this);
        } catch (const std::system_error&) {
            noWorker_ = true;
        }
    }
    std::unique_lock lock(m_);
    Job& j = jobs_[submitted_ % kJobs];
    j = job;
    ++submitted_;
    if (!noWorker_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    // Without a worker the job is done here and now, as the worker would.
    if (writeFailed_) {
        return;  // left, like the worker leaves it, to the caller's retry
    }
    DoJob(j);
    Finish(j);
}

void BufferedFile::Reclaim()
{
    GiveBack(jobs_[reclaimed_ % kJobs].data);
    ++reclaimed_;
}

// A chunk back among the spares; once the handle has its ring, the small
// chunks are left where they are.
void BufferedFile::GiveBack(unsigned char* chunk)
{
    const std::less<const unsigned char*> before;
    const unsigned char* small = memory_.get();
    if (ring_ && !before(chunk, small) && before(chunk, small + kChunks * kChunkSize)) {
        return;
    }
    spare_[spares_++] = chunk;
}

// Takes on the ring for an output that proves large: its buffers become the
// spares, and one of them is given back for the caller. Where the memory
// cannot be had the handle stays as it is, which only costs speed, and this
// gives null. Tried once per handle.
unsigned char* BufferedFile::TakeRing()
{
    ringTried_ = true;
    ring_ = Allocate(kRingChunks * sizes_.chunk);
    if (!ring_) {
        return nullptr;
    }
    chunkSize_ = sizes_.chunk;
    spares_ = 0;
    for (std::size_t i = 0; i < kRingChunks; ++i) {
        spare_[spares_++] = ring_.get() + i * sizes_.chunk;
    }
    return spare_[--spares_];
}

// Waits until the worker has done every write job handed to it, and writes
// itself, in order, what a failed write left. Returns 0 or the error code; on
// an error every byte not yet written stays held, so a later flush (at the
// latest the close) tries it again and reports again.
DWORD BufferedFile::DrainJobs()
{
    if (!WritesOut()) {
        return 0;
    }
    std::unique_lock lock(m_);
    while (reclaimed_ != submitted_) {
        Job& j = jobs_[reclaimed_ % kJobs];
        finished_.wait(lock, [this] { return completed_ != reclaimed_ || writeFailed_.load(); });
        if (completed_ != reclaimed_ && j.error == 0) {
            Reclaim();
            continue;
        }
        // The worker stands still from the failed job on: the rest is ours.
        j.error = WriteHeld(j.data, j.len, j.at, j.done);
        if (j.error != 0) {
            return j.error;
        }
        if (completed_ == reclaimed_) {
            ++completed_;
        }
        Reclaim();
    }
    writeFailed_ = false;
    return 0;
}

// Writes out every byte the handle holds: the jobs, then the caller's chunk.
// Returns 0 or the error code, as DrainJobs.
DWORD BufferedFile::WritePending()
{
    if (const DWORD e = DrainJobs()) {
        return e;
    }
    if (wlen_ == 0) {
        return 0;
    }
    std::size_t done = 0;
    const DWORD error = WriteHeld(cur_, wlen_, pos_ - static_cast<off_t>(wlen_), done);
    if (done > 0 && done < wlen_) {
        std::memmove(cur_, cur_ + done, wlen_ - done);
    }
    wlen_ -= done;
    return error;
}

// A call's own write of bytes the handle holds.
DWORD BufferedFile::WriteHeld(const unsigned char* data, std::size_t len, off_t at,
                              std::size_t& done)
{
    if (MORVA_FAULT_INJECTED(::morva::testing::Op::HeldWrite)) {
        return GetLastError();
    }
    return WriteAt(fd_, data, len, at, done);
}

// Gives back the read-ahead: what the worker reads is waited for and thrown
// away. The position stays where the caller's reads left it.
void BufferedFile::DropReadAhead()
{
    if (ReadsAhead()) {
        std::unique_lock lock(m_);
        finished_.wait(lock, [this] { return completed_ == submitted_; });
        while (reclaimed_ != submitted_) {
            Reclaim();
        }
    }
    rpos_ = rlen_ = 0;
}

// Queues reads of the next chunks into every spare chunk.
void BufferedFile::ReadAhead()
{
    while (spares_ > 0) {
        Job j;
        j.data = spare_[--spares_];
        j.at = aheadEnd_;
        j.len = chunkSize_;
        Submit(j);
        aheadEnd_ += static_cast<off_t>(chunkSize_);
    }
}

// Puts the file's next bytes from pos_ on into the caller's chunk, which has
// been read to its end: the oldest read-ahead job's chunk when it holds them,
// a read here otherwise. Returns 0 or the error code; got counts the bytes.
DWORD BufferedFile::Refill(std::size_t& got)
{
    rpos_ = rlen_ = 0;
    got = 0;
    if (ReadsAhead()) {
        Job& j = jobs_[reclaimed_ % kJobs];
        {
            std::unique_lock lock(m_);
            finished_.wait(lock, [this] { return completed_ != reclaimed_; });
        }
        if (j.error == 0 && j.at == pos_) {
            // Swap: the job's chunk becomes the caller's, the caller's a spare.
            GiveBack(cur_);
            cur_ = j.data;
            ++reclaimed_;
            rlen_ = got = j.done;
            if (got == chunkSize_) {
                ReadAhead();
            }
            return 0;
        }
        // Read short (the end of the file) or failed: from here on, read here.
        DropReadAhead();
    }
    const DWORD error = ReadAt(fd_, cur_, chunkSize_, pos_, got);
    rlen_ = got;
    if (error == 0 && got == chunkSize_) {
        // A whole chunk: the file is being read through, so read on meanwhile.
        aheadEnd_ = pos_ + static_cast<off_t>(chunkSize_);
        ReadAhead();
    }
    return error;
}

// A spare chunk for the caller; when the worker has all of them, the oldest
// job's once it is written. Null on a write error, with its code.
unsigned char* BufferedFile::TakeChunk(DWORD& error)
{
    // A small chunk that comes back after the handle took its ring is no
    // spare, so the wait may take more than one job.
    while (spares_ == 0 && WritesOut()) {
        std::unique_lock lock(m_);
        finished_.wait(lock, [this] { return completed_ != reclaimed_ || writeFailed_.load(); });
        if (completed_ == reclaimed_ || jobs_[reclaimed_ % kJobs].error != 0) {
            break;
        }
        Reclaim();
    }
    if (spares_ == 0) {
        if ((error = DrainJobs()) != 0) {
            return nullptr;
        }
    }
    return spare_[--spares_];
}

// Lets the background sync finish and asks for no more, so that a sync of the
// caller's own sees any error the system holds, or the syncer has it already.
void BufferedFile::QuiesceSync()
{
    std::unique_lock lock(m_);
    syncWanted_ = false;
    finished_.wait(lock, [this] { return !syncing_; });
}

void BufferedFile::StopThreads()
{
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake_.notify_one();
    syncWake_.notify_one();
    // The worker first: until it has ended it may still start the syncer.
    if (worker_.joinable()) {
        worker_.join();
    }
    if (syncer_.joinable()) {
        syncer_.join();
    }
}

// ---- The workers' side ----------------------------------------------------

void BufferedFile::Work()
{
    std::unique_lock lock(m_);
    for (;;) {
        wake_.wait(lock,
                   [this] { return stop_ || (completed_ != submitted_ && !writeFailed_.load()); });
        if (stop_) {
            return;
        }
        Job& j = jobs_[completed_ % kJobs];
        lock.unlock();
        DoJob(j);
        lock.lock();
        Finish(j);
        finished_.notify_all();
    }
}

void BufferedFile::Sync()
{
    std::unique_lock lock(m_);
    for (;;) {
        syncWake_.wait(lock, [this] { return stop_ || syncWanted_; });
        if (stop_) {
            return;
        }
        syncWanted_ = false;
        syncing_ = true;
        lock.unlock();
        DWORD error = 0;
        if (MORVA_FAULT_INJECTED(::morva::testing::Op::BackgroundSync)) {
            error = GetLastError();
        } else if (RetryOnInterrupt([this] { return ::fdatasync(fd_); }) != 0) {
            error = ErrorFromErrno(errno);
        }
        DWORD none = 0;
        if (error != 0) {
            syncError_.compare_exchange_strong(none, error);
        }
        lock.lock();
        syncing_ = false;
        finished_.notify_all();
    }
}

void BufferedFile::DoJob(Job& j)
{
    if (!j.write) {
        j.error = ReadAt(fd_, j.data, j.len, j.at, j.done);
        return;
    }
    if (MORVA_FAULT_INJECTED(::morva::testing::Op::WriteBehind)) {
        j.error = GetLastError();
        return;
    }
    j.error = WriteAt(fd_, j.data, j.len, j.at, j.done);
#ifdef SYNC_FILE_RANGE_WRITE
    // Start putting the chunk on the device now, while the caller works on
    // the next ones, instead of all of it at the final flush. Only a hint: a
    // failure of the device shows at a sync.
    if (j.error == 0) {
        ::sync_file_range(fd_, j.at, static_cast<off_t>(j.len), SYNC_FILE_RANGE_WRITE);
    }
#endif
}

// Records the end of the oldest job that is not done yet; with m_ held, by
// whoever did the job.
void BufferedFile::Finish(const Job& j)
{
    ++completed_;
    if (j.write) {
        if (j.error != 0) {
            writeFailed_ = true;
        } else {
            AskForSync(j.len);
        }
    }
}

// With m_ held, by whoever did a write job.
void BufferedFile::AskForSync(std::size_t written)
{
    unsynced_ += written;
    if (unsynced_ < sizes_.syncEvery || noSyncer_) {
        return;
    }
    unsynced_ = 0;
    if (!syncer_.joinable()) {
        try {
            syncer_ = std::thread(&BufferedFile::Sync, this);
        } catch (const std::system_error&) {
            noSyncer_ = true;  // the final flush then does all of it
            return;
        }
    }
    syncWanted_ = true;
    syncWake_.notify_one();
}

}  // namespace morva::layer
