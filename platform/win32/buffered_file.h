// The bytes of one file handle on their way to and from the file, on the
// platform's own calls: a few chunks of memory that the caller's small reads
// and writes go through, and a worker thread of the handle that writes full
// chunks out behind the caller and reads the next ones ahead of it.
//
// The engine moves data in 1000-byte blocks. Each of them would otherwise be
// one system call (under Wine one read or write of 1000 bytes); here a block
// costs a memcpy into or out of the caller's chunk. Once a file proves large
// (a whole chunk written, or read), the worker takes the full chunks and
// writes them while the caller fills the next, or reads the next chunks while
// the caller empties this one. Memory is one chunk for a small file and
// kChunks for a large one, whatever its size.
//
// Every transfer is positional (an OVERLAPPED offset on the synchronous
// handle), at the handle's own position, so the worker and the caller never
// depend on the file pointer. Pending writes go out before anything that must
// see them (a read, a size cut, a flush, the close), and their errors fail
// that call: nothing is dropped silently. A write that fails behind the caller
// stops the worker; the handle's next write, cut, flush or close tries the
// held bytes again, in order, and fails with the platform's code while the
// failure persists. A read ahead that fails or ends short is dropped, and the
// caller's own read meets the end or the error itself.
//
// Lock rules. The public calls are the caller's side and come one at a time
// (the handle's lock in the table of open files sees to it), so what only the
// caller touches needs no lock: the position, the caller's chunk and its read
// window, the spare chunks, the counts of jobs submitted and reclaimed, and
// the direct flag. The worker shares with the caller only what m_mutex
// guards: the count of jobs completed, a job from its submission until it is
// completed, the stop flag and m_writeFailed. The worker takes no other lock,
// so the caller may wait for it while it holds the handle's lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace morva::win32 {

class BufferedFile {
public:
    // 1 MiB: under Wine each transfer costs a system call and a few checks of
    // its own, so fewer, larger ones pay; four of them keep a write error
    // behind the caller within 3 MiB (about 3000 of the engine's blocks).
    static constexpr std::size_t kChunkSize = 1024 * 1024;
    static constexpr std::size_t kChunks = 4;
    // Chunks end on a page of the file, so that the system never reads a page
    // of an existing file only to write part of it.
    static constexpr std::size_t kPage = 4096;

    // The buffers of an open platform handle, which this object closes; null
    // when not even the object can be had.
    static std::unique_ptr<BufferedFile> Create(HANDLE handle);
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    HANDLE Handle() const { return m_handle; }

    // Another handle of this process shares the file with a writer: from now
    // on every call goes straight to the platform, so that all handles see the
    // same bytes. What the handle holds goes out first and its read-ahead is
    // dropped; a write that fails here stays held and is reported by the
    // handle's next write, cut, flush or close.
    void GoDirect();
    // What the handle holds goes out; 0 or the error code.
    DWORD WriteOut();

    // The calls of the platform's file interface, at the handle's position.
    // Each returns 0 or the platform's error code. Read and Write count in
    // done the bytes they moved, also when they fail.
    DWORD Read(unsigned char* out, DWORD want, DWORD& done);
    DWORD Write(const unsigned char* in, DWORD n, DWORD& done);
    // Cuts the file at the position.
    DWORD Cut();
    // Everything held, and the file's data, on the device.
    DWORD Flush();
    // The file's size, with held bytes that reach beyond its end.
    DWORD Size(LONGLONG& size);
    // For a call that the layer leaves to the platform as it was made (with an
    // OVERLAPPED of the caller's, on a handle without the access it needs,
    // with a buffer for the platform to judge): what the handle holds goes
    // out, the read-ahead goes and the platform's file pointer is put at the
    // position; 0 or the error of the write. TakeBack then takes the position
    // from the file pointer where the platform's call left it.
    DWORD HandOver();
    void TakeBack();
    // Best effort: what is still held goes out, the worker ends and the handle
    // is closed; the first error is the result.
    DWORD Close();

private:
    struct Job {
        unsigned char* data = nullptr;
        LONGLONG at = 0;
        DWORD len = 0;
        DWORD done = 0;   // bytes written or read so far
        DWORD error = 0;  // 0, or the code of the failure
        bool write = false;
    };
    // Every chunk but the caller's may be out in a job.
    static constexpr std::size_t kJobs = kChunks;

    explicit BufferedFile(HANDLE handle) : m_handle(handle) {}

    bool WritesOut() const
    {
        return m_submitted != m_reclaimed && m_jobs[m_reclaimed % kJobs].write;
    }
    bool ReadsAhead() const
    {
        return m_submitted != m_reclaimed && !m_jobs[m_reclaimed % kJobs].write;
    }
    // Bytes the caller's chunk can still take, so that it ends on a page.
    std::size_t Room() const
    {
        const auto start = static_cast<std::size_t>(m_pos - static_cast<LONGLONG>(m_wlen));
        return kChunkSize - (start & (kPage - 1)) - m_wlen;
    }

    // The caller's side.
    bool HaveChunk();
    unsigned char* NewChunk();
    unsigned char* TakeChunk(DWORD& error);
    void Submit(const Job& job);
    void Reclaim();
    DWORD DrainJobs();
    DWORD WritePending();
    void DropReadAhead();
    void ReadAhead();
    DWORD Refill(DWORD& got);
    void StopWorker();

    // The worker's side.
    void Work();
    void DoJob(Job& j);
    void Finish(const Job& j);

    HANDLE m_handle;
    bool m_direct = false;
    LONGLONG m_pos = 0;  // where the handle's next read or write goes

    // Chunks are made as the file needs them, up to kChunks, each of whole
    // pages of the platform's own memory, and freed with the handle.
    struct PagesDelete {
        void operator()(unsigned char* p) const { ::VirtualFree(p, 0, MEM_RELEASE); }
    };
    std::unique_ptr<unsigned char, PagesDelete> m_memory[kChunks];
    std::size_t m_made = 0;
    unsigned char* m_cur = nullptr;  // the caller's chunk
    DWORD m_rpos = 0;  // read-ahead: unread bytes are m_cur[m_rpos, m_rlen), from m_pos on
    DWORD m_rlen = 0;
    std::size_t m_wlen = 0;  // pending writes: m_cur[0, m_wlen), due at m_pos - m_wlen
    unsigned char* m_spare[kChunks] = {};
    std::size_t m_spares = 0;

    // Jobs, oldest first, in a ring: the caller hands them over (submitted),
    // the worker does them in order (completed), the caller takes back their
    // chunks (reclaimed). All reads or all writes at a time.
    Job m_jobs[kJobs];
    std::size_t m_submitted = 0;
    std::size_t m_completed = 0;
    std::size_t m_reclaimed = 0;
    LONGLONG m_aheadEnd = 0;  // reading: where the next read-ahead job starts
    // Set when a write job failed: the worker leaves that job and every later
    // one to the caller, until the caller has written them all. Atomic besides,
    // because the caller's writes look at it without m_mutex.
    std::atomic<bool> m_writeFailed{false};

    std::thread m_worker;
    bool m_noWorker = false;  // the system gave no thread: the caller does the jobs
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;      // to the worker: a job, or stop
    std::condition_variable m_finished;  // to the caller: a job is done
};

}  // namespace morva::win32
