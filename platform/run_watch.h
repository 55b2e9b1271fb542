// A watch over the file reads of one thread: how far a run has read its
// source, and a way to stop the run from outside. An addition of Morva's own
// to the file layer, for the front ends' progress and cancel; the engine
// knows nothing of it. Both layers, POSIX and Windows, serve it.
//
// Rules:
// - A watch belongs to the thread that makes it and watches that thread's
//   calls until it is destroyed (a newer watch of the thread takes over until
//   it goes).
// - The run's source is the first file the watched thread opens for reading
//   while watched; its size is taken at that open. BytesRead() counts what the
//   thread's ReadFile calls delivered from that file.
// - After Cancel(), every ReadFile of the watched thread fails at once with
//   ERROR_OPERATION_ABORTED and reads nothing, so the engine ends the run
//   through its own read-failure path and releases everything (a read of a
//   stream that was waiting for its writer when Cancel() came fails too, so
//   that the end of a writer stopped by the same signal is not taken for the
//   end of the data). Nothing else
//   changes: writes, flushes and closes go on, so what was written stays.
// - BytesRead(), SourceSize() and Cancelled() may be read from any thread.
//   Cancel() may be called from any thread and from a signal handler.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace morva::platform {

class RunWatch {
public:
    RunWatch();
    ~RunWatch();
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    std::uint64_t BytesRead() const { return m_read.load(std::memory_order_relaxed); }
    // -1 until the source is open.
    std::int64_t SourceSize() const { return m_size.load(std::memory_order_relaxed); }

    void Cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool Cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

    // The watch of the calling thread, or null. For the file layer.
    static RunWatch* OfThisThread();
    // The file layer reports the thread's opens for reading and its reads.
    void NoteOpenedForReading(HANDLE file, std::int64_t size);
    // At every read of the watched thread, so inline and without a locked
    // instruction: that thread alone writes the count, so a plain store does.
    void NoteRead(HANDLE file, std::uint64_t bytes)
    {
        if (file == m_source) {
            m_read.store(m_read.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
        }
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "Cancel() runs in signal handlers");

    std::atomic<std::uint64_t> m_read{0};
    std::atomic<std::int64_t> m_size{-1};
    std::atomic<bool> m_cancelled{false};
    HANDLE m_source = nullptr;  // the watched thread's alone
    RunWatch* m_previous = nullptr;
};

}  // namespace morva::platform
