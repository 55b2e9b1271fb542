// The progress line of a long run on a terminal: how much of the source the
// run has read, how fast, and how long the rest may take. Drawn by a thread of
// its own from the run's watch, so that the engine's steps stay as they are.
#pragma once

#include "cli/console.h"
#include "platform/run_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace morva::cli {

// The text of the line: "37% of 1.07 GB, 612 MB/s, 0:02 left"; once the whole
// source is read and the run still writes out, "100% of 1.07 GB, writing out".
std::string ProgressText(std::uint64_t read, std::int64_t size, double seconds);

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
    ~ProgressLine() { Stop(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Ends the thread and clears the line.
    void Stop();

private:
    void Draw();

    Console& m_console;
    const morva::platform::RunWatch& m_watch;
    const std::chrono::milliseconds m_delay;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace morva::cli
