/*
 * Turns byte counts and elapsed seconds into the text of a progress line and redraws it from a
 * thread. The text functions keep no state; ProgressLine asks its source for a text at each tick
 * and hands it to the console. A mutex and a condition variable guard the stop flag, so Stop cuts
 * a wait short instead of sitting it out.
 */
#include "cli/progress.h"

#include <cinttypes>
#include <cstdio>

namespace morva::cli {
namespace {

// Decimal units, as MB/s is: 1 MB is 10^6 bytes.
std::string Amount(double bytes)
{
    static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    // 1,500,000 bytes is divided twice and gives "1.50 MB"; amounts past the last unit stay in PB.
    while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.2f %s", bytes, kUnits[unit]);
    return text;
}

std::string Duration(double seconds)
{
    // Rounds to the nearest second: 59.6 gives "1:00", and 3725 gives "1:02:05".
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600,
                      s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    }
    return text;
}

}  // namespace

std::string ProgressText(std::uint64_t read, std::int64_t size, double seconds)
{
    const auto total = static_cast<std::uint64_t>(size > 0 ? size : 0);
    if (read > total) {
        read = total;  // a source that grew while it was read
    }
    // Cut down, not rounded: 999 of 1000 bytes is 99%. A total of 0 counts as complete, which also
    // avoids dividing by it.
    const unsigned percent =
        total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(read) * 100 / total);
    std::string text = std::to_string(percent) + "% of " + Amount(static_cast<double>(total));
    if (read == total) {
        return text + ", writing out";
    }
    const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    text += ", " + Amount(rate) + "/s";
    // Without a rate there is no time left to work out. 250 MB of 1 GB after 5 seconds is 50 MB/s,
    // and the other 750 MB give "0:15 left".
    if (rate > 0) {
        text += ", " + Duration(static_cast<double>(total - read) / rate) + " left";
    }
    return text;
}

std::string StreamProgressText(std::uint64_t read, double seconds)
{
    const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    return Amount(static_cast<double>(read)) + ", " + Amount(rate) + "/s";
}

std::string FilesProgressText(std::size_t at, std::size_t count, std::uint64_t read,
                              std::int64_t size, double seconds)
{
    std::string text = "file " + std::to_string(at) + " of " + std::to_string(count) + ", ";
    return text + ProgressText(read, size, seconds);
}

ProgressLine::ProgressLine(Console& console, const morva::platform::RunWatch& watch,
                           std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    : ProgressLine(
          console,
          [&watch](double seconds) {
              const std::int64_t size = watch.SourceSize();
              return size > 0 ? ProgressText(watch.BytesRead(), size, seconds) : std::string();
          },
          delay, interval)
{}

// m_thread is declared last in the class, so Draw starts when the members it uses are already
// built.
ProgressLine::ProgressLine(Console& console, ProgressSource source, std::chrono::milliseconds delay,
                           std::chrono::milliseconds interval)
    : m_console(console), m_source(std::move(source)), m_delay(delay), m_interval(interval),
      m_thread([this] { Draw(); })
{}

void ProgressLine::Stop()
{
    // The destructor calls Stop as well, so a second call must do nothing.
    if (!m_thread.joinable()) {
        return;
    }
    {
        // Set under the mutex, so the thread cannot miss it between testing m_stop and going to
        // sleep. The lock must be gone before join, as Draw needs it to wake.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // After the join, so that no late draw puts the line back.
    m_console.ClearProgress();
}

void ProgressLine::Draw()
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    if (m_wake.wait_for(lock, m_delay, [this] { return m_stop; })) {
        return;
    }
    // The mutex is held while the source and the console are called and released during the waits,
    // so a source must not call Stop.
    do {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (const std::string text = m_source(elapsed.count()); !text.empty()) {
            m_console.Progress(text);
        }
    } while (!m_wake.wait_for(lock, m_interval, [this] { return m_stop; }));
}

}  // namespace morva::cli
