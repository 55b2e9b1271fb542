// The file layer of the Windows build, under Wine: the platform's file calls
// with each handle's bytes buffered. What a layer of buffers can get wrong:
// bytes that reach the file only when they must, one position per handle,
// handles of one file that see each other's bytes, errors of writes made
// behind the caller, the calls and handles it leaves to the platform, threads,
// and the run watch. The faults are real ones: a full drive, a read-only
// drive (tmpfs mounts that the suite's fixture script makes), and a file that
// another process holds. What the platform itself sees of a file is read with
// the C++ library, which the layer does not stand in front of.
#include "cipher/cipher.h"
#include "platform/platform.h"
#include "platform/run_watch.h"
#include "tests/support/bytes.h"
#include "tests/support/engine_texts.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace morva::test;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kBlock = 1000;
// Larger than everything a handle of the layer holds behind its caller.
constexpr std::size_t kBeyondTheBuffers = 6 * 1024 * 1024;

HANDLE Open(const path& p, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0)
{
    return CreateFileW(p.wstring().c_str(), access, share, nullptr, disposition,
                       flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes data in the engine's blocks; false at the first block refused.
bool WriteBlocks(HANDLE h, const Bytes& data, std::size_t* accepted = nullptr)
{
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(kBlock, data.size() - at));
        DWORD count = 0;
        if (!WriteFile(h, data.data() + at, n, &count, nullptr)) {
            return false;
        }
        if (accepted != nullptr) {
            *accepted = at + n;
        }
    }
    return true;
}

// Reads to the end of the file in the engine's blocks.
Bytes ReadBlocks(HANDLE h)
{
    Bytes all;
    Bytes block(kBlock);
    DWORD count = 0;
    do {
        if (!ReadFile(h, block.data(), kBlock, &count, nullptr)) {
            ADD_FAILURE() << "ReadFile failed with " << GetLastError();
            break;
        }
        all.insert(all.end(), block.begin(), block.begin() + count);
    } while (count == kBlock);
    return all;
}

LONGLONG SizeOf(HANDLE h)
{
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h, &size)) << GetLastError();
    return size.QuadPart;
}

class FilesLayer : public ::testing::Test {
protected:
    TempDir m_dir;
};

// ---- Bytes reach the file when they must ------------------------------------

TEST_F(FilesLayer, SmallWritesStayInTheHandleUntilAFlushOrTheClose)
{
    const path p = m_dir / "held";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes data = Pattern(15 * kBlock, 5);
    ASSERT_TRUE(WriteBlocks(h, Bytes(data.begin(), data.begin() + 10 * kBlock)));
    // No system call per block: the platform has seen none of them yet, and
    // the handle's size counts them all.
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(SizeOf(h), 10 * kBlock);
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(fs::file_size(p), 10 * kBlock);
    ASSERT_TRUE(WriteBlocks(h, Bytes(data.begin() + 10 * kBlock, data.end())));
    EXPECT_EQ(fs::file_size(p), 10 * kBlock);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(p), data);
}

// A file far larger than a handle's buffers goes out behind the writer and
// comes in ahead of the reader, every byte in its place, in the engine's
// blocks and in odd ones.
TEST_F(FilesLayer, LargeFilesStreamOutAndInWhole)
{
    const Bytes data = Pattern(kBeyondTheBuffers + 12345, 7);
    const path p = m_dir / "large";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A key-blob header first, so that the blocks lie across the buffers'
    // edges as in the engine's files.
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), 144, &count, nullptr));
    ASSERT_TRUE(WriteBlocks(h, Bytes(data.begin() + 144, data.end())));
    EXPECT_EQ(SizeOf(h), static_cast<LONGLONG>(data.size()));
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_EQ(ReadAll(p), data);

    h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Bytes back(144);
    ASSERT_TRUE(ReadFile(h, back.data(), 144, &count, nullptr));
    const Bytes rest = ReadBlocks(h);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, data);
    // The end: TRUE with nothing read, again and again.
    ASSERT_TRUE(ReadFile(h, back.data(), kBlock, &count, nullptr));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(CloseHandle(h));
}

// Random reads, writes of every size, cuts, flushes and the caller's own
// positional transfers on one handle, against a model of the file: one
// position, and the size the platform would give after every step.
TEST_F(FilesLayer, OneHandleBehavesAsTheFileModelSays)
{
    const path p = m_dir / "model";
    Bytes model = Pattern(3 * 1024 * 1024, 3);
    WriteAll(p, model);
    HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::mt19937 rng(11);
    std::size_t pos = 0;
    Bytes buf(1536 * 1024);
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(pos));
        const unsigned op = rng() % 12;
        // Mostly the engine's blocks; some odd sizes and some beyond a buffer.
        const std::size_t n = rng() % 5 == 0   ? rng() % (1500 * 1024)
                              : rng() % 3 == 0 ? rng() % 3000
                                               : kBlock;
        DWORD count = 0;
        if (op < 4) {
            ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(n), &count, nullptr));
            const std::size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
            ASSERT_EQ(count, expect);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + count, model.begin() + pos));
            pos += count;
        } else if (op < 8) {
            const Bytes data = Pattern(n, step);
            ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(n), &count, nullptr));
            ASSERT_EQ(count, n);
            model.resize(std::max(model.size(), pos + n));
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += n;
        } else if (op == 8) {
            ASSERT_TRUE(SetEndOfFile(h));
            model.resize(pos);
        } else if (op == 9) {
            ASSERT_TRUE(FlushFileBuffers(h));
        } else {
            // The caller's own offset: the platform's transfer, which sees
            // every byte written before it and leaves the position after
            // the bytes it moved.
            const std::size_t at = rng() % (model.size() + 1);
            OVERLAPPED ov{};
            ov.Offset = static_cast<DWORD>(at);
            if (op == 10) {
                const BOOL ok = ReadFile(h, buf.data(), static_cast<DWORD>(n), &count, &ov);
                const std::size_t expect = std::min(n, model.size() - at);
                ASSERT_TRUE(ok || (expect == 0 && GetLastError() == ERROR_HANDLE_EOF));
                ASSERT_EQ(count, expect);
                ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + count, model.begin() + at));
                pos = at + count;
            } else {
                const Bytes data = Pattern(n, step + 1000);
                ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(n), &count, &ov));
                model.resize(std::max(model.size(), at + n));
                std::copy(data.begin(), data.end(), model.begin() + at);
                pos = at + n;
            }
        }
        ASSERT_EQ(SizeOf(h), static_cast<LONGLONG>(model.size()));
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(p), model);
}

// ---- Handles of one file ------------------------------------------------------

// Once a second handle shares a file with a writer, each sees what the other
// wrote, as the platform's handles do: what one held goes out before the
// other reads, and what one read ahead is read again.
TEST_F(FilesLayer, HandlesOfOneFileSeeEachOthersBytes)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const Bytes first = Pattern(kBeyondTheBuffers / 2, 31);
    const Bytes second = Pattern(kBeyondTheBuffers / 2, 32);

    // A writer holding bytes, some of them on their way out behind it.
    const path written = m_dir / "written";
    HANDLE writer = Open(written, FILE_WRITE_DATA, share, CREATE_NEW);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteBlocks(writer, first));
    HANDLE reader = Open(written, FILE_READ_DATA, share, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SizeOf(reader), static_cast<LONGLONG>(first.size()));
    EXPECT_EQ(ReadBlocks(reader), first);
    // Both are direct now: a write shows in the other's size at once.
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(writer, "tail", 4, &count, nullptr));
    EXPECT_EQ(SizeOf(reader), static_cast<LONGLONG>(first.size() + 4));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));

    // A reader that has read ahead, then a writer over what it has not read.
    const path read = m_dir / "read";
    WriteAll(read, first);
    reader = Open(read, FILE_READ_DATA, share, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Bytes block(kBlock);
    const std::size_t readFirst = 1500 * 1000;
    for (std::size_t at = 0; at < readFirst; at += kBlock) {
        ASSERT_TRUE(ReadFile(reader, block.data(), kBlock, &count, nullptr));
    }
    writer = Open(read, FILE_WRITE_DATA, share, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteBlocks(writer, second));
    const Bytes rest = ReadBlocks(reader);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), second.begin() + readFirst));
    EXPECT_EQ(rest.size(), second.size() - readFirst);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
}

// An open that empties a file comes after every write made before it, those
// another handle still holds included: the file stays empty.
TEST_F(FilesLayer, AnOpenThatEmptiesAFileComesAfterTheWritesHeldForIt)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    int n = 0;
    for (const DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
        for (const std::size_t bytes : {std::size_t(10 * kBlock), kBeyondTheBuffers}) {
            SCOPED_TRACE("disposition " + std::to_string(disposition) + ", " +
                         std::to_string(bytes) + " bytes");
            const path p = m_dir / ("cut" + std::to_string(n++));
            WriteAll(p, std::string("old"));
            HANDLE writer = Open(p, FILE_WRITE_DATA, share, OPEN_EXISTING);
            ASSERT_NE(writer, INVALID_HANDLE_VALUE);
            ASSERT_TRUE(WriteBlocks(writer, Pattern(bytes, 41)));
            HANDLE cutter = Open(p, GENERIC_READ | GENERIC_WRITE, share, disposition);
            ASSERT_NE(cutter, INVALID_HANDLE_VALUE) << GetLastError();
            EXPECT_EQ(SizeOf(cutter), 0);
            EXPECT_TRUE(CloseHandle(cutter));
            EXPECT_TRUE(CloseHandle(writer));
            EXPECT_EQ(fs::file_size(p), 0u);
        }
    }
}

// ---- What the layer leaves to the platform -----------------------------------

// A call the buffers do not serve gets the platform's own answer, and what
// the handle held is written first.
TEST_F(FilesLayer, CallsTheBuffersDoNotServeGetThePlatformsAnswer)
{
    const path p = m_dir / "answers";
    HANDLE writer = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteBlocks(writer, Pattern(3 * kBlock, 2)));
    HANDLE reader = Open(p, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD count = 0;
    const struct {
        const char* what;
        std::function<BOOL()> call;
        DWORD code;
    } cases[] = {
        {"a read through a handle that may only write",
         [&] { return ReadFile(writer, buf, 4, &count, nullptr); }, ERROR_ACCESS_DENIED},
        {"a write through a handle that may only read",
         [&] { return WriteFile(reader, "x", 1, &count, nullptr); }, ERROR_ACCESS_DENIED},
        {"a flush of a handle that may only read", [&] { return FlushFileBuffers(reader); },
         ERROR_ACCESS_DENIED},
        {"a read into no buffer", [&] { return ReadFile(reader, nullptr, 4, &count, nullptr); },
         ERROR_NOACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.code);
    }
    EXPECT_EQ(fs::file_size(p), 3 * kBlock) << "the writer's bytes went out before the answers";
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));
}

// Handles that are no plainly opened disk file, and files opened with flags
// of their own, are the platform's as they are: a pipe carries its bytes, a
// file opened to write through has each write in the file at once, and other
// objects close.
TEST_F(FilesLayer, HandlesTheLayerDoesNotBufferAreThePlatforms)
{
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    ASSERT_TRUE(CreatePipe(&in, &out, nullptr, 0));
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(out, "through", 7, &count, nullptr));
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(in, buf, 7, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "through");
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_TRUE(CloseHandle(in));

    const path p = m_dir / "through";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteBlocks(h, Pattern(kBlock, 1)));
    EXPECT_EQ(fs::file_size(p), kBlock);
    EXPECT_TRUE(CloseHandle(h));

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
}

// The console's names open the process's standard handles when they are
// redirected, as streams: each read filled to its size unless the writer is
// done (a pipe gives what is there), one access each, no cut, and no flush
// where there is no device; the bytes go through in order.
TEST_F(FilesLayer, TheConsolesNamesOpenRedirectedStandardHandlesAsStreams)
{
    const HANDLE savedIn = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE savedOut = GetStdHandle(STD_OUTPUT_HANDLE);
    const Bytes data = Pattern(2500, 6);

    HANDLE inRead = nullptr, inWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, nullptr, 65536));
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, inRead));
    std::thread writer([&] {
        for (std::size_t at = 0; at < data.size(); at += 100) {
            DWORD n = 0;
            WriteFile(inWrite, data.data() + at, 100, &n, nullptr);
            Sleep(1);
        }
        CloseHandle(inWrite);
    });
    HANDLE h = Open("CONIN$", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<DWORD> counts;
    Bytes got;
    for (DWORD n = 1; n > 0;) {
        Bytes block(kBlock);
        ASSERT_TRUE(ReadFile(h, block.data(), kBlock, &n, nullptr)) << GetLastError();
        counts.push_back(n);
        got.insert(got.end(), block.begin(), block.begin() + n);
    }
    EXPECT_TRUE(CloseHandle(h));
    writer.join();
    EXPECT_EQ(counts, (std::vector<DWORD>{1000, 1000, 500, 0}));
    EXPECT_EQ(got, data);
    EXPECT_EQ(Open("CONIN$", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE outRead = nullptr, outWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, nullptr, 65536));
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, outWrite));
    h = Open("CONOUT$", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(WriteBlocks(h, data));
    EXPECT_TRUE(SetEndOfFile(h)) << GetLastError();
    EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Open("CONOUT$", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    SetStdHandle(STD_INPUT_HANDLE, savedIn);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    Bytes piped;
    for (DWORD n = 1; n > 0;) {
        Bytes block(kBlock);
        if (!ReadFile(outRead, block.data(), kBlock, &n, nullptr)) {
            break;  // the writer's end is closed: all of it is read
        }
        piped.insert(piped.end(), block.begin(), block.begin() + n);
    }
    CloseHandle(outRead);
    EXPECT_EQ(piped, data);
}

// A handle once closed is refused by every call, and so is a value that was
// never a handle.
TEST_F(FilesLayer, ClosedAndMadeUpHandlesAreRefused)
{
    HANDLE h = Open(m_dir / "closed", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteBlocks(h, Pattern(kBlock, 4)));
    ASSERT_TRUE(CloseHandle(h));
    for (HANDLE gone : {h, reinterpret_cast<HANDLE>(0x12344)}) {
        char buf[4];
        DWORD count = 0;
        LARGE_INTEGER size;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(gone, buf, 4, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(WriteFile(gone, "x", 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(GetFileSizeEx(gone, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(gone));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// What an open sets as the last error is the platform's, also where the layer
// makes calls of its own to set up the handle's buffers.
TEST_F(FilesLayer, AnOpenLeavesThePlatformsLastError)
{
    const path p = m_dir / "existing";
    WriteAll(p, std::string("x"));
    const struct {
        DWORD disposition;
        bool exists;
        DWORD code;
    } cases[] = {
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {OPEN_ALWAYS, false, 0},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {CREATE_ALWAYS, false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("disposition " + std::to_string(c.disposition) +
                     (c.exists ? ", existing" : ", new"));
        const path file = c.exists ? p : m_dir / ("new" + std::to_string(n++));
        SetLastError(ERROR_ACCESS_DENIED);
        HANDLE h = Open(file, FILE_WRITE_DATA, FILE_SHARE_READ, c.disposition);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_TRUE(CloseHandle(h));
    }
}

// ---- Threads ----------------------------------------------------------------------

TEST_F(FilesLayer, ThreadsStreamTheirOwnFilesAtOnce)
{
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const path p = m_dir / ("thread" + std::to_string(t));
            const Bytes data = Pattern(kBeyondTheBuffers / 2 + 17 * t, 60 + t);
            HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
            if (h == INVALID_HANDLE_VALUE || !WriteBlocks(h, data) || !CloseHandle(h)) {
                ++failures;
                return;
            }
            h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
            if (h == INVALID_HANDLE_VALUE || ReadBlocks(h) != data || !CloseHandle(h)) {
                ++failures;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// A handle closed by one thread while another writes through it: each write
// either comes before the close, and its bytes reach the file, or after it,
// and is refused; none is lost or crashes.
TEST_F(FilesLayer, AHandleClosedWhileAnotherThreadWritesKeepsWhatItTook)
{
    const path p = m_dir / "raced";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes block = Pattern(kBlock, 8);
    std::atomic<std::size_t> accepted{0};
    std::atomic<DWORD> refusal{0};
    std::thread writer([&] {
        DWORD count = 0;
        while (WriteFile(h, block.data(), kBlock, &count, nullptr)) {
            ++accepted;
        }
        refusal = GetLastError();
    });
    while (accepted < 3000) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(CloseHandle(h));
    writer.join();
    EXPECT_EQ(refusal.load(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(fs::file_size(p), accepted * kBlock);
}

// ---- The run watch ------------------------------------------------------------------

// A watched thread's first file opened for reading is the run's source: its
// size, and the bytes its reads deliver. After a cancel every read of the
// thread fails with ERROR_OPERATION_ABORTED and reads nothing, while writes,
// flushes and closes go on.
TEST_F(FilesLayer, AWatchCountsItsSourceAndCancelStopsOnlyItsReads)
{
    WriteAll(m_dir / "source", Pattern(2 * kBeyondTheBuffers, 1));
    WriteAll(m_dir / "other", Pattern(5 * kBlock, 2));
    morva::platform::RunWatch watch;
    EXPECT_EQ(watch.SourceSize(), -1);
    HANDLE source = Open(m_dir / "source", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE other = Open(m_dir / "other", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE out = Open(m_dir / "out", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(watch.SourceSize(), static_cast<std::int64_t>(2 * kBeyondTheBuffers));

    Bytes block(kBlock);
    DWORD count = 0;
    for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(ReadFile(source, block.data(), kBlock, &count, nullptr));
    }
    ASSERT_TRUE(ReadFile(other, block.data(), kBlock, &count, nullptr));
    EXPECT_EQ(watch.BytesRead(), 1500u * kBlock);

    std::thread([&] { watch.Cancel(); }).join();
    EXPECT_TRUE(watch.Cancelled());
    for (HANDLE h : {source, other}) {
        count = 7;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, block.data(), kBlock, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(watch.BytesRead(), 1500u * kBlock);
    ASSERT_TRUE(WriteBlocks(out, Pattern(3 * kBlock, 3)));
    EXPECT_TRUE(FlushFileBuffers(out));
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(CloseHandle(source));
    EXPECT_EQ(fs::file_size(m_dir / "out"), 3 * kBlock);
    // Another thread's reads were never watched.
    std::thread([&] {
        HANDLE h = Open(m_dir / "other", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, block.data(), kBlock, &got, nullptr));
        EXPECT_EQ(got, kBlock);
        CloseHandle(h);
    }).join();
}

// A run cancelled from outside ends through the engine's read failure, with
// the platform's code for an aborted operation, and releases its files.
TEST_F(FilesLayer, ACancelledRunEndsThroughItsReadFailureAndReleasesItsFiles)
{
    const path source = m_dir / "plain";
    const path destination = m_dir / "cipher";
    WriteAll(source, Pattern(kBeyondTheBuffers, 6));
    CountingTarget log, errors;
    CFileCipher cipher(log, errors);
    bool ok = true;
    {
        morva::platform::RunWatch watch;
        watch.Cancel();
        ok = cipher.EncipherFile(source.wstring().c_str(), destination.wstring().c_str(), L"abc");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(errors.Text(), Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED));
    EXPECT_EQ(log.Text(),
              EncryptLog(Mode::Password, Utf8(source.wstring()), Utf8(destination.wstring())));
    // Nothing of the run is open: both files can be had without sharing.
    for (const path& p : {source, destination}) {
        HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << Utf8(p.wstring()) << ": " << GetLastError();
        CloseHandle(h);
    }
}

// ---- Real faults ---------------------------------------------------------------

// A drive the fixture script mounted; empty, with the reason in why, where
// it could mount none.
path Drive(const char* name, std::string& why)
{
    const path drive = Fixture(name);
    const path refused = drive.parent_path() / L"no-drives";
    if (fs::exists(refused)) {
        why = TextOf(ReadAll(refused));
        return {};
    }
    return drive;
}

// Fills the full drive but for room bytes, with a file that MakeRoom
// removes. The platform gives the free space of the drive Z: as a whole, not
// of the tmpfs mounted inside it, so the filler grows until the drive is full
// and then gives room back.
class FullDrive {
public:
    explicit FullDrive(std::size_t room)
    {
        m_drive = Drive("full", m_why);
        if (m_drive.empty()) {
            return;
        }
        for (const auto& entry : fs::directory_iterator(m_drive)) {
            fs::remove(entry.path());
        }
        const path filler = m_drive / L"filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const Bytes chunk(64 * 1024, 0xAA);
            while (out.write(reinterpret_cast<const char*>(chunk.data()),
                             static_cast<std::streamsize>(chunk.size()))) {
            }
        }
        const std::uintmax_t full = fs::file_size(filler);
        fs::resize_file(filler, full > room ? full - room : 0);
    }
    ~FullDrive()
    {
        if (!m_drive.empty()) {
            std::error_code ec;
            fs::remove(m_drive / L"filler", ec);
        }
    }
    bool Ok() const { return !m_drive.empty(); }
    const std::string& Why() const { return m_why; }
    path operator/(const char* name) const { return m_drive / name; }
    void MakeRoom() { fs::remove(m_drive / L"filler"); }

private:
    path m_drive;
    std::string m_why;
};

constexpr std::size_t kRoom = 256 * 1024;

// Bytes a handle holds that do not fit on the drive fail the call that has to
// write them out, and every later one, the close included.
TEST_F(FilesLayer, AFullDriveFailsTheCallThatWritesTheHeldBytesOut)
{
    const struct {
        const char* what;
        BOOL (*call)(HANDLE);
    } cases[] = {
        {"FlushFileBuffers", [](HANDLE h) { return FlushFileBuffers(h); }},
        {"SetEndOfFile", [](HANDLE h) { return SetEndOfFile(h); }},
        {"CloseHandle", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FullDrive drive(kRoom);
        if (!drive.Ok()) {
            GTEST_SKIP() << drive.Why();
        }
        HANDLE h = Open(drive / "f", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Twice the room, all of it still in the handle.
        ASSERT_TRUE(WriteBlocks(h, Pattern(2 * kRoom, 9)));
        if (c.call != nullptr) {
            SetLastError(0);
            EXPECT_FALSE(c.call(h));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        }
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_LE(fs::file_size(drive / "f"), 2 * kRoom);
    }
}

// A file that outgrows the handle's buffers is written behind the caller. A
// write that fails there is reported by a later write, which accepts nothing,
// and by every call that needs the bytes out while the drive is full; once
// it has room, a flush writes every accepted block, in order.
TEST_F(FilesLayer, AWriteBehindThatFailsIsReportedLaterAndLosesNothing)
{
    FullDrive drive(kRoom);
    if (!drive.Ok()) {
        GTEST_SKIP() << drive.Why();
    }
    const Bytes data = Pattern(3 * kBeyondTheBuffers, 12);
    HANDLE h = Open(drive / "f", FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::size_t accepted = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteBlocks(h, data, &accepted));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // It took more than fitted, behind its caller.
    EXPECT_GT(accepted, kRoom);
    DWORD count = 7;
    EXPECT_FALSE(WriteFile(h, data.data(), kBlock, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));

    drive.MakeRoom();
    EXPECT_TRUE(FlushFileBuffers(h)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(drive / "f"), Bytes(data.begin(), data.begin() + accepted));
}

TEST_F(FilesLayer, AnEncryptionOntoAFullDriveReportsItsFailedWrite)
{
    FullDrive drive(kRoom);
    if (!drive.Ok()) {
        GTEST_SKIP() << drive.Why();
    }
    const path source = m_dir / "plain";
    WriteAll(source, Pattern(kBeyondTheBuffers, 13));
    const path destination = drive / "cipher";
    CountingTarget log, errors;
    CFileCipher cipher(log, errors);
    EXPECT_FALSE(
        cipher.EncipherFile(source.wstring().c_str(), destination.wstring().c_str(), L"abc"));
    EXPECT_EQ(errors.Text(), Report("Error writing ciphertext.\n", ERROR_DISK_FULL));
    EXPECT_EQ(log.Text(),
              EncryptLog(Mode::Password, Utf8(source.wstring()), Utf8(destination.wstring())));
    EXPECT_TRUE(fs::exists(destination));
}

// A drive mounted read-only: a file there opens and reads, and no open for
// writing succeeds, the engine's destination included. Wine answers with
// ERROR_ACCESS_DENIED, where Windows gives ERROR_WRITE_PROTECT for a
// write-protected medium (and the POSIX layer does).
TEST_F(FilesLayer, AReadOnlyDriveRefusesWritersWithAccessDeniedOnThePlatform)
{
    std::string why;
    const path drive = Drive("ro", why);
    if (drive.empty()) {
        GTEST_SKIP() << why;
    }
    HANDLE h = Open(drive / "kept", FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(TextOf(ReadBlocks(h)), "kept");
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_EQ(Open(drive / "new", FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    CountingTarget log, errors;
    CFileCipher cipher(log, errors);
    const path kept = drive / "kept";
    const path destination = drive / "cipher";
    EXPECT_FALSE(
        cipher.EncipherFile(kept.wstring().c_str(), destination.wstring().c_str(), L"abc"));
    EXPECT_EQ(errors.Text(), Report("Error opening destination file!\n", ERROR_ACCESS_DENIED));
    EXPECT_EQ(log.Text(), SourceOpenLog(Routine::Encipher, Utf8(kept.wstring())));
}

// This program, started again with --hold FILE EVENT, opens FILE without
// sharing, sets the named event and waits to be ended.
int Hold(const wchar_t* file, const wchar_t* event)
{
    HANDLE h = CreateFileW(file, FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, event);
    if (ready == nullptr || !SetEvent(ready)) {
        return 1;
    }
    Sleep(INFINITE);
    return 0;
}

// Another program holds the file: the platform refuses every open that its
// handle does not admit, the engine's too, until that program has ended.
TEST_F(FilesLayer, AFileAnotherProgramHoldsIsASharingViolation)
{
    const path held = m_dir / "held";
    WriteAll(held, Pattern(3 * kBlock, 14));
    const std::wstring event = L"morva-hold-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(ready, nullptr);
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --hold \"" + held.wstring() + L"\" " + event;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &holder));
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the holder did not start";

    SetLastError(0);
    EXPECT_EQ(Open(held, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CountingTarget log, errors;
    CFileCipher cipher(log, errors);
    const path plain = m_dir / "plain";
    WriteAll(plain, Pattern(kBlock, 15));
    EXPECT_FALSE(cipher.EncipherFile(plain.wstring().c_str(), held.wstring().c_str(), L"abc"));
    EXPECT_EQ(errors.Text(), Report("Error opening destination file!\n", ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(cipher.EncipherFile(held.wstring().c_str(), plain.wstring().c_str(), L"abc"));
    EXPECT_EQ(errors.Text(),
              Report("Error opening source plaintext file!, \n", ERROR_SHARING_VIOLATION));
    EXPECT_EQ(log.Text(), SourceNotOpenLog(Utf8(held.wstring())));

    TerminateProcess(holder.hProcess, 0);
    WaitForSingleObject(holder.hProcess, 30000);
    CloseHandle(holder.hThread);
    CloseHandle(holder.hProcess);
    CloseHandle(ready);
    HANDLE h = Open(held, FILE_READ_DATA, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wstring(argv[1]) == L"--hold") {
        return Hold(argv[2], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
