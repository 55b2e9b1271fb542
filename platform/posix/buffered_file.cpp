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
    file->m_sizes = CurrentStreamSizes();
    file->m_memory = Allocate(kChunks * kChunkSize);
    if (!file->m_memory) {
        return nullptr;
    }
    file->m_cur = file->m_memory.get();
    file->m_curSize = kChunkSize;
    for (std::size_t i = 1; i < kChunks; ++i) {
        file->m_spare[file->m_spares++] = file->m_memory.get() + i * kChunkSize;
    }
    return file;
}

BufferedFile::~BufferedFile() { StopThreads(); }

void BufferedFile::GoDirect()
{
    m_direct = true;
    WritePending();
    DropReadAhead();
}

DWORD BufferedFile::Read(unsigned char* out, std::size_t want, std::size_t& done)
{
    done = 0;
    if (m_wlen > 0 || WritesOut()) {
        if (const DWORD e = WritePending()) {
            return e;
        }
    }
    if (want == 0) {
        return 0;
    }

    DWORD error = 0;
    if (m_direct) {
        error = ReadAt(m_fd, out, want, m_stream ? kStreamOffset : m_pos, done);
        m_pos += static_cast<off_t>(done);
        return error;
    }
    std::size_t take = std::min(want, m_rlen - m_rpos);
    std::memcpy(out, m_cur + m_rpos, take);
    m_rpos += take;
    m_pos += static_cast<off_t>(take);
    done = take;
    while (done < want) {
        const std::size_t rest = want - done;
        std::size_t got = 0;
        if (rest >= m_chunkSize) {
            // Larger than a chunk: straight into the caller's memory.
            DropReadAhead();
            error = ReadAt(m_fd, out + done, rest, m_pos, got);
            m_pos += static_cast<off_t>(got);
            done += got;
            break;
        }
        bool whole = false;
        error = Refill(got, whole);
        take = std::min(rest, got);
        std::memcpy(out + done, m_cur, take);
        m_rpos = take;
        m_pos += static_cast<off_t>(take);
        done += take;
        if (error != 0 || !whole) {
            break;  // an error, or the end of the file
        }
    }
    return error;
}

DWORD BufferedFile::Write(const unsigned char* in, std::size_t n, std::size_t& done)
{
    done = 0;
    if (m_rlen > 0 || ReadsAhead()) {
        DropReadAhead();
    }
    // A write that failed behind the caller is tried again here, and while it
    // fails, so does every write.
    if (m_writeFailed.load(std::memory_order_acquire)) {
        if (const DWORD e = DrainJobs()) {
            return e;
        }
    }
    if (n == 0) {
        return 0;
    }

    if (!m_direct && n < m_chunkSize) {
        const std::size_t room = Room();
        if (n > room) {
            // The write fills the caller's chunk, which goes to the worker, and
            // goes on in the next. That one is had first, so that a failure
            // accepts nothing. A next chunk starts on a page, so the rest fits.
            unsigned char* next = nullptr;
            if (!m_ringTried && m_streamed >= m_sizes.after) {
                next = TakeRing();
            }
            DWORD e = 0;
            if (next == nullptr && (next = TakeChunk(e)) == nullptr) {
                return e;
            }
            std::memcpy(m_cur + m_wlen, in, room);
            Job j;
            j.data = m_cur;
            j.at = m_pos - static_cast<off_t>(m_wlen);
            j.len = m_wlen + room;
            j.write = true;
            Submit(j);
            m_streamed += j.len;
            m_cur = next;
            m_curSize = m_chunkSize;
            std::memcpy(m_cur, in + room, n - room);
            m_wlen = n - room;
        } else {
            std::memcpy(m_cur + m_wlen, in, n);
            m_wlen += n;
        }
        m_pos += static_cast<off_t>(n);
        done = n;
        return 0;
    }

    // The held bytes go first, and their error fails this call.
    if (const DWORD e = WritePending()) {
        return e;
    }
    const DWORD e = WriteAt(m_fd, in, n, m_stream ? kStreamOffset : m_pos, done);
    m_pos += static_cast<off_t>(done);
    return e;
}

DWORD BufferedFile::Cut()
{
    if (const DWORD e = WritePending()) {
        return e;
    }
    DropReadAhead();
    // A stream ends where its reader stops; a file behind one is the
    // caller's, which its shell opened and cut as it was asked to.
    if (m_stream) {
        return 0;
    }
    if (RetryOnInterrupt([this] { return ::ftruncate(m_fd, m_pos); }) != 0) {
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
    // A pipe, a terminal or a socket has no device to sync to (EINVAL).
    if (RetryOnInterrupt([this] { return ::fdatasync(m_fd); }) != 0 &&
        !(m_stream && errno == EINVAL)) {
        return ErrorFromErrno(errno);
    }
    return m_syncError.load();
}

DWORD BufferedFile::Size(off_t& size)
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    // Held bytes that reach beyond the end count as written; they all lie
    // just before the position.
    size = st.st_size;
    if ((m_wlen > 0 || WritesOut()) && m_pos > size) {
        size = m_pos;
    }
    return 0;
}

DWORD BufferedFile::Close()
{
    DWORD error = WritePending();
    StopThreads();  // before the descriptor goes
    if (error == 0) {
        error = m_syncError.load();
    }
    if (::close(m_fd) != 0 && error == 0 && errno != EINTR) {
        error = ErrorFromErrno(errno);
    }
    m_fd = -1;
    return error;
}

// ---- The caller's side ----------------------------------------------------

// Hands a job to the worker, which is started with the handle's first job.
void BufferedFile::Submit(const Job& job)
{
    if (!m_worker.joinable() && !m_noWorker) {
        try {
            m_worker = std::thread(&BufferedFile::Work, this);
        } catch (const std::system_error&) {
            m_noWorker = true;
        }
    }
    std::unique_lock lock(m_mutex);
    Job& j = m_jobs[m_submitted % kJobs];
    j = job;
    ++m_submitted;
    if (!m_noWorker) {
        // A worker at work finds the job when it looks for its next one.
        if (m_workerSleeps) {
            lock.unlock();
            m_wake.notify_one();
        }
        return;
    }
    // Without a worker the job is done here and now, as the worker would.
    if (m_writeFailed) {
        return;  // left, like the worker leaves it, to the caller's retry
    }
    DoJob(j);
    Finish(j);
}

void BufferedFile::Reclaim()
{
    GiveBack(m_jobs[m_reclaimed % kJobs].data);
    ++m_reclaimed;
}

// A chunk back among the spares; once the handle has its ring, the small
// chunks are left where they are.
void BufferedFile::GiveBack(unsigned char* chunk)
{
    const std::less<const unsigned char*> before;
    const unsigned char* small = m_memory.get();
    if (m_ring && !before(chunk, small) && before(chunk, small + kChunks * kChunkSize)) {
        return;
    }
    m_spare[m_spares++] = chunk;
}

// Takes on the ring for a file that proves large, written or read: its
// buffers become the spares, and one of them is given back for the caller.
// Where the memory cannot be had the handle stays as it is, which only costs
// speed, and this gives null. Tried once per handle.
unsigned char* BufferedFile::TakeRing()
{
    m_ringTried = true;
    m_ring = Allocate(kRingChunks * m_sizes.chunk);
    if (!m_ring) {
        return nullptr;
    }
    m_chunkSize = m_sizes.chunk;
    m_spares = 0;
    for (std::size_t i = 0; i < kRingChunks; ++i) {
        m_spare[m_spares++] = m_ring.get() + i * m_sizes.chunk;
    }
    return m_spare[--m_spares];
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
    std::unique_lock lock(m_mutex);
    while (m_reclaimed != m_submitted) {
        Job& j = m_jobs[m_reclaimed % kJobs];
        WaitFinished(lock, [this] { return m_completed != m_reclaimed || m_writeFailed.load(); });
        if (m_completed != m_reclaimed && j.error == 0) {
            Reclaim();
            continue;
        }
        // The worker stands still from the failed job on: the rest is ours.
        j.error = WriteHeld(j.data, j.len, j.at, j.done);
        if (j.error != 0) {
            return j.error;
        }
        if (m_completed == m_reclaimed) {
            ++m_completed;
        }
        Reclaim();
    }
    m_writeFailed = false;
    return 0;
}

// Writes out every byte the handle holds: the jobs, then the caller's chunk.
// Returns 0 or the error code, as DrainJobs.
DWORD BufferedFile::WritePending()
{
    if (const DWORD e = DrainJobs()) {
        return e;
    }
    if (m_wlen == 0) {
        return 0;
    }
    std::size_t done = 0;
    const DWORD error = WriteHeld(m_cur, m_wlen, m_pos - static_cast<off_t>(m_wlen), done);
    if (done > 0 && done < m_wlen) {
        std::memmove(m_cur, m_cur + done, m_wlen - done);
    }
    m_wlen -= done;
    return error;
}

// A call's own write of bytes the handle holds.
DWORD BufferedFile::WriteHeld(const unsigned char* data, std::size_t len, off_t at,
                              std::size_t& done)
{
    if (MORVA_FAULT_INJECTED(Op::HeldWrite)) {
        return GetLastError();
    }
    return WriteAt(m_fd, data, len, at, done);
}

// Gives back the read-ahead: what the worker reads is waited for and thrown
// away. The position stays where the caller's reads left it.
void BufferedFile::DropReadAhead()
{
    if (ReadsAhead()) {
        std::unique_lock lock(m_mutex);
        WaitFinished(lock, [this] { return m_completed == m_submitted; });
        while (m_reclaimed != m_submitted) {
            Reclaim();
        }
    }
    m_rpos = m_rlen = 0;
}

// Queues reads of the next chunks into every spare chunk.
void BufferedFile::ReadAhead()
{
    while (m_spares > 0) {
        Job j;
        j.data = m_spare[--m_spares];
        j.at = m_aheadEnd;
        j.len = m_chunkSize;
        Submit(j);
        m_aheadEnd += static_cast<off_t>(m_chunkSize);
    }
}

// Puts the file's next bytes from m_pos on into the caller's chunk, which has
// been read to its end: the oldest read-ahead job's chunk when it holds them,
// a read here otherwise. Returns 0 or the error code; got counts the bytes,
// and whole tells whether they filled the chunk (short: the end of the file).
DWORD BufferedFile::Refill(std::size_t& got, bool& whole)
{
    m_rpos = m_rlen = 0;
    got = 0;
    whole = false;
    if (ReadsAhead()) {
        Job& j = m_jobs[m_reclaimed % kJobs];
        {
            std::unique_lock lock(m_mutex);
            WaitFinished(lock, [this] { return m_completed != m_reclaimed; });
        }
        if (j.error == 0 && j.at == m_pos) {
            // Swap: the job's chunk becomes the caller's, the caller's a spare.
            GiveBack(m_cur);
            m_cur = j.data;
            m_curSize = j.len;
            ++m_reclaimed;
            m_rlen = got = j.done;
            whole = got == j.len;
            if (whole) {
                ReadOn(got);
            }
            return 0;
        }
        // Read short (the end of the file) or failed: from here on, read here.
        DropReadAhead();
    }
    const DWORD error = ReadAt(m_fd, m_cur, m_curSize, m_pos, got);
    m_rlen = got;
    whole = error == 0 && got == m_curSize;
    if (whole) {
        // A whole chunk: the file is being read through, so read on meanwhile.
        m_aheadEnd = m_pos + static_cast<off_t>(got);
        ReadOn(got);
    }
    return error;
}

// After a whole chunk read: once the file proves large, the larger buffers of
// the ring, as for a large output; then reads ahead into every spare.
void BufferedFile::ReadOn(std::size_t got)
{
    m_streamed += got;
    if (!m_ringTried && m_streamed >= m_sizes.after) {
        if (unsigned char* chunk = TakeRing()) {
            GiveBack(chunk);
        }
    }
    ReadAhead();
}

// A spare chunk for the caller; when the worker has all of them, the oldest
// job's once it is written. Null on a write error, with its code.
unsigned char* BufferedFile::TakeChunk(DWORD& error)
{
    // A small chunk that comes back after the handle took its ring is no
    // spare, so the wait may take more than one job.
    while (m_spares == 0 && WritesOut()) {
        std::unique_lock lock(m_mutex);
        WaitFinished(lock, [this] { return m_completed != m_reclaimed || m_writeFailed.load(); });
        if (m_completed == m_reclaimed || m_jobs[m_reclaimed % kJobs].error != 0) {
            break;
        }
        Reclaim();
    }
    if (m_spares == 0) {
        if ((error = DrainJobs()) != 0) {
            return nullptr;
        }
    }
    return m_spare[--m_spares];
}

// Lets the background sync finish and asks for no more, so that a sync of the
// caller's own sees any error the system holds, or the syncer has it already.
void BufferedFile::QuiesceSync()
{
    std::unique_lock lock(m_mutex);
    m_syncWanted = false;
    WaitFinished(lock, [this] { return !m_syncing; });
}

// The caller's waits for the worker or the syncer, which wake it only while
// it waits.
template <class Done>
void BufferedFile::WaitFinished(std::unique_lock<std::mutex>& lock, Done done)
{
    if (done()) {
        return;
    }
    m_callerWaits = true;
    m_finished.wait(lock, done);
    m_callerWaits = false;
}

void BufferedFile::StopThreads()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_syncWake.notify_one();
    // The worker first: until it has ended it may still start the syncer.
    if (m_worker.joinable()) {
        m_worker.join();
    }
    if (m_syncer.joinable()) {
        m_syncer.join();
    }
}

// ---- The workers' side ----------------------------------------------------

void BufferedFile::Work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto ready = [this] {
            return m_stop || (m_completed != m_submitted && !m_writeFailed.load());
        };
        if (!ready()) {
            m_workerSleeps = true;
            m_wake.wait(lock, ready);
            m_workerSleeps = false;
        }
        if (m_stop) {
            return;
        }
        Job& j = m_jobs[m_completed % kJobs];
        lock.unlock();
        DoJob(j);
        lock.lock();
        Finish(j);
        if (m_callerWaits) {
            m_finished.notify_all();
        }
    }
}

void BufferedFile::Sync()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_syncWake.wait(lock, [this] { return m_stop || m_syncWanted; });
        if (m_stop) {
            return;
        }
        m_syncWanted = false;
        m_syncing = true;
        lock.unlock();
        DWORD error = 0;
        if (MORVA_FAULT_INJECTED(Op::BackgroundSync)) {
            error = GetLastError();
        } else if (RetryOnInterrupt([this] { return ::fdatasync(m_fd); }) != 0) {
            error = ErrorFromErrno(errno);
        }
        DWORD none = 0;
        if (error != 0) {
            m_syncError.compare_exchange_strong(none, error);
        }
        lock.lock();
        m_syncing = false;
        if (m_callerWaits) {
            m_finished.notify_all();
        }
    }
}

void BufferedFile::DoJob(Job& j)
{
    if (!j.write) {
        j.error = ReadAt(m_fd, j.data, j.len, j.at, j.done);
        return;
    }
    if (MORVA_FAULT_INJECTED(Op::WriteBehind)) {
        j.error = GetLastError();
        return;
    }
    j.error = WriteAt(m_fd, j.data, j.len, j.at, j.done);
#ifdef SYNC_FILE_RANGE_WRITE
    // Start putting the chunk on the device now, while the caller works on
    // the next ones, instead of all of it at the final flush. Only a hint: a
    // failure of the device shows at a sync.
    if (j.error == 0) {
        ::sync_file_range(m_fd, j.at, static_cast<off_t>(j.len), SYNC_FILE_RANGE_WRITE);
    }
#endif
}

// Records the end of the oldest job that is not done yet; with m_mutex held, by
// whoever did the job.
void BufferedFile::Finish(const Job& j)
{
    ++m_completed;
    if (j.write) {
        if (j.error != 0) {
            m_writeFailed = true;
        } else {
            AskForSync(j.len);
        }
    }
}

// With m_mutex held, by whoever did a write job.
void BufferedFile::AskForSync(std::size_t written)
{
    m_unsynced += written;
    if (m_unsynced < m_sizes.syncEvery || m_noSyncer) {
        return;
    }
    m_unsynced = 0;
    if (!m_syncer.joinable()) {
        try {
            m_syncer = std::thread(&BufferedFile::Sync, this);
        } catch (const std::system_error&) {
            m_noSyncer = true;  // the final flush then does all of it
            return;
        }
    }
    m_syncWanted = true;
    m_syncWake.notify_one();
}

}  // namespace morva::layer
