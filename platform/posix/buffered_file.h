// The bytes of one file handle on their way to and from the file: a few
// chunks of memory that the caller's small reads and writes go through, and
// the handle's worker threads that write them out behind the caller, read
// ahead of it, and sync a large output in the background.
//
// The engine moves data in 1000-byte blocks, and files of several GiB through
// them. Each handle owns a few chunks of memory, allocated at open. The caller
// fills or empties one of them, so a block costs a memcpy instead of a system
// call; once a file proves large (a whole chunk written or read), a worker
// thread of the handle writes the full chunks out behind the caller, and asks
// the system to start putting them on the device at once, or reads the next
// chunks ahead. A large output is also synced to the device every few dozen
// MiB by a second thread, so that the device's own cache empties while the
// cipher runs. The final flush thus finds little left to do.
//
// An output that goes on growing (8 MiB written through whole chunks) then
// takes a deeper ring of larger buffers (8 of 1 MiB): a background sync makes
// the device flush its cache, which takes tens of milliseconds, and the
// writes behind the caller may wait that long; the ring holds enough of the
// cipher's output meanwhile that the caller seldom waits too, and its larger
// buffers cost fewer system calls and wake-ups. A source read through as far
// takes the same ring for its reads ahead, for the same fewer calls and
// wake-ups. Memory stays that of the chunks and, for a large file, of the
// ring, whatever the file's size.
//
// Every transfer is positional (pread, pwrite at the handle's own position),
// so the worker and the caller never share a descriptor offset. Pending writes
// are written out before anything that must see them (a read, a size cut, a
// flush, the close), and their errors fail that call: nothing is dropped
// silently. A write that fails behind the caller stops the worker; the next
// call of the handle that writes or flushes tries the held bytes again, in
// order, and fails with the error while it persists.
//
// Lock rules. The public calls are the caller's side; they must come one at a
// time (the handle's own lock in the file table sees to it), so what only the
// caller touches needs no lock: the position, the caller's chunk and
// read-ahead window, the spare chunks, the ring, the count of jobs submitted
// and reclaimed, and the direct flag. The worker and the syncer share with the
// caller only what m_mutex guards: the count of jobs completed, a job from its
// submission until it is completed, the stop flag and the sync request. They
// take no other lock, so the caller may wait for them while it holds the
// handle's lock; no call waits for them with the table's lock held.
// m_writeFailed and m_syncError are atomic besides, because the caller reads
// them without m_mutex on its fast paths.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <sys/types.h>
#include <thread>

namespace morva::layer {

class BufferedFile {
public:
    static constexpr std::size_t kChunkSize = 256 * 1024;
    // Chunks start on a page in memory and end on one in the file: the
    // system copies whole pages between them and its page cache several
    // times faster than between buffers a few bytes off a page, and never
    // reads a page of the file only to write part of it.
    static constexpr std::size_t kPage = 4096;

    // When and how a large output streams out.
    struct StreamSizes {
        std::size_t after;      // bytes written through whole chunks before the ring
        std::size_t chunk;      // each buffer of the ring: pages, at least kChunkSize
        std::size_t syncEvery;  // bytes written behind between background syncs
    };
    // The layer's own: the ring after 8 MiB, so that a smaller file never
    // pays for it, of 1 MiB buffers; a sync every 32 MiB: syncing much more
    // often costs more than it saves, much less often leaves a large part of
    // the device's work to the final flush.
    static constexpr StreamSizes kStreamSizes = {8 * 1024 * 1024, 1024 * 1024, 32 * 1024 * 1024};
#ifdef MORVA_FAULT_HOOKS
    // For the handles created from now on (tests make them small, so that
    // files of a few MiB take every path); false, changing nothing, for a
    // buffer size the ring cannot have.
    static bool SetStreamSizes(const StreamSizes& sizes);
#endif

    // A handle's buffers, before it has a descriptor; null when the memory
    // cannot be had.
    static std::unique_ptr<BufferedFile> Create();
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // The open descriptor the handle reads and writes; Close closes it.
    void Attach(int fd) { m_fd = fd; }
    int Descriptor() const { return m_fd; }
    // A descriptor that is one of the process's standard streams: a pipe, a
    // terminal, or whatever the caller's shell made it. Its bytes go in order
    // at the descriptor's own offset, straight through (nothing read ahead
    // can be given back to a pipe); a cut and a sync do what the stream
    // allows, which for a pipe or a terminal is nothing.
    void AttachStream(int fd)
    {
        m_fd = fd;
        m_stream = true;
        m_direct = true;
    }
    bool IsStream() const { return m_stream; }

    // Another handle of this process may write the same file, or this one
    // writes while others read it: from now on every call goes straight to
    // the descriptor, so that all handles see the same bytes. What the handle
    // holds is written out first and its read-ahead dropped; a write that
    // fails here stays held and is reported by the handle's next write, flush
    // or close.
    void GoDirect();

    // The calls of the platform's file interface, at the handle's position.
    // Each returns 0 or the error code. Read and Write count in done the bytes
    // they moved, also when they fail.
    DWORD Read(unsigned char* out, std::size_t want, std::size_t& done);
    DWORD Write(const unsigned char* in, std::size_t n, std::size_t& done);
    // Cuts the file at the position.
    DWORD Cut();
    // Everything held, and the file's data, on the device.
    DWORD Flush();
    // The file's size, with held bytes that reach beyond its end.
    DWORD Size(off_t& size);
    // Best effort: what is still held goes out, the threads end and the
    // descriptor is closed; the first error is the result.
    DWORD Close();

private:
    // Chunks per handle: the caller's, and two in the worker's hands. Three
    // keep what a handle holds to 768 KiB until its output proves large, so
    // that a write error behind the caller shows within 786 of the engine's
    // blocks at the latest (when the caller next needs a chunk back), and a
    // small file uses no more.
    static constexpr std::size_t kChunks = 3;
    // Buffers of the ring: the caller's and seven in the worker's hands, so
    // that a write error there shows within 7 MiB.
    static constexpr std::size_t kRingChunks = 8;
    // Every chunk but the caller's may be out in a job: the small ones still
    // on their way when the handle took the ring, and the ring's.
    static constexpr std::size_t kJobs = kChunks + kRingChunks;

    // One transfer that the caller hands to its worker: write len bytes of
    // data at the offset at, or read up to len bytes there.
    struct Job {
        unsigned char* data = nullptr;
        off_t at = 0;
        std::size_t len = 0;
        std::size_t done = 0;  // bytes written, or read, so far
        DWORD error = 0;       // 0, or the code of the failure
        bool write = false;
    };

    struct AlignedDelete {
        void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(kPage)); }
    };
    using Memory = std::unique_ptr<unsigned char[], AlignedDelete>;
    static Memory Allocate(std::size_t bytes);

    BufferedFile() = default;

    bool WritesOut() const
    {
        return m_submitted != m_reclaimed && m_jobs[m_reclaimed % kJobs].write;
    }
    bool ReadsAhead() const
    {
        return m_submitted != m_reclaimed && !m_jobs[m_reclaimed % kJobs].write;
    }
    // Bytes the caller's chunk can still take: it ends on a page, so that the
    // next one starts on one.
    std::size_t Room() const
    {
        return m_curSize -
               (static_cast<std::size_t>(m_pos - static_cast<off_t>(m_wlen)) & (kPage - 1)) -
               m_wlen;
    }

    // The caller's side.
    void Submit(const Job& job);
    void Reclaim();
    void GiveBack(unsigned char* chunk);
    unsigned char* TakeRing();
    DWORD DrainJobs();
    DWORD WritePending();
    DWORD WriteHeld(const unsigned char* data, std::size_t len, off_t at, std::size_t& done);
    void DropReadAhead();
    void ReadAhead();
    DWORD Refill(std::size_t& got, bool& whole);
    void ReadOn(std::size_t got);
    unsigned char* TakeChunk(DWORD& error);
    void QuiesceSync();
    template <class Done>
    void WaitFinished(std::unique_lock<std::mutex>& lock, Done done);
    void StopThreads();

    // The workers' side.
    void Work();
    void Sync();
    void DoJob(Job& j);
    void Finish(const Job& j);
    void AskForSync(std::size_t written);

    int m_fd = -1;
    bool m_direct = false;
    bool m_stream = false;
    off_t m_pos = 0;  // where the handle's next read or write goes
    StreamSizes m_sizes = kStreamSizes;

    Memory m_memory;                       // kChunks chunks of kChunkSize
    std::size_t m_chunkSize = kChunkSize;  // of the chunks in use: m_memory's, or the ring's
    unsigned char* m_cur = nullptr;        // the caller's chunk
    std::size_t m_curSize = 0;             // its size: a small chunk's or the ring's
    std::size_t m_rpos = 0;  // read-ahead: unread bytes are m_cur[m_rpos, m_rlen), from m_pos on
    std::size_t m_rlen = 0;
    std::size_t m_wlen = 0;              // pending writes: m_cur[0, m_wlen), due at m_pos - m_wlen
    unsigned char* m_spare[kJobs] = {};  // chunks that nobody uses
    std::size_t m_spares = 0;

    // The ring, from the moment the handle took it on: kRingChunks buffers of
    // m_sizes.chunk, which replace m_memory's chunks as they come back.
    Memory m_ring;
    bool m_ringTried = false;
    std::size_t m_streamed = 0;  // bytes written or read through whole chunks

    // Jobs, oldest first, in a ring: the caller hands them over (submitted),
    // the worker does them in order (completed), the caller takes back their
    // chunks (reclaimed). At most kJobs - 1 are out at a time, all reads or
    // all writes. The caller alone changes m_submitted and m_reclaimed; the
    // worker reads m_submitted and both change m_completed under m_mutex.
    Job m_jobs[kJobs];
    std::size_t m_submitted = 0;
    std::size_t m_completed = 0;
    std::size_t m_reclaimed = 0;
    off_t m_aheadEnd = 0;  // reading: where the next read-ahead job starts
    // Set by the worker when a write failed; it then leaves every job from
    // that one on to the caller, until the caller has written them all.
    std::atomic<bool> m_writeFailed{false};

    std::thread m_worker;
    bool m_noWorker = false;  // the system gave no thread: the caller does the jobs
    bool m_stop = false;
    bool m_workerSleeps = false;  // the worker waits for a job (or stop) on m_wake
    bool m_callerWaits = false;   // the caller waits on m_finished
    std::mutex m_mutex;
    std::condition_variable m_wake;      // to the worker: a job, or stop
    std::condition_variable m_finished;  // to the caller: a job is done

    // The background sync (fdatasync) of what the worker wrote, by a thread
    // of its own, so that the worker goes on writing meanwhile. Its first
    // error stays here: the system reports it to one sync only, so the
    // handle's every later flush and its close report it instead.
    std::size_t m_unsynced = 0;  // worker: bytes written since the last request
    bool m_syncWanted = false;
    bool m_syncing = false;
    std::thread m_syncer;
    bool m_noSyncer = false;
    std::condition_variable m_syncWake;
    std::atomic<DWORD> m_syncError{0};
};

}  // namespace morva::layer
