// What the platform promises about files: dispositions, error codes of
// names and of refused calls, sharing, one position per handle through reads,
// writes, sizes and cuts of any size, and handle checks. The same cases run
// against the POSIX layer and against the platform's own file calls under
// Wine (conformance.h); where the two are known to answer otherwise, the
// row's name says which answer is the platform's.
#include "platform/platform.h"
#include "tests/platform/file_checks.h"
#include "tests/support/conformance.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace morva::test;

class Files : public ::testing::Test {
protected:
    void SetUp() override { m_open = OpenObjectsNow(); }
    void TearDown() override
    {
        if (m_open) {
            EXPECT_EQ(OpenObjectsNow()->files, m_open->files) << "the test left a handle open";
        }
    }

    static HANDLE Open(const fs::path& p, DWORD access, DWORD share, DWORD disposition)
    {
        return CreateFileW(WideName(p).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // A new name in the folder for each call: stem0, stem1, ...
    fs::path NewName(const char* stem)
    {
        std::string name(stem);
        name += std::to_string(m_names++);
        return dir / name;
    }

    TempDir m_tmp;
    const fs::path& dir = m_tmp.Path();
    std::optional<OpenObjects> m_open;
    int m_names = 0;
};

// ---- Dispositions ------------------------------------------------------------

constexpr DWORD kAny = ~DWORD{0};

struct DispositionCase {
    const char* name;
    DWORD disposition;
    bool exists;
    DWORD error;           // 0: the open succeeds
    const char* expected;  // the file after writing "XY" through the handle; null: no file
    DWORD lastError;       // after an open that succeeds; kAny: whatever it leaves
};

// The dispositions that may create a file say whether it was there: after
// one that succeeds the last error is ERROR_ALREADY_EXISTS for a file that
// was there, 0 for one it made, whatever it was before.
TEST_F(Files, DispositionsCreateOpenAndTruncateAsThePlatformDoes)
{
    const DWORD existed = Code(ERROR_ALREADY_EXISTS);
    const DispositionCase cases[] = {
        {"CREATE_NEW missing", CREATE_NEW, false, 0, "XY", kAny},
        {"CREATE_NEW existing", CREATE_NEW, true, Code(ERROR_FILE_EXISTS), "abcdef", kAny},
        {"CREATE_ALWAYS missing", CREATE_ALWAYS, false, 0, "XY", 0},
        {"CREATE_ALWAYS existing", CREATE_ALWAYS, true, 0, "XY", existed},
        {"OPEN_EXISTING missing", OPEN_EXISTING, false, Code(ERROR_FILE_NOT_FOUND), nullptr, kAny},
        {"OPEN_EXISTING existing", OPEN_EXISTING, true, 0, "XYcdef", kAny},
        {"OPEN_ALWAYS missing", OPEN_ALWAYS, false, 0, "XY", 0},
        {"OPEN_ALWAYS existing", OPEN_ALWAYS, true, 0, "XYcdef", existed},
        {"TRUNCATE_EXISTING missing", TRUNCATE_EXISTING, false, Code(ERROR_FILE_NOT_FOUND), nullptr,
         kAny},
        {"TRUNCATE_EXISTING existing", TRUNCATE_EXISTING, true, 0, "XY", kAny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = NewName("d");
        if (c.exists) {
            WriteAll(p, "abcdef");
        }
        SetLastError(Code(ERROR_ACCESS_DENIED));
        HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        if (c.error != 0) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            if (c.lastError != kAny) {
                EXPECT_EQ(GetLastError(), c.lastError) << "the last error after the open";
            }
            // The position is 0 in every case.
            DWORD count = 0;
            ASSERT_TRUE(WriteFile(h, "XY", 2, &count, nullptr));
            EXPECT_EQ(count, 2u);
            ASSERT_TRUE(CloseHandle(h));
        }
        if (c.expected == nullptr) {
            EXPECT_FALSE(fs::exists(p));
        } else {
            EXPECT_EQ(TextOf(ReadAll(p)), c.expected);
        }
    }
}

// ---- Refused calls and names ---------------------------------------------------

// A handle is for what it was opened for; an open needs a disposition and a
// share mode the platform knows.
TEST_F(Files, CallsOutsideTheHandlesAccessAndUnknownModesAreRefused)
{
    const fs::path p = dir / "f";
    WriteAll(p, "abc");
    const WString name = WideName(p);
    struct Case {
        const char* name;
        DWORD share, disposition;
        DWORD posixLayer, platform;  // 0: it opens
    } cases[] = {
        {"Disposition0", 0, 0, Code(ERROR_INVALID_PARAMETER), Code(ERROR_INVALID_PARAMETER)},
        {"Disposition6", 0, 6, Code(ERROR_INVALID_PARAMETER), Code(ERROR_INVALID_PARAMETER)},
        {"AnUnknownShareBitIsIgnoredOnThePlatform", 0x8, OPEN_EXISTING,
         Code(ERROR_INVALID_PARAMETER), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenFailure(name, FILE_READ_DATA, c.share, c.disposition),
                  Answer(c.posixLayer, c.platform));
    }

    char buf[4];
    DWORD count = 0;
    HANDLE h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(h, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), Code(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), Answer(Code(ERROR_ACCESS_DENIED), Code(ERROR_INVALID_PARAMETER)))
        << "CuttingThroughAReadHandleIsAnInvalidParameterOnThePlatform";
    EXPECT_TRUE(CloseHandle(h));
    h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(h, buf, 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), Code(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(TextOf(ReadAll(p)), "abc");
}

TEST_F(Files, NamesThatCannotBeOpenedGiveThePlatformsCodes)
{
    fs::create_directory(dir / "folder");
    WriteAll(dir / "file", "abc");
    WString lone = WideName(dir / "x");
    lone.push_back(0xD800);
    WString loneLow = WideName(dir / "y");
    loneLow.push_back(0xDC00);
    loneLow.push_back(WCHAR('z'));
    const DWORD notFound = Code(ERROR_FILE_NOT_FOUND);
    const DWORD noPath = Code(ERROR_PATH_NOT_FOUND);
    const DWORD denied = Code(ERROR_ACCESS_DENIED);
    const DWORD badName = Code(ERROR_INVALID_NAME);
    const DWORD tooLong = Code(ERROR_FILENAME_EXCED_RANGE);
    struct Case {
        const char* what;
        WString name;
        DWORD access;
        DWORD disposition;
        DWORD posixLayer, platform;
    } cases[] = {
        {"MissingFile", WideName(dir / "missing"), FILE_READ_DATA, OPEN_EXISTING, notFound,
         notFound},
        {"MissingFolder", WideName(dir / "no" / "x"), FILE_READ_DATA, OPEN_EXISTING, noPath,
         noPath},
        {"MissingFolderCreating", WideName(dir / "no" / "x"), FILE_WRITE_DATA, OPEN_ALWAYS, noPath,
         noPath},
        {"AFileAsFolder", WideName(dir / "file" / "x"), FILE_READ_DATA, OPEN_EXISTING, noPath,
         noPath},
        {"Folder", WideName(dir / "folder"), FILE_READ_DATA, OPEN_EXISTING, denied, denied},
        {"FolderWriting", WideName(dir / "folder"), FILE_WRITE_DATA, OPEN_ALWAYS, denied, denied},
        {"EmptyPath", WString(), FILE_WRITE_DATA, OPEN_ALWAYS, noPath, noPath},
        // The platform drops blanks at the end of a name: "   " is no name,
        // a folder's "  " is the folder.
        {"BlanksAreAMissingPathOnThePlatform", W("   "), FILE_WRITE_DATA, OPEN_ALWAYS, badName,
         noPath},
        {"BlanksInAFolderAreTheFolderOnThePlatform", WideName(dir / "  "), FILE_WRITE_DATA,
         CREATE_NEW, badName, Code(ERROR_FILE_EXISTS)},
        {"ALoneHighSurrogateIsNotFoundOnThePlatform", lone, FILE_WRITE_DATA, OPEN_ALWAYS, badName,
         notFound},
        {"ALoneLowSurrogateIsNotFoundOnThePlatform", loneLow, FILE_WRITE_DATA, OPEN_ALWAYS, badName,
         notFound},
        {"ANameTooLongIsNotFoundUnderWine", WideName(dir / std::string(300, 'n')), FILE_WRITE_DATA,
         OPEN_ALWAYS, tooLong, notFound},
        {"APathTooLongIsNotFoundUnderWine",
         W(PathText(dir) + std::string(3000, '/') + std::string(3000, 'p')), FILE_WRITE_DATA,
         OPEN_ALWAYS, tooLong, notFound},
    };
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OpenFailure(c.name, c.access, FILE_SHARE_READ, c.disposition),
                  Answer(c.posixLayer, c.platform));
    }
    // Nothing was created on the way: no "   ", no file named after the
    // cut-off surrogate.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
    EXPECT_FALSE(fs::exists("   "));
}

// ---- Sharing -----------------------------------------------------------------

TEST_F(Files, SharingIsByFileIdentityAndRefusesWithoutTouchingTheFile)
{
    const fs::path file = dir / "x";
    WriteAll(file, "original");
    fs::create_hard_link(file, dir / "hard");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    std::vector<fs::path> aliases = {file, dir / "hard", "./x"};
#ifdef _WIN32
    // Names differ in case alone, and a folder's "." is the folder.
    aliases.push_back(dir / "X");
    aliases.push_back(dir / "." / "x");
#else
    fs::create_symlink("x", dir / "soft");
    aliases.push_back(dir / "soft");
#endif

    const DWORD R = FILE_READ_DATA, Wr = FILE_WRITE_DATA;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        const char* what;
        DWORD access1, share1;
        DWORD access2, share2, disposition2;
        bool ok;
    } cases[] = {
        {"source then destination", R, SR, Wr, SR, OPEN_ALWAYS, false},
        {"source then truncating open", R, SR, Wr, SR | SW, CREATE_ALWAYS, false},
        {"source then truncate", GENERIC_READ, SR, GENERIC_WRITE, SR | SW, TRUNCATE_EXISTING,
         false},
        {"destination then source", Wr, SR, R, SR, OPEN_EXISTING, false},
        {"destination then destination", Wr, SR, Wr, SR, OPEN_ALWAYS, false},
        {"no sharing at all", R, 0, R, SR, OPEN_EXISTING, false},
        {"read and read, shared", R, SR, R, SR, OPEN_EXISTING, true},
        {"read and write, both shared", R, SR | SW, Wr, SR | SW, OPEN_EXISTING, true},
    };
    for (const auto& c : cases) {
        for (const auto& alias : aliases) {
            SCOPED_TRACE(std::string(c.what) + " via " + PathText(alias));
            HANDLE first = Open(file, c.access1, c.share1, OPEN_EXISTING);
            ASSERT_NE(first, INVALID_HANDLE_VALUE);
            SetLastError(0);
            HANDLE second = Open(alias, c.access2, c.share2, c.disposition2);
            if (c.ok) {
                EXPECT_NE(second, INVALID_HANDLE_VALUE);
                EXPECT_TRUE(CloseHandle(second));
            } else {
                EXPECT_EQ(second, INVALID_HANDLE_VALUE);
                EXPECT_EQ(GetLastError(), Code(ERROR_SHARING_VIOLATION));
            }
            EXPECT_TRUE(CloseHandle(first));
            EXPECT_EQ(TextOf(ReadAll(file)), "original");
            // Released with the first handle: the same open now passes.
            second = Open(alias, c.access2, c.share2, OPEN_EXISTING);
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(second));
        }
    }
    fs::current_path(cwd);
}

TEST_F(Files, HandlesSharingAFileSeeEachOthersWrites)
{
    const fs::path file = dir / "shared";
    WriteAll(file, "0123456789");
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE reader = Open(file, FILE_READ_DATA, share, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char buf[4] = {};
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(reader, buf, 2, &count, nullptr));  // read ahead, if it buffers
    EXPECT_EQ(std::string(buf, count), "01");
    HANDLE writer = Open(file, FILE_WRITE_DATA, share, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(writer, "abcd", 4, &count, nullptr));
    ASSERT_TRUE(ReadFile(reader, buf, 2, &count, nullptr));
    EXPECT_EQ(std::string(buf, count), "cd");
    LARGE_INTEGER size{};
    ASSERT_TRUE(WriteFile(writer, "efghijklmn", 10, &count, nullptr));
    ASSERT_TRUE(GetFileSizeEx(reader, &size));
    EXPECT_EQ(size.QuadPart, 14);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_EQ(TextOf(ReadAll(file)), "abcdefghijklmn");
}

// An open that truncates comes after every write made before it, also those
// another handle still holds: the file is empty once it is open, and stays so.
TEST_F(Files, ATruncatingOpenEmptiesAFileAnotherHandleHoldsWritesFor)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    for (const DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
        // A few bytes in the layer's buffer, and enough to be written behind.
        for (const std::size_t bytes : {std::size_t(10), std::size_t(600000)}) {
            SCOPED_TRACE("disposition " + std::to_string(disposition) + ", " +
                         std::to_string(bytes) + " bytes");
            const fs::path p = NewName("cut");
            WriteAll(p, "old");
            HANDLE writer = Open(p, FILE_WRITE_DATA, share, OPEN_EXISTING);
            ASSERT_NE(writer, INVALID_HANDLE_VALUE);
            const Bytes data = Pattern(bytes, 41);
            DWORD count = 0;
            const std::size_t block = std::min<std::size_t>(bytes, 1000);
            for (std::size_t at = 0; at < bytes; at += block) {
                ASSERT_TRUE(WriteFile(writer, data.data() + at, static_cast<DWORD>(block), &count,
                                      nullptr));
            }
            HANDLE cutter = Open(p, GENERIC_READ | GENERIC_WRITE, share, disposition);
            ASSERT_NE(cutter, INVALID_HANDLE_VALUE) << GetLastError();
            LARGE_INTEGER size{};
            ASSERT_TRUE(GetFileSizeEx(cutter, &size));
            EXPECT_EQ(size.QuadPart, 0);
            EXPECT_TRUE(CloseHandle(cutter));
            EXPECT_TRUE(CloseHandle(writer));
            EXPECT_EQ(fs::file_size(p), 0u);
        }
    }
}

// ---- Positional reads and writes, sizes and cuts ----------------------------

TEST_F(Files, RandomBlockSizesWriteAndReadBackTheSameBytes)
{
    const Bytes data = Pattern(1536 * 1024 + 17, 7);
    std::mt19937 rng(42);
    auto blockSize = [&] {
        // Mostly the engine's 1000-byte blocks, some odd sizes, some larger
        // than any buffer the layer would hold.
        switch (rng() % 6) {
        case 0: return std::size_t(rng() % 7);
        case 1: return std::size_t(300 * 1024 + rng() % 1000);
        case 2: return std::size_t(rng() % 70000);
        default: return std::size_t(1000);
        }
    };
    const fs::path p = dir / "blocks";
    HANDLE h = Open(p, FILE_WRITE_DATA, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(blockSize(), data.size() - at);
        DWORD count = 0;
        ASSERT_TRUE(WriteFile(h, data.data() + at, static_cast<DWORD>(n), &count, nullptr));
        ASSERT_EQ(count, n);
        at += n;
        LARGE_INTEGER size{};
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        ASSERT_EQ(size.QuadPart, static_cast<LONGLONG>(at));
    }
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_EQ(ReadAll(p), data);

    h = Open(p, FILE_READ_DATA, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Bytes back;
    Bytes buf(400 * 1024);
    for (;;) {
        const std::size_t n = blockSize();
        DWORD count = 12345;
        ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(n), &count, nullptr));
        // Short only at the end of the file.
        ASSERT_EQ(count, std::min(n, data.size() - back.size()));
        back.insert(back.end(), buf.begin(), buf.begin() + count);
        if (back.size() == data.size() && n > 0) {
            ASSERT_TRUE(ReadFile(h, buf.data(), 1000, &count, nullptr));
            EXPECT_EQ(count, 0u);  // the end: TRUE with nothing read
            break;
        }
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(back, data);
}

TEST_F(Files, ReadingAndWritingOneHandleKeepsOnePosition)
{
    // Random reads, writes, cuts and size queries on one handle, against a
    // model of the file.
    const fs::path p = dir / "rw";
    Bytes model = Pattern(700 * 1024, 3);
    {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(model.data()),
                  static_cast<std::streamsize>(model.size()));
    }
    HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::mt19937 rng(11);
    std::size_t pos = 0;
    Bytes buf(300 * 1024);
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned op = rng() % 10;
        const std::size_t n = rng() % 4 == 0 ? rng() % (290 * 1024) : rng() % 3000;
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
            if (model.size() < pos + n) {
                model.resize(pos + n);
            }
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += n;
        } else if (op == 8) {
            if (rng() % 3 == 0) {
                ASSERT_TRUE(SetEndOfFile(h));
                model.resize(pos);
            } else {
                ASSERT_TRUE(FlushFileBuffers(h));
            }
        }
        LARGE_INTEGER size{};
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        ASSERT_EQ(size.QuadPart, static_cast<LONGLONG>(model.size()));
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(p), model);
}

// Large transfers, which the layer may carry out behind the caller (writing
// full buffers out, reading the next ones ahead), keep one position per
// handle: each read sees what the writes before it left, each write lands
// where the reads before it stopped.
TEST_F(Files, LargeReadsAndWritesOnOneHandleKeepOnePosition)
{
    const std::size_t size = 3 * 1024 * 1024;
    const Bytes a = Pattern(size, 21);
    const fs::path p = dir / "large";
    {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(size));
    }
    Bytes model = a;
    HANDLE h = Open(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::size_t pos = 0;
    // In the engine's 1000-byte blocks, each step far beyond any one buffer.
    const struct {
        bool write;
        std::size_t bytes;
    } steps[] = {{true, 600000},  {false, 700000}, {true, 300000}, {false, 1000},
                 {false, 900000}, {true, 5000},    {false, 2000}};
    unsigned seed = 100;
    for (const auto& s : steps) {
        SCOPED_TRACE((s.write ? "write of " : "read of ") + std::to_string(s.bytes) + " at " +
                     std::to_string(pos));
        const Bytes data = Pattern(s.bytes, seed++);
        Bytes back(1000);
        for (std::size_t at = 0; at < s.bytes; at += 1000) {
            DWORD count = 0;
            if (s.write) {
                ASSERT_TRUE(WriteFile(h, data.data() + at, 1000, &count, nullptr));
                ASSERT_EQ(count, 1000u);
                std::copy(data.begin() + at, data.begin() + at + 1000, model.begin() + pos);
            } else {
                ASSERT_TRUE(ReadFile(h, back.data(), 1000, &count, nullptr));
                ASSERT_EQ(count, 1000u);
                ASSERT_TRUE(std::equal(back.begin(), back.end(), model.begin() + pos))
                    << "at " << pos;
            }
            pos += 1000;
        }
        LARGE_INTEGER fileSize{};
        ASSERT_TRUE(GetFileSizeEx(h, &fileSize));
        EXPECT_EQ(fileSize.QuadPart, static_cast<LONGLONG>(size));
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(p), model);
}

// A handle that starts sharing a file with a writer gives up what it holds:
// what it wrote reaches the file before the other reads, and what it read
// ahead is read again.
TEST_F(Files, LargeTransfersHeldByOneHandleAreSeenByASecondOne)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const Bytes first = Pattern(600000, 31);
    const Bytes second = Pattern(600000, 32);

    // A writer holding writes, then a reader.
    const fs::path written = dir / "written";
    HANDLE writer = Open(written, FILE_WRITE_DATA, share, CREATE_NEW);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    for (std::size_t at = 0; at < first.size(); at += 1000) {
        ASSERT_TRUE(WriteFile(writer, first.data() + at, 1000, &count, nullptr));
    }
    HANDLE reader = Open(written, FILE_READ_DATA, share, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Bytes back(first.size());
    ASSERT_TRUE(ReadFile(reader, back.data(), static_cast<DWORD>(back.size()), &count, nullptr));
    EXPECT_EQ(count, first.size());
    EXPECT_EQ(back, first);
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));

    // A reader reading ahead, then a writer over what it has not read yet.
    const fs::path read = dir / "read";
    WriteAll(read, first);
    reader = Open(read, FILE_READ_DATA, share, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    back.assign(1000, 0);
    for (std::size_t at = 0; at < 300000; at += 1000) {
        ASSERT_TRUE(ReadFile(reader, back.data(), 1000, &count, nullptr));
        ASSERT_TRUE(std::equal(back.begin(), back.end(), first.begin() + at));
    }
    writer = Open(read, FILE_WRITE_DATA, share, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        WriteFile(writer, second.data(), static_cast<DWORD>(second.size()), &count, nullptr));
    back.assign(300000, 0);
    ASSERT_TRUE(ReadFile(reader, back.data(), 300000, &count, nullptr));
    EXPECT_EQ(count, 300000u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), second.begin() + 300000));
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
}

// ---- Handles -------------------------------------------------------------------

TEST_F(Files, UnknownAndClosedHandlesAreRefused)
{
    HANDLE closed = Open(dir / "c", FILE_READ_DATA | FILE_WRITE_DATA, 0, CREATE_NEW);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));

    int local = 0;
    const HANDLE bad[] = {INVALID_HANDLE_VALUE, nullptr, closed, reinterpret_cast<HANDLE>(&local)};
    for (HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
        // ClosingTheProcessPseudoHandleSucceedsOnThePlatform: there the value
        // is also the handle of the current process.
        const bool pseudo = h == INVALID_HANDLE_VALUE && ThePlatformsCalls();
        ExpectNoHandle(h, !pseudo);
        if (pseudo) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

}  // namespace
