// The progress line of a long run on a terminal: how much of the source the
// run has read, how fast, and how long the rest may take. Drawn by a thread of
// its own from the run's watch, so that the engine's steps stay as they are.
#pragma once

#include "cli/console.h"
#include "platform/run_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace morva::cli {

// The text of the line: "37% of 1.07 GB, 612 MB/s, 0:02 left"; once the whole
// source is read and the run still writes out, "100% of 1.07 GB, writing out".
std::string ProgressText(std::uint64_t read, std::int64_t size, double seconds);
// A source without a size, a stream: "12.00 MB, 612.34 MB/s".
std::string StreamProgressText(std::uint64_t read, double seconds);
// Many files: the file at, of count, before the bytes of them all:
// "file 3 of 10, 37% of 1.07 GB, 612 MB/s, 0:02 left".
std::string FilesProgressText(std::size_t at, std::size_t count, std::uint64_t read,
                              std::int64_t size, double seconds);

// What the line shows, seconds after the start; empty while there is
// nothing to show yet.
using ProgressSource = std::function<std::string(double seconds)>;

class ProgressLine {
public:
    // Runs shorter than this show no line at all.
    static constexpr std::chrono::milliseconds kDelay{1000};
    static constexpr std::chrono::milliseconds kInterval{250};

    // Starts drawing from watch onto console, the first time after delay
    // and then every interval; the watch must outlive Stop().
    ProgressLine(Console& console, const morva::platform::RunWatch& watch,
                 std::chrono::milliseconds delay = kDelay,
                 std::chrono::milliseconds interval = kInterval);
    // The same with the text from source, called on the line's thread.
    ProgressLine(Console& console, ProgressSource source, std::chrono::milliseconds delay = kDelay,
                 std::chrono::milliseconds interval = kInterval);
    ~ProgressLine() { Stop(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Ends the thread and clears the line.
    void Stop();

private:
    void Draw();

    Console& m_console;
    const ProgressSource m_source;
    const std::chrono::milliseconds m_delay;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace morva::cli
