// A handle's buffered, positional I/O and its worker thread, on the platform's
// own calls.
#include "platform/win32/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace morva::win32 {
namespace {

OVERLAPPED Offset(LONGLONG at)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<ULONGLONG>(at));
    ov.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(at) >> 32);
    return ov;
}

// Reads up to len bytes (len > 0) at at into data, in one read; 0 or the
// error code. A short read is the end of the file, which a positional read
// on a synchronous handle reports as ERROR_HANDLE_EOF: no error here.
DWORD ReadAtOffset(HANDLE h, unsigned char* data, DWORD len, LONGLONG at, DWORD& done)
{
    done = 0;
    OVERLAPPED ov = Offset(at);
    DWORD got = 0;
    if (!::ReadFile(h, data, len, &got, &ov)) {
        const DWORD e = ::GetLastError();
        return e == ERROR_HANDLE_EOF ? 0 : e;
    }
    done = got;
    return 0;
}

// Writes len bytes of data at at; 0 or the error code, with done counting
// what reached the file.
DWORD WriteAtOffset(HANDLE h, const unsigned char* data, DWORD len, LONGLONG at, DWORD& done)
{
    done = 0;
    while (done < len) {
        OVERLAPPED ov = Offset(at + done);
        DWORD put = 0;
        if (!::WriteFile(h, data + done, len - done, &put, &ov)) {
            return ::GetLastError();
        }
        if (put == 0) {
            return ERROR_WRITE_FAULT;  // the device took nothing, and would again
        }
        done += put;
    }
    return 0;
}

}  // namespace

std::unique_ptr<BufferedFile> BufferedFile::Create(HANDLE handle)
{
    return std::unique_ptr<BufferedFile>(new (std::nothrow) BufferedFile(handle));
}

BufferedFile::~BufferedFile() { StopWorker(); }

void BufferedFile::GoDirect()
{
    m_direct = true;
    WritePending();
    DropReadAhead();
}

DWORD BufferedFile::WriteOut() { return WritePending(); }

DWORD BufferedFile::Read(unsigned char* out, DWORD want, DWORD& done)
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
    if (m_direct || !HaveChunk()) {
        const DWORD e = ReadAtOffset(m_handle, out, want, m_pos, done);
        m_pos += done;
        return e;
    }

    DWORD take = std::min(want, m_rlen - m_rpos);
    std::memcpy(out, m_cur + m_rpos, take);
    m_rpos += take;
    m_pos += take;
    done = take;
    if (done == want) {
        return 0;
    }
    // The caller's chunk is read to its end. One more step serves the rest: a
    // chunk or more is read straight, less fits in the refilled chunk unless
    // the file ends first.
    const DWORD rest = want - done;
    DWORD got = 0;
    if (rest >= kChunkSize) {
        // Larger than a chunk: straight into the caller's memory.
        DropReadAhead();
        const DWORD error = ReadAtOffset(m_handle, out + done, rest, m_pos, got);
        m_pos += got;
        done += got;
        return error;
    }
    const DWORD error = Refill(got);
    take = std::min(rest, got);
    std::memcpy(out + done, m_cur, take);
    m_rpos = take;
    m_pos += take;
    done += take;
    return error;
}

DWORD BufferedFile::Write(const unsigned char* in, DWORD n, DWORD& done)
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

    if (!m_direct && n < kChunkSize && HaveChunk()) {
        const std::size_t room = Room();
        if (n <= room) {
            std::memcpy(m_cur + m_wlen, in, n);
            m_wlen += n;
            m_pos += n;
            done = n;
            return 0;
        }
        // The write fills the caller's chunk, which goes to the worker, and
        // goes on in the next. That one is had first, so that a failure
        // accepts nothing. The next chunk starts on a page, so the rest fits.
        DWORD e = 0;
        unsigned char* next = TakeChunk(e);
        if (next != nullptr) {
            std::memcpy(m_cur + m_wlen, in, room);
            Job j;
            j.data = m_cur;
            j.at = m_pos - static_cast<LONGLONG>(m_wlen);
            j.len = static_cast<DWORD>(m_wlen + room);
            j.write = true;
            Submit(j);
            m_cur = next;
            m_wlen = n - room;
            std::memcpy(m_cur, in + room, m_wlen);
            m_pos += n;
            done = n;
            return 0;
        }
        if (e != 0) {
            return e;
        }
        // No second chunk to be had: the handle does without, which only
        // costs speed.
        GoDirect();
    }

    // The held bytes go first, and their error fails this call.
    if (const DWORD e = WritePending()) {
        return e;
    }
    const DWORD e = WriteAtOffset(m_handle, in, n, m_pos, done);
    m_pos += done;
    return e;
}

DWORD BufferedFile::Cut()
{
    if (const DWORD e = HandOver()) {
        return e;
    }
    return ::SetEndOfFile(m_handle) ? 0 : ::GetLastError();
}

DWORD BufferedFile::Flush()
{
    if (const DWORD e = WritePending()) {
        return e;
    }
    return ::FlushFileBuffers(m_handle) ? 0 : ::GetLastError();
}

DWORD BufferedFile::Size(LONGLONG& size)
{
    LARGE_INTEGER s;
    if (!::GetFileSizeEx(m_handle, &s)) {
        return ::GetLastError();
    }
    // Held bytes that reach beyond the end count as written; they all lie
    // just before the position.
    size = s.QuadPart;
    if ((m_wlen > 0 || WritesOut()) && m_pos > size) {
        size = m_pos;
    }
    return 0;
}

DWORD BufferedFile::HandOver()
{
    if (const DWORD e = WritePending()) {
        return e;
    }
    DropReadAhead();
    LARGE_INTEGER at;
    at.QuadPart = m_pos;
    return ::SetFilePointerEx(m_handle, at, nullptr, FILE_BEGIN) ? 0 : ::GetLastError();
}

void BufferedFile::TakeBack()
{
    LARGE_INTEGER none;
    none.QuadPart = 0;
    LARGE_INTEGER at;
    if (::SetFilePointerEx(m_handle, none, &at, FILE_CURRENT)) {
        m_pos = at.QuadPart;
    }
}

DWORD BufferedFile::Close()
{
    DWORD error = WritePending();
    StopWorker();  // before the handle goes
    if (!::CloseHandle(m_handle) && error == 0) {
        error = ::GetLastError();
    }
    m_handle = INVALID_HANDLE_VALUE;
    return error;
}

// ---- The caller's side ----------------------------------------------------

// The caller's chunk, made with the first transfer that needs one; false, with
// the handle gone direct, when the memory cannot be had.
bool BufferedFile::HaveChunk()
{
    if (m_cur == nullptr) {
        m_cur = NewChunk();
        if (m_cur == nullptr) {
            m_direct = true;
            return false;
        }
    }
    return true;
}

// One more chunk, while the handle has fewer than kChunks; null otherwise or
// when the memory cannot be had.
unsigned char* BufferedFile::NewChunk()
{
    if (m_made == kChunks) {
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(
        ::VirtualAlloc(nullptr, kChunkSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (p == nullptr) {
        return nullptr;
    }
    m_memory[m_made++].reset(p);
    return p;
}

// A chunk for the caller: a spare, a new one, or, when the worker has all of
// them, the oldest job's once it is written. Null with error 0 when the
// handle has no other chunk than the caller's; null with the code on a
// write error.
unsigned char* BufferedFile::TakeChunk(DWORD& error)
{
    error = 0;
    if (m_spares > 0) {
        return m_spare[--m_spares];
    }
    if (unsigned char* p = NewChunk()) {
        return p;
    }
    if (WritesOut()) {
        {
            std::unique_lock lock(m_mutex);
            m_finished.wait(lock,
                            [this] { return m_completed != m_reclaimed || m_writeFailed.load(); });
            if (m_completed != m_reclaimed && m_jobs[m_reclaimed % kJobs].error == 0) {
                Reclaim();
            }
        }
        if (m_spares == 0 && (error = DrainJobs()) != 0) {
            return nullptr;
        }
    }
    return m_spares > 0 ? m_spare[--m_spares] : nullptr;
}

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
        lock.unlock();
        m_wake.notify_one();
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
    m_spare[m_spares++] = m_jobs[m_reclaimed % kJobs].data;
    ++m_reclaimed;
}

// Waits until the worker has done every write job handed to it, and writes
// itself, in order, what a failed write left. Returns 0 or the error code; on
// an error every byte not yet written stays held, so a later call (at the
// latest the close) tries it again and reports again.
DWORD BufferedFile::DrainJobs()
{
    if (!WritesOut()) {
        return 0;
    }
    std::unique_lock lock(m_mutex);
    while (m_reclaimed != m_submitted) {
        Job& j = m_jobs[m_reclaimed % kJobs];
        m_finished.wait(lock,
                        [this] { return m_completed != m_reclaimed || m_writeFailed.load(); });
        if (m_completed != m_reclaimed && j.error == 0) {
            Reclaim();
            continue;
        }
        // The worker stands still from the failed job on: the rest is ours,
        // from where each job stopped.
        DoJob(j);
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
    DWORD put = 0;
    const DWORD error = WriteAtOffset(m_handle, m_cur, static_cast<DWORD>(m_wlen),
                                      m_pos - static_cast<LONGLONG>(m_wlen), put);
    if (put > 0 && put < m_wlen) {
        std::memmove(m_cur, m_cur + put, m_wlen - put);
    }
    m_wlen -= put;
    return error;
}

// Gives back the read-ahead: what the worker reads is waited for and thrown
// away. The position stays where the caller's reads left it.
void BufferedFile::DropReadAhead()
{
    if (ReadsAhead()) {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return m_completed == m_submitted; });
        while (m_reclaimed != m_submitted) {
            Reclaim();
        }
    }
    m_rpos = m_rlen = 0;
}

// Queues reads of the next chunks into every chunk the handle may have.
void BufferedFile::ReadAhead()
{
    for (;;) {
        unsigned char* chunk = m_spares > 0 ? m_spare[--m_spares] : NewChunk();
        if (chunk == nullptr) {
            return;
        }
        Job j;
        j.data = chunk;
        j.at = m_aheadEnd;
        j.len = kChunkSize;
        Submit(j);
        m_aheadEnd += kChunkSize;
    }
}

// Puts the file's next bytes from m_pos on into the caller's chunk, which has
// been read to its end: the oldest read-ahead job's chunk when it holds them,
// a read here otherwise. Returns 0 or the error code; got counts the bytes.
DWORD BufferedFile::Refill(DWORD& got)
{
    m_rpos = m_rlen = 0;
    got = 0;
    if (ReadsAhead()) {
        Job& j = m_jobs[m_reclaimed % kJobs];
        {
            std::unique_lock lock(m_mutex);
            m_finished.wait(lock, [this] { return m_completed != m_reclaimed; });
        }
        if (j.error == 0 && j.at == m_pos) {
            // Swap: the job's chunk becomes the caller's, the caller's a spare.
            m_spare[m_spares++] = m_cur;
            m_cur = j.data;
            ++m_reclaimed;
            m_rlen = got = j.done;
            if (got == kChunkSize) {
                ReadAhead();
            }
            return 0;
        }
        // Failed: from here on, read here, so that the error is the caller's.
        DropReadAhead();
    }
    const DWORD error = ReadAtOffset(m_handle, m_cur, kChunkSize, m_pos, got);
    m_rlen = got;
    if (error == 0 && got == kChunkSize) {
        // A whole chunk: the file is being read through, so read on meanwhile.
        m_aheadEnd = m_pos + static_cast<LONGLONG>(kChunkSize);
        ReadAhead();
    }
    return error;
}

void BufferedFile::StopWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

// ---- The worker's side ----------------------------------------------------

void BufferedFile::Work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] {
            return m_stop || (m_completed != m_submitted && !m_writeFailed.load());
        });
        if (m_stop) {
            return;
        }
        Job& j = m_jobs[m_completed % kJobs];
        lock.unlock();
        DoJob(j);
        lock.lock();
        Finish(j);
        m_finished.notify_all();
    }
}

void BufferedFile::DoJob(Job& j)
{
    if (!j.write) {
        j.error = ReadAtOffset(m_handle, j.data, j.len, j.at, j.done);
        return;
    }
    DWORD put = 0;
    j.error = WriteAtOffset(m_handle, j.data + j.done, j.len - j.done,
                            j.at + static_cast<LONGLONG>(j.done), put);
    j.done += put;
}

// Records the end of the oldest job that is not done yet; with m_mutex held,
// by whoever did the job.
void BufferedFile::Finish(const Job& j)
{
    ++m_completed;
    if (j.write && j.error != 0) {
        m_writeFailed = true;
    }
}

}  // namespace morva::win32
