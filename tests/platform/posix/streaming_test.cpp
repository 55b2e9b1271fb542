// Large files, which a handle streams out of, and reads ahead into, a deeper
// ring of buffers: what it writes in many small blocks reaches the file whole
// and in order, from whatever offset it starts; what it reads comes back whole
// whatever the sizes of the reads, also when writes follow; a failure on the way out (a write
// behind the caller, a call's own write of what the handle holds, a background sync) is reported by
// a later call and loses no accepted byte; a file system that fills up is reported, and everything
// accepted goes out once there is room.
#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/platform/posix/streaming.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morva::test::Bytes;
using morva::test::Pattern;
using morva::test::ReadAll;
using morva::test::W;
using morva::test::WriteAll;
using morva::testing::Op;

constexpr std::size_t kBlock = 1000;

class Streaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        morva::testing::ResetFaults();
        ASSERT_TRUE(morva::testing::SetStreamSizes(morva::test::streaming::kAfter,
                                                   morva::test::streaming::kChunk,
                                                   morva::test::streaming::kSyncEvery));
        base = morva::testing::OpenCount().files;
    }
    void TearDown() override
    {
        morva::testing::ResetFaults();
        morva::testing::ResetStreamSizes();
        EXPECT_EQ(morva::testing::OpenCount().files, base) << "the test left a handle open";
    }

    static HANDLE Open(const fs::path& p, DWORD access, DWORD disposition)
    {
        return CreateFileW(W(p.string()).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // Block i of a run: bytes of its own, so that the file shows any block
    // that is missing, doubled or out of place.
    static Bytes Block(std::size_t i) { return Pattern(kBlock, static_cast<unsigned>(1000 + i)); }

    morva::test::TempDir m_tmp;
    const fs::path& dir = m_tmp.Path();
    std::size_t base = 0;
};

// ---- Every byte, in order --------------------------------------------------

// A new file; one that was longer, whose end stays, since a handle writes from
// its position and cuts nothing; and a stream that starts at an odd offset,
// after a read, so that its buffers do not start on a page.
TEST_F(Streaming, ALargeOutputReachesTheFileWholeAndInOrderFromAnyOffset)
{
    const struct {
        const char* what;
        std::size_t before;   // bytes the file holds before
        std::size_t skipped;  // bytes read before the writes
        std::size_t bytes;    // written in 1000-byte blocks (the last one shorter)
    } cases[] = {
        {"a new file with an odd tail", 0, 0, 11 * 1024 * 1024 + 777},
        {"over a longer file", 12 * 1024 * 1024 + 3, 0, 10 * 1024 * 1024 + 5},
        {"from an odd offset", 777, 777, 11 * 1024 * 1024},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / ("out" + std::to_string(n++));
        Bytes expected = Pattern(c.before, 7);
        WriteAll(p, expected);
        expected.resize(std::max(c.before, c.skipped + c.bytes));
        HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        Bytes head(c.skipped);
        DWORD count = 0;
        ASSERT_TRUE(ReadFile(h, head.data(), static_cast<DWORD>(c.skipped), &count, nullptr));
        ASSERT_EQ(count, c.skipped);
        for (std::size_t at = 0, i = 0; at < c.bytes; at += kBlock, ++i) {
            Bytes b = Block(i);
            b.resize(std::min(kBlock, c.bytes - at));
            std::copy(b.begin(), b.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(c.skipped + at));
            ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &count, nullptr))
                << GetLastError();
            ASSERT_EQ(count, b.size());
        }
        LARGE_INTEGER size{};
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(expected.size()));
        EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
        EXPECT_EQ(fs::file_size(p), expected.size());
        EXPECT_TRUE(CloseHandle(h)) << GetLastError();
        EXPECT_TRUE(ReadAll(p) == expected);
    }
}

// A source read through takes the ring for its reads ahead, while reads of its
// first, smaller buffers are still on their way: every byte comes back once
// and in order, whatever the reads' sizes (some larger than a buffer of the
// ring), and writes from the position reads left, which go through the
// caller's buffer of either size, land there.
TEST_F(Streaming, ALargeSourceComesBackWholeAndWritesAfterReadsLandInPlace)
{
    const struct {
        const char* what;
        std::vector<std::size_t> reads;  // sizes in turn, over and over
        std::size_t readFirst;           // bytes read before the writes (all when none)
        std::size_t written;             // bytes written there in 1000-byte blocks
        std::size_t after;               // the ring after this much read (0: the suite's)
    } cases[] = {
        {"the engine's blocks", {kBlock}, 0, 0, 0},
        {"odd sizes, some larger than a buffer", {1, 4097, kBlock, 2 * 1024 * 1024 + 5}, 0, 0, 0},
        {"writes once the ring is taken", {kBlock}, 3 * 1024 * 1024 + 500, 2 * 1024 * 1024 + 17, 0},
        {"writes into the first buffer after the ring is taken",
         {kBlock},
         100 * 1000,
         1024 * 1024,
         0},
        // The ring at the third buffer, while the read of the fourth is out.
        {"writes into the last small buffer read", {kBlock}, 800 * 1000, 1024 * 1024, 768 * 1024},
    };
    const Bytes original = Pattern(9 * 1024 * 1024 + 333, 21);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(morva::testing::SetStreamSizes(
            c.after ? c.after : morva::test::streaming::kAfter, morva::test::streaming::kChunk,
            morva::test::streaming::kSyncEvery));
        const fs::path p = dir / ("source" + std::to_string(n++));
        WriteAll(p, original);
        Bytes expected = original;
        HANDLE h = Open(p, GENERIC_READ | (c.written ? GENERIC_WRITE : 0), OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        Bytes got, buf;
        auto readUpTo = [&](std::size_t limit) {
            for (std::size_t i = 0; got.size() < limit; ++i) {
                buf.resize(std::min(c.reads[i % c.reads.size()], limit - got.size()));
                DWORD count = 0;
                ASSERT_TRUE(
                    ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &count, nullptr))
                    << GetLastError();
                if (count == 0) {
                    return;
                }
                got.insert(got.end(), buf.begin(), buf.begin() + count);
            }
        };
        readUpTo(c.written ? c.readFirst : SIZE_MAX);
        for (std::size_t at = 0, i = 0; at < c.written; at += kBlock, ++i) {
            Bytes b = Block(i);
            b.resize(std::min(kBlock, c.written - at));
            DWORD count = 0;
            ASSERT_TRUE(WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &count, nullptr))
                << GetLastError();
            std::copy(b.begin(), b.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(got.size()));
            got.insert(got.end(), b.begin(), b.end());
        }
        readUpTo(SIZE_MAX);
        EXPECT_TRUE(got == expected) << "read back " << got.size() << " bytes";
        if (c.written) {
            EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
        }
        EXPECT_TRUE(CloseHandle(h)) << GetLastError();
        EXPECT_TRUE(ReadAll(p) == expected);
    }
}

// ---- Faults on the way out -------------------------------------------------

// Who reports a fault: nobody (the layer got the bytes out all the same); a
// WriteFile, or else the first flush, once; the first flush; every flush and
// the close.
enum class Report { Nobody, AWriteOrTheFlush, TheFlush, EveryFlushAndTheClose };

struct Fault {
    Op op;
    unsigned nth;
};

TEST_F(Streaming, AFaultOnTheWayOutIsReportedByALaterCallAndLosesNothing)
{
    const struct {
        const char* what;
        std::vector<Fault> faults;
        Report report;
    } cases[] = {
        {"a write behind the caller fails once; the retry works",
         {{Op::WriteBehind, 2}},
         Report::Nobody},
        {"a write behind the caller fails, and so does the retry",
         {{Op::WriteBehind, 2}, {Op::HeldWrite, 1}},
         Report::AWriteOrTheFlush},
        {"the tail fails at the flush", {{Op::HeldWrite, 1}}, Report::TheFlush},
        {"a background sync fails", {{Op::BackgroundSync, 1}}, Report::EveryFlushAndTheClose},
    };
    const std::size_t blocks = 12 * 1024 + 7;  // about 12 MiB: the ring, and half of it again
    int n = 0;
    for (const auto& c : cases) {
        for (const DWORD code : {DWORD(ERROR_IO_DEVICE), DWORD(ERROR_DISK_FULL)}) {
            SCOPED_TRACE(std::string(c.what) + ", code " + std::to_string(code));
            morva::testing::ResetFaults();
            for (const Fault& f : c.faults) {
                morva::testing::FailNth(f.op, f.nth, code);
            }
            const fs::path p = dir / ("fault" + std::to_string(n++));
            HANDLE h = Open(p, GENERIC_WRITE, CREATE_NEW);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            Bytes accepted;
            std::vector<DWORD> reported;
            for (std::size_t i = 0; i < blocks; ++i) {
                const Bytes b = Block(i);
                DWORD count = 99;
                if (WriteFile(h, b.data(), kBlock, &count, nullptr)) {
                    accepted.insert(accepted.end(), b.begin(), b.end());
                } else {
                    reported.push_back(GetLastError());
                    EXPECT_EQ(count, 0u) << "a failed write accepted bytes";
                }
            }
            if (c.report == Report::EveryFlushAndTheClose) {
                // The sync runs behind the caller; the flush comes once it has.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (morva::testing::CallCount(Op::BackgroundSync) == 0 &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_GE(morva::testing::CallCount(Op::BackgroundSync), 1u);
            }
            const bool flushed = FlushFileBuffers(h);
            if (!flushed) {
                reported.push_back(GetLastError());
            }
            if (c.report == Report::Nobody) {
                EXPECT_TRUE(reported.empty());
            } else {
                EXPECT_EQ(reported, std::vector<DWORD>{code});
            }
            if (c.report == Report::TheFlush || c.report == Report::EveryFlushAndTheClose) {
                EXPECT_FALSE(flushed);
            }
            if (c.report == Report::EveryFlushAndTheClose) {
                // The device's word on a sync comes once: every later flush and
                // the close repeat it.
                EXPECT_FALSE(FlushFileBuffers(h));
                EXPECT_EQ(GetLastError(), code);
                EXPECT_FALSE(CloseHandle(h));
                EXPECT_EQ(GetLastError(), code);
            } else {
                // The fault is spent: whatever is still held goes out now.
                EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
                EXPECT_TRUE(CloseHandle(h)) << GetLastError();
            }
            EXPECT_TRUE(ReadAll(p) == accepted) << "the file is not every accepted block, in order";
        }
    }
}

// A file system that fills up under a large output: the first call that
// needs bytes it cannot write fails with ERROR_DISK_FULL, and so does the
// flush; once there is room, the flush writes every accepted block.
TEST_F(Streaming, AFullFileSystemIsReportedAndEveryAcceptedBlockGoesOutOnceThereIsRoom)
{
    std::string why;
    const fs::path small = morva::test::streaming::PrivateMount("tmpfs", "size=20m", why);
    if (small.empty()) {
        GTEST_SKIP() << "no tmpfs of the test's own: " << why;
    }
    // Half of it taken, more than the handle can hold for the file, so that
    // once it is free there is room for all the handle accepted; the writes
    // go on past what the rest and the handle can hold.
    WriteAll(small / "filler", Pattern(10 * 1024 * 1024, 3));
    const fs::path p = small / "out";
    HANDLE h = Open(p, GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Bytes accepted;
    DWORD code = 0;
    for (std::size_t i = 0; i < 20 * 1024 && code == 0; ++i) {
        const Bytes b = Block(i);
        DWORD count = 0;
        if (WriteFile(h, b.data(), kBlock, &count, nullptr)) {
            accepted.insert(accepted.end(), b.begin(), b.end());
        } else {
            code = GetLastError();
        }
    }
    EXPECT_EQ(code, DWORD(ERROR_DISK_FULL));
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    fs::remove(small / "filler");
    EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h)) << GetLastError();
    EXPECT_TRUE(ReadAll(p) == accepted);
}

}  // namespace
