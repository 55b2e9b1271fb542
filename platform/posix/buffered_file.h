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
//
// Lock rules. The public calls are the caller's side; they must come one at a
// time (the handle's own lock in the file table sees to it), so what only the
// caller touches needs no lock: the position, the caller's chunk and
// read-ahead window, the spare chunks, the count of jobs submitted and
// reclaimed, and the direct flag. The worker and the syncer share with the
// caller only what m_ guards: the count of jobs completed, a job from its
// submission until it is completed, the stop flag and the sync request. They
// take no other lock, so the caller may wait for them while it holds the
// handle's lock; no call waits for them with the table's lock held.
// writeFailed_ and syncError_ are atomic besides, because the caller reads
// them without m_ on its fast paths.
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

    // A handle's buffers, before it has a descriptor; null when the memory
    // cannot be had.
    static std::unique_ptr<BufferedFile> Create();
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // The open descriptor the handle reads and writes; Close closes it.
    void Attach(int fd) { fd_ = fd; }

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
    // keep what a handle holds to 768 KiB, so that a write error behind the
    // caller shows within 786 of the engine's blocks at the latest (when the
    // caller next needs a chunk back), and a 1 MiB file already uses all the
    // memory a 1 GiB one does.
    static constexpr std::size_t kChunks = 3;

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

    BufferedFile() = default;

    bool WritesOut() const { return submitted_ != reclaimed_ && jobs_[reclaimed_ % kChunks].write; }
    bool ReadsAhead() const
    {
        return submitted_ != reclaimed_ && !jobs_[reclaimed_ % kChunks].write;
    }

    // The caller's side.
    void Submit(const Job& job);
    void Reclaim();
    DWORD DrainJobs();
    DWORD WritePending();
    void DropReadAhead();
    void ReadAhead();
    DWORD Refill(std::size_t& got);
    unsigned char* TakeChunk(DWORD& error);
    void QuiesceSync();
    void StopThreads();

    // The workers' side.
    void Work();
    void Sync();
    void DoJob(Job& j);
    void Finish(const Job& j);
    void AskForSync(std::size_t written);

    int fd_ = -1;
    bool direct_ = false;
    off_t pos_ = 0;  // where the handle's next read or write goes

    // Chunks start on a page: the system copies whole pages between them and
    // its page cache several times faster than between buffers a few bytes
    // off one.
    static constexpr std::size_t kPage = 4096;
    struct AlignedDelete {
        void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(kPage)); }
    };
    std::unique_ptr<unsigned char[], AlignedDelete> memory_;  // kChunks chunks
    unsigned char* cur_ = nullptr;                            // the caller's chunk
    std::size_t rpos_ = 0;  // read-ahead: unread bytes are cur_[rpos_, rlen_), from pos_ on
    std::size_t rlen_ = 0;
    std::size_t wlen_ = 0;                // pending writes: cur_[0, wlen_), due at pos_ - wlen_
    unsigned char* spare_[kChunks] = {};  // chunks that nobody uses
    std::size_t spares_ = 0;

    // Jobs, oldest first, in a ring: the caller hands them over (submitted),
    // the worker does them in order (completed), the caller takes back their
    // chunks (reclaimed). At most kChunks - 1 are out at a time, all reads or
    // all writes. The caller alone changes submitted_ and reclaimed_; the
    // worker reads submitted_ and both change completed_ under m_.
    Job jobs_[kChunks];
    std::size_t submitted_ = 0;
    std::size_t completed_ = 0;
    std::size_t reclaimed_ = 0;
    off_t aheadEnd_ = 0;  // reading: where the next read-ahead job starts
    // Set by the worker when a write failed; it then leaves every job from
    // that one on to the caller, until the caller has written them all.
    std::atomic<bool> writeFailed_{false};

    std::thread worker_;
    bool noWorker_ = false;  // the system gave no thread: the caller does the jobs
    bool stop_ = false;
    std::mutex m_;
    std::condition_variable wake_;      // to the worker: a job, or stop
    std::condition_variable finished_;  // to the caller: a job is done

    // The background sync (fdatasync) of what the worker wrote, by a thread
    // of its own, so that the worker goes on writing meanwhile. Its first
    // error stays here: the system reports it to one sync only, so the
    // handle's every later flush and its close report it instead.
    std::size_t unsynced_ = 0;  // worker: bytes written since the last request
    bool syncWanted_ = false;
    bool syncing_ = false;
    std::thread syncer_;
    bool noSyncer_ = false;
    std::condition_variable syncWake_;
    std::atomic<DWORD> syncError_{0};
};

}  // namespace morva::layer
