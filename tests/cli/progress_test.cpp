// The progress line without running the program: its text, the console that
// draws it over itself and clears it, and the thread that draws it from a
// run's watch, with a delay short enough for a test.
#include "cli/console.h"
#include "cli/progress.h"
#include "platform/run_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <thread>

using namespace morva::cli;
using namespace std::chrono_literals;

namespace {

TEST(Progress, Text)
{
    struct Row {
        std::uint64_t read;
        std::int64_t size;
        double seconds;
        const char* text;
    };
    const Row rows[] = {
        {0, 1'070'000'000, 0, "0% of 1.07 GB, 0 B/s"},
        {396'000'000, 1'070'000'000, 0.5, "37% of 1.07 GB, 792.00 MB/s, 0:01 left"},
        {1'500, 1'000'000, 1, "0% of 1.00 MB, 1.50 kB/s, 11:06 left"},
        {1'000'000, 4'000'000'000, 1, "0% of 4.00 GB, 1.00 MB/s, 1:06:39 left"},
        {500, 999, 2, "50% of 999 B, 250 B/s, 0:02 left"},
        {999, 1'000, 1, "99% of 1.00 kB, 999 B/s, 0:00 left"},
        {0, std::numeric_limits<std::int64_t>::max(), 0, "0% of 9223.37 PB, 0 B/s"},
        // The whole source read, the run still writing out.
        {1'070'000'000, 1'070'000'000, 3, "100% of 1.07 GB, writing out"},
        // A source that grew while it was read.
        {2'000'000'000, 1'070'000'000, 3, "100% of 1.07 GB, writing out"},
        {0, 0, 0, "100% of 0 B, writing out"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ProgressText(row.read, row.size, row.seconds), row.text);
    }
    // A stream has no size: what was read, and how fast.
    EXPECT_EQ(StreamProgressText(12'000'000, 0.5), "12.00 MB, 24.00 MB/s");
    EXPECT_EQ(StreamProgressText(0, 0), "0 B, 0 B/s");
    // Many files: the file the run is at, and the bytes of them all.
    EXPECT_EQ(FilesProgressText(3, 10, 396'000'000, 1'070'000'000, 0.5),
              "file 3 of 10, 37% of 1.07 GB, 792.00 MB/s, 0:01 left");
    EXPECT_EQ(FilesProgressText(10, 10, 1'070'000'000, 1'070'000'000, 3),
              "file 10 of 10, 100% of 1.07 GB, writing out");
}

// A pipe for the console's standard error, and what it got.
class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(::pipe(m_fds), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int Writer() const { return m_fds[1]; }
    // Everything written so far, waiting up to a minute for until to show.
    const std::string& Read(const std::string& until = "")
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;) {
                m_got.append(buffer, static_cast<std::size_t>(n));
            }
            if (until.empty() || m_got.find(until) != std::string::npos ||
                std::chrono::steady_clock::now() > end) {
                return m_got;
            }
            struct pollfd p {
                m_fds[0], POLLIN, 0
            };
            ::poll(&p, 1, 100);
        }
    }

private:
    int m_fds[2] = {-1, -1};
    std::string m_got;
};

// Each frame over the one before, padded over a longer one; a report clears
// the line for good, so that no frame shows between it and its explanation.
TEST(Progress, ConsoleDrawsOverTheLineAndClearsIt)
{
    Pipe err;
    Console console(STDOUT_FILENO, err.Writer());
    EXPECT_FALSE(console.ErrIsTerminal());
    console.Progress("50% of 1.00 kB");
    console.Progress("9% of 1 B");
    console.Err("morva-cli: a line\n");
    console.Progress("60% of 1.00 kB");
    console.ClearProgress();
    console.ClearProgress();
    console.Progress("70% of 1.00 kB");
    console.Report("a report\n");
    console.Progress("80% of 1.00 kB");
    console.ClearProgress();
    EXPECT_EQ(err.Read(), "\r50% of 1.00 kB"
                          "\r9% of 1 B     "
                          "\r         \rmorva-cli: a line\n"
                          "\r60% of 1.00 kB"
                          "\r              \r"
                          "\r70% of 1.00 kB"
                          "\r              \ra report\n");

    // One column short of the width (80 where standard error tells none), so
    // that the line never wraps.
    Pipe narrow;
    Console wide(STDOUT_FILENO, narrow.Writer());
    wide.Progress(std::string(100, 'x'));
    EXPECT_EQ(narrow.Read(), "\r" + std::string(79, 'x'));
}

TEST(Progress, LineShowsOnlyAfterItsDelayAndOnlyWithASource)
{
    const HANDLE source = reinterpret_cast<HANDLE>(std::uintptr_t{0x51});
    {
        // Stopped before its delay: a short run shows nothing at all.
        Pipe err;
        Console console(STDOUT_FILENO, err.Writer());
        morva::platform::RunWatch watch;
        watch.NoteOpenedForReading(source, 1000);
        ProgressLine line(console, watch, 60s, 1ms);
        line.Stop();
        EXPECT_EQ(err.Read(), "");
    }
    {
        // No source open yet: nothing to show.
        Pipe err;
        Console console(STDOUT_FILENO, err.Writer());
        morva::platform::RunWatch watch;
        ProgressLine line(console, watch, 0ms, 1ms);
        std::this_thread::sleep_for(50ms);
        line.Stop();
        EXPECT_EQ(err.Read(), "");
    }
    // Past its delay: frames as the watch counts, then cleared.
    Pipe err;
    Console console(STDOUT_FILENO, err.Writer());
    morva::platform::RunWatch watch;
    watch.NoteOpenedForReading(source, 1000);
    watch.NoteRead(source, 250);
    ProgressLine line(console, watch, 0ms, 1ms);
    err.Read("\r25% of 1.00 kB");
    watch.NoteRead(source, 750);
    err.Read("\r100% of 1.00 kB, writing out");
    line.Stop();
    const std::string& shown = err.Read();
    EXPECT_TRUE(std::regex_match(shown, std::regex(R"((\r25% of 1\.00 kB, [^\r]+ left *)+)"
                                                   R"((\r100% of 1\.00 kB, writing out *)+)"
                                                   "\r +\r")))
        << shown;
}

}  // namespace
