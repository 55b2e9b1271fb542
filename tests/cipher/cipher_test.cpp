// The file cipher engine on the POSIX layer, where the portable suite
// (engine_test.cpp) cannot go: the session key unwrapped by the openssl
// command line as the suite runs, the key store the first run makes, watched
// and cancelled runs, and every failure path reached by failing the Nth call
// of an operation, with what was reported, released and left on disk.
#include "cipher/cipher.h"
#include "platform/run_watch.h"
#include "platform/testing/testing.h"
#include "tests/support/engine_texts.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace morva::test;
using morva::testing::Op;

namespace {

// Fixture for one engine with its own temporary folder, key store and two text targets. The fault
// layer keeps its pending faults, call counts and open objects outside the fixture, so SetUp and
// TearDown both clear it.
class CipherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Faults and call counts left by an earlier case would shift which call is "the Nth" here.
        morva::testing::ResetFaults();
        // Sends the engine's buffer allocations through the fault layer; without it the Op::Alloc
        // rows would fail nothing and the count of reservations would mean nothing.
        m_cipher.SetAllocator(&morva::testing::FaultyMalloc);
    }

    void TearDown() override
    {
        // Runs even after a failed ASSERT has ended the test body. The fixture's members are still
        // alive at this point, so whatever is counted as closed was released by the run itself and
        // not by the destructor of m_cipher.
        morva::testing::ResetFaults();
        EXPECT_EQ(morva::testing::OpenCount(), morva::testing::OpenObjects{})
            << "a run left files, hashes, keys or contexts open";
    }

    // Returns the engine's own result. An empty password selects key-blob mode, any other one
    // password mode. The wide strings are temporaries that live until the call returns, so their
    // pointers are good for the length of the run.
    bool Encrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.EncipherFile(W(src.string()).c_str(), W(dst.string()).c_str(),
                                     W(password).c_str());
    }
    bool Decrypt(const path& src, const path& dst, const std::string& password)
    {
        return m_cipher.DecipherFile(W(src.string()).c_str(), W(dst.string()).c_str(),
                                     W(password).c_str());
    }

    // The order of these members matters: m_home is built from the path of m_dir, and m_cipher
    // from the two targets. Members are built in this order and destroyed in reverse, so each
    // outlives what was made from it.
    TempDir m_dir;
    KeyStoreHome m_home{m_dir.Path()};
    CountingTarget m_log, m_errors;
    CFileCipher m_cipher{m_log, m_errors};
};

TEST_F(CipherTest, OpensslUnwrapsTheSessionKeyAndDecryptsTheStream)
{
    // A known 1024-bit pair makes the sizes fixed: the wrapped key takes 1024 / 8 = 128 bytes, and
    // with the 12 bytes in front of it the blob is 140 bytes long.
    m_home.Install(SharedKeyPair(1024));
    const Bytes plain = Pattern(5000, 3);
    WriteAll(m_dir / "plain", plain);
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", ""));
    const Bytes file = ReadAll(m_dir / "cipher");
    // Four bytes of length, the blob, then the stream, which is as long as the plaintext: 4 + 140
    // + 5000 = 5144. The slices below rely on this size, hence the ASSERT.
    ASSERT_EQ(file.size(), 4 + 140 + plain.size());
    const Bytes session =
        OpensslUnwrap(SharedKeyPair(1024), Bytes(file.begin() + 4, file.begin() + 4 + 140));
    // 16 bytes are a 128-bit RC4 key.
    ASSERT_EQ(session.size(), 16u);
    const Bytes stream(file.begin() + 4 + 140, file.end());
    // openssl decrypts the 5000 bytes as one stream, so this also shows that the engine carries
    // the cipher's state from one block to the next instead of starting anew.
    EXPECT_EQ(OpensslRc4(HexBytes(session), stream), plain);
}

// The pair that the first key-blob run makes is a 3072-bit key in a store
// that only the user may enter, in a file only the user may read.
TEST_F(CipherTest, FirstKeyBlobRunKeepsItsPairPrivately)
{
    WriteAll(m_dir / "plain", Pattern(3000, 9));
    // No pair is installed in this case. If a key file were already there, the run would retrieve
    // its pair and the checks below would say nothing about how a new one is stored.
    ASSERT_FALSE(std::filesystem::exists(m_home.KeyFile()));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "first", ""));
    struct stat st {};
    ASSERT_EQ(::stat(m_home.StoreDir().c_str(), &st), 0);
    // The mask drops the file type bits that stat puts into st_mode beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_home.KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(OpensslKeyText(m_home.KeyFile()).find("3072 bit"), std::string::npos);
}

// A key-blob length beyond any key blob is refused before anything is
// reserved or read past it.
TEST_F(CipherTest, ARefusedKeyBlobLengthReservesNothing)
{
    // The file is these four bytes and nothing more, so the refusal must rest on the length alone.
    WriteAll(m_dir / "in", Concat(Le32Bytes(0xFFFFFFFFu), Bytes{}));
    // Counting starts here, so that the two counts below belong to the decryption.
    morva::testing::ResetFaults();
    EXPECT_FALSE(Decrypt(m_dir / "in", m_dir / "out", ""));
    EXPECT_EQ(m_errors.Text(), Report("Memory allocation error.\n", E_OUTOFMEMORY));
    EXPECT_EQ(morva::testing::CallCount(Op::Alloc), 0u);
    // The one read is that of the length; a second would mean that the engine went on to the blob.
    EXPECT_EQ(morva::testing::CallCount(Op::ReadFile), 1u);
}

// A front end watches a run for its progress and stops it through the
// engine's own read failure: every read path of both routines reports the
// abort, releases everything and keeps what was written.
TEST_F(CipherTest, AWatchedRunCountsItsSourceAndACancelledOneEndsAtItsNextRead)
{
    m_home.Install(SharedKeyPair(1024));
    // 3145733 bytes: 3145 blocks of 1000 and a last one of 733, so the count must also be right
    // for a short block.
    const Bytes plain = Pattern(3 * 1024 * 1024 + 5, 3);
    WriteAll(m_dir / "plain", plain);
    for (Mode mode : {Mode::Password, Mode::KeyBlob}) {
        SCOPED_TRACE(mode == Mode::Password ? "password" : "key blob");
        const std::string pw = mode == Mode::Password ? "pw" : "";
        {
            // The watch is not handed to the engine: it applies to a run made while it is in
            // scope. The block ends it, so that each count below starts from nothing.
            morva::platform::RunWatch watch;
            ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", pw));
            EXPECT_EQ(watch.SourceSize(), static_cast<std::int64_t>(plain.size()));
            EXPECT_EQ(watch.BytesRead(), plain.size());
        }
        const std::uint64_t cipherSize = ReadAll(m_dir / "cipher").size();
        {
            morva::platform::RunWatch watch;
            ASSERT_TRUE(Decrypt(m_dir / "cipher", m_dir / "back", pw));
            // In key-blob mode that is 3145733 + 144 = 3145877 bytes, in password mode the size of
            // the plaintext.
            EXPECT_EQ(watch.BytesRead(), cipherSize) << "the header counts as read too";
        }
        // Cancelled before the first read.
        {
            morva::platform::RunWatch watch;
            // The cancellation stays in force for as long as this watch does, so it stops both the
            // encryption and the decryption below.
            watch.Cancel();
            EXPECT_FALSE(Encrypt(m_dir / "plain", m_dir / "c2", pw));
            EXPECT_EQ(m_errors.Text(),
                      Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED));
            // The log is that of a complete run, because its last line is set down before the
            // first read of plaintext. The braces say that the pair was retrieved and that its
            // blob has 140 bytes.
            EXPECT_EQ(m_log.Text(), EncryptLog(mode, (m_dir / "plain").string(),
                                               (m_dir / "c2").string(), {true, 140}));
            // In key-blob mode the header is written before the plaintext is read, so its 4 + 140
            // bytes are already in the file when the run stops.
            EXPECT_EQ(ReadAll(m_dir / "c2").size(), mode == Mode::Password ? 0u : 144u);
            // Which read comes first depends on the mode: with a password it is the first data
            // block, without one the four bytes of the blob's length. The two have different
            // messages.
            EXPECT_FALSE(Decrypt(m_dir / "cipher", m_dir / "b2", pw));
            EXPECT_EQ(m_errors.Text(),
                      Report(mode == Mode::Password ? "Error reading from source file!\n"
                                                    : "Error reading key BLOB length!\n",
                             ERROR_OPERATION_ABORTED));
            EXPECT_EQ(m_log.Text(),
                      DecryptLog((m_dir / "cipher").string(), (m_dir / "b2").string()));
            EXPECT_TRUE(ReadAll(m_dir / "b2").empty());
        }
    }
    // Cancelled from another thread in the middle of a large file: the
    // destination keeps a true prefix of the output.
    const Bytes large = Pattern(64 * 1024 * 1024, 4);
    WriteAll(m_dir / "large", large);
    morva::platform::RunWatch watch;
    // Waits until 1 MiB of the 64 MiB has been read, so that the cancellation arrives with blocks
    // already written and many still to come.
    std::thread canceller([&] {
        while (watch.BytesRead() < 1024 * 1024) {
            std::this_thread::yield();
        }
        watch.Cancel();
    });
    const bool ok = Encrypt(m_dir / "large", m_dir / "large.cipher", "pw");
    // Joined before the checks: the thread uses watch by reference, and destroying a std::thread
    // that is still joinable ends the program.
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(m_errors.Text(), Report("Error reading plaintext!\n", ERROR_OPERATION_ABORTED));
    const Bytes written = ReadAll(m_dir / "large.cipher");
    EXPECT_LT(written.size(), large.size());
    // RC4 is a stream cipher, so encrypting the first n bytes gives the first n bytes of the whole
    // output. The expected file can therefore be made from just as much plaintext as was written.
    const Bytes expected =
        PasswordModeFile("pw", Bytes(large.begin(), large.begin() + written.size()));
    EXPECT_TRUE(written == expected) << "the destination is no prefix of the output";
}

// A source that another program changes while a run holds it (the sharing
// locks keep out other runs only) fails the run at its read step, with the
// platform's code for a file changed from outside, instead of a success
// whose output matches no version of the source. The run is held at its
// first read while the file changes.
TEST_F(CipherTest, ASourceChangedDuringTheRunFailsItAtItsReadStep)
{
    // One way to change the source: change gets a descriptor open for writing, and encrypt selects
    // the routine, which decides the message and the log expected.
    struct Row {
        const char* what;
        bool encrypt;
        std::function<void(int fd)> change;
    };
    // The source has 3000 bytes. The first row writes 7 of them at offset 100 and leaves the size
    // alone, so there the file's time has to give the change away. The others end at 1000, 3004
    // and 1500 bytes. An ASSERT inside one of these functions ends that function, not the test.
    const std::vector<Row> rows = {
        {"rewritten in place, same size", true,
         [](int fd) { ASSERT_EQ(::pwrite(fd, "changed", 7, 100), 7); }},
        {"truncated", true, [](int fd) { ASSERT_EQ(::ftruncate(fd, 1000), 0); }},
        {"grown", true, [](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, 3000), 4); }},
        {"truncated, decrypting", false, [](int fd) { ASSERT_EQ(::ftruncate(fd, 1500), 0); }},
    };
    const path src = m_dir / "source", dst = m_dir / "out";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Written anew for each row, since the row before has changed it. The decrypting row can
        // use the same bytes: in password mode any content decrypts to something, so nothing but
        // the change can fail the run.
        WriteAll(src, Pattern(3000, 12));
        // A time long past, so that a change in the same tick of the clock shows.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        // Has to follow WriteAll, which would set the time to the present again.
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), old, 0), 0);
        std::filesystem::remove(dst);

        // Armed before the thread starts; otherwise the run could be past its first read by then.
        morva::testing::HoldNext(Op::ReadFile);
        bool ok = true;
        // The run needs a thread of its own because it blocks inside its read while this one
        // changes the file. By then it has opened the source, so the change falls between the open
        // and the first data.
        std::thread run(
            [&] { ok = row.encrypt ? Encrypt(src, dst, "pw") : Decrypt(src, dst, "pw"); });
        // The time limit turns a run that ends without reaching a read into a failed check rather
        // than an endless wait.
        const bool held = morva::testing::WaitUntilHeld(Op::ReadFile, std::chrono::seconds(60));
        if (held) {
            const int fd = ::open(src.c_str(), O_WRONLY);
            EXPECT_GE(fd, 0);
            row.change(fd);
            ::close(fd);
        }
        // Released whether or not the hold was seen, so that join can return.
        morva::testing::Release(Op::ReadFile);
        run.join();
        // Checked after join on purpose: a failed ASSERT returns from the test, and returning with
        // the thread still joinable would end the program. The same join makes it sound to read ok
        // here.
        ASSERT_TRUE(held);
        EXPECT_FALSE(ok);
        EXPECT_EQ(m_errors.Text(), Report(row.encrypt ? "Error reading plaintext!\n"
                                                      : "Error reading from source file!\n",
                                          ERROR_FILE_INVALID));
        EXPECT_EQ(m_log.Text(), row.encrypt ? EncryptLog(Mode::Password, src.string(), dst.string())
                                            : DecryptLog(src.string(), dst.string()));
    }
}

// Each retry follows its own code only: the container is made after
// NTE_BAD_KEYSET alone, the exchange key is fetched for a second import after
// NTE_BAD_PUBLIC_KEY alone.
TEST_F(CipherTest, RetriesFollowOnlyTheirOwnCode)
{
    m_home.Install(SharedKeyPair(1024));
    WriteAll(m_dir / "plain", Pattern(1500, 14));
    ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", ""));
    // The numbers of calls expected once the first call of op has failed with code; the failed
    // call is counted too.
    struct Case {
        Op op;
        DWORD code;
        unsigned acquires, userKeys, imports;
    };
    // After NTE_BAD_KEYSET there are two acquires, and the one import then succeeds. After another
    // acquire code the run stops before any import. After NTE_BAD_PUBLIC_KEY the exchange key is
    // fetched once and the import made twice; after another import code neither happens.
    const Case cases[] = {
        {Op::CryptAcquireContextW, NTE_BAD_KEYSET, 2, 0, 1},
        {Op::CryptAcquireContextW, NTE_KEYSET_NOT_DEF, 1, 0, 0},
        {Op::CryptAcquireContextW, NTE_EXISTS, 1, 0, 0},
        {Op::CryptImportKey, NTE_BAD_PUBLIC_KEY, 1, 1, 2},
        {Op::CryptImportKey, NTE_BAD_DATA, 1, 0, 1},
        {Op::CryptImportKey, NTE_BAD_KEY, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(morva::testing::OpName(c.op)) + " " + Hex(c.code));
        // Clears the counts and any fault left by the row before, and those of the encryption
        // above.
        morva::testing::ResetFaults();
        morva::testing::FailNth(c.op, 1, c.code);
        // The result is left unchecked because it differs by row: the two codes that have a retry
        // end in success, the rest in failure.
        Decrypt(m_dir / "cipher", m_dir / "back", "");
        EXPECT_EQ(morva::testing::CallCount(Op::CryptAcquireContextW), c.acquires);
        EXPECT_EQ(morva::testing::CallCount(Op::CryptGetUserKey), c.userKeys);
        EXPECT_EQ(morva::testing::CallCount(Op::CryptImportKey), c.imports);
    }
}

// One row per failure point: fail the Nth call of an operation and check the
// report, the run log up to the failure, the result, the destination, and
// (in TearDown) that nothing stayed open.
struct Fault {
    Op op;
    // Counted from 1, starting at the last ResetFaults. In key-blob encryption the first two
    // writes are the length and the blob, so WriteFile 5 is the third data block.
    unsigned n;
    DWORD code = 0;  // 0: the row's code
};

// A row gives the faults to set and everything that can be observed afterwards. The sizes and line
// counts follow from the order of the engine's steps, so moving a step there means changing rows
// here.
struct FaultCase {
    const char* name;
    bool encrypt;
    Mode mode;
    std::vector<Fault> faults;
    DWORD code;  // the injected last error; E_OUTOFMEMORY rows inject Alloc
    // Null when the run must leave the error box alone, as after a retry that succeeds or a failed
    // CloseHandle.
    const char* text;
    // How many lines of a complete run's log were reached; 0 stands for a source that did not
    // open, which has a log text of its own.
    std::size_t logLines;
    // Not the same as "no report": when releasing a hash, key or context fails after a complete
    // run, the failure is reported and the result is still true.
    bool result;
    long destination;  // bytes the destination holds afterwards; -1: not created
};

// The report must carry the injected code through unchanged, cleanup calls in between
// notwithstanding.
constexpr DWORD kCode = 0x1234abcd;
constexpr long kAbsent = -1;
constexpr std::size_t kSourceSize = 2500;  // blocks of 1000, 1000 and 500
constexpr long kHeader = 4 + 140;
// A password-mode output is as long as its source; a key-blob file has kHeader bytes more.
constexpr long kFull = kSourceSize;

// Lets GoogleTest print a failing row by name; without it the parameter would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// Takes over the fixture's checks as well, so every row ends with the test for open objects in
// TearDown.
class CipherFaultTest : public CipherTest, public ::testing::WithParamInterface<FaultCase> {};

// Prepares the source without faults, arms those of the row, makes one run and compares result,
// report, log and destination with the row.
TEST_P(CipherFaultTest, ReportsReleasesAndLeavesTheDestinationAsWritten)
{
    const FaultCase& c = GetParam();
    m_home.Install(SharedKeyPair(1024));
    const Bytes plain = Pattern(kSourceSize, 21);
    WriteAll(m_dir / "plain", plain);
    const std::string pw = c.mode == Mode::Password ? "pass" : "";
    path src = m_dir / "plain";
    // Decryption needs a valid encrypted file, made here while no fault is set.
    if (!c.encrypt) {
        ASSERT_TRUE(Encrypt(m_dir / "plain", m_dir / "cipher", pw));
        src = m_dir / "cipher";
    }
    const path dst = m_dir / "out";
    // The log of a complete run, cut to the row's number of lines further down. It has to be built
    // after src is final, as it names the source.
    const std::string log = c.encrypt ? EncryptLog(c.mode, src.string(), dst.string())
                                      : DecryptLog(src.string(), dst.string());
    // The number of times the box was set, rather than its text, shows even a report that repeats
    // what was there.
    const int errorSets = m_errors.Sets();

    // Drops the calls made by the preparation. In DecPwSourceOpen, for example, CreateFileW 1 must
    // be the decryption's own source and not the one opened by Encrypt above.
    morva::testing::ResetFaults();
    for (const Fault& f : c.faults) {
        // A fault's own code is for rows with two different ones: EncPwAcquireSecondTry fails the
        // first acquire with NTE_BAD_KEYSET to reach the retry, then the second with the row's
        // code, which is the one reported.
        morva::testing::FailNth(f.op, f.n, f.code != 0 ? f.code : c.code);
    }
    const bool result = c.encrypt ? Encrypt(src, dst, pw) : Decrypt(src, dst, pw);

    EXPECT_EQ(result, c.result);
    if (c.text != nullptr) {
        EXPECT_EQ(m_errors.Text(), Report(c.text, c.code));
    } else {
        EXPECT_EQ(m_errors.Sets(), errorSets) << "a run without a report changed the error box";
    }
    const std::string expectedLog =
        c.logLines == 0 ? SourceNotOpenLog(src.string()) : FirstLines(log, c.logLines);
    EXPECT_EQ(m_log.Text(), expectedLog);

    // There is no file to read in this case, so the checks of its content are skipped.
    if (c.destination == kAbsent) {
        EXPECT_FALSE(std::filesystem::exists(dst));
        return;
    }
    const Bytes out = ReadAll(dst);
    // An ASSERT, because std::equal below reads out.size() bytes from the complete output and
    // relies on there being that many.
    ASSERT_EQ(static_cast<long>(out.size()), c.destination);
    // Key-blob encryption is checked by size alone: its session key is new in each run, so there
    // is no fixed output to compare with.
    if (c.mode == Mode::Password) {
        // What was written is a prefix of the complete output.
        const Bytes complete = c.encrypt ? PasswordModeFile(pw, plain) : plain;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), complete.begin()));
    } else if (!c.encrypt) {
        EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
    }
}

// Short names that keep a table row on one line. Reading a row: EncPwThirdRead fails ReadFile 3
// after two blocks of 1000 are written, which leaves 2000 bytes.
const auto E = true;   // EncipherFile
const auto D = false;  // DecipherFile
const auto PW = Mode::Password;
// Here the operations before the data count too. DecKbRead fails ReadFile 4: the length, the blob
// and one block were read, so 1000 bytes are written. EncKbWrite fails WriteFile 5 after the
// header and two blocks, which leaves 144 + 2000. Alloc 1 is the blob's buffer and Alloc 2 the
// data buffer.
const auto KB = Mode::KeyBlob;
// Serves as both the injected code and the one the report must show.
constexpr DWORD OOM = E_OUTOFMEMORY;

// A row a line, so that the table reads as one: clang-format would give each
// field a line of its own.
// clang-format off
const FaultCase kFaultCases[] = {
    // Encryption, password mode.
    {"EncPwSourceOpen", E, PW, {{Op::CreateFileW, 1}}, kCode, "Error opening source plaintext file!, \n", 0, false, kAbsent},
    {"EncPwDestinationOpen", E, PW, {{Op::CreateFileW, 2}}, kCode, "Error opening destination file!\n", 1, false, kAbsent},
    {"EncPwAcquire", E, PW, {{Op::CryptAcquireContextW, 1}}, kCode, "Error during CryptAcquireContext!\n", 2, false, 0},
    {"EncPwAcquireMakesTheContainer", E, PW, {{Op::CryptAcquireContextW, 1}}, NTE_BAD_KEYSET, nullptr, 7, true, kFull},
    {"EncPwAcquireSecondTry", E, PW, {{Op::CryptAcquireContextW, 1, NTE_BAD_KEYSET}, {Op::CryptAcquireContextW, 2}}, kCode, "Error during CryptAcquireContext!\n", 2, false, 0},
    {"EncPwCreateHash", E, PW, {{Op::CryptCreateHash, 1}}, kCode, "Error during CryptCreateHash!\n", 3, false, 0},
    {"EncPwHashData", E, PW, {{Op::CryptHashData, 1}}, kCode, "Error during CryptHashData. \n", 4, false, 0},
    {"EncPwDeriveKey", E, PW, {{Op::CryptDeriveKey, 1}}, kCode, "Error during CryptDeriveKey!\n", 5, false, 0},
    {"EncPwDataBuffer", E, PW, {{Op::Alloc, 1}}, OOM, "Out of memory. \n", 6, false, 0},
    {"EncPwFirstRead", E, PW, {{Op::ReadFile, 1}}, kCode, "Error reading plaintext!\n", 7, false, 0},
    {"EncPwThirdRead", E, PW, {{Op::ReadFile, 3}}, kCode, "Error reading plaintext!\n", 7, false, 2000},
    {"EncPwEncrypt", E, PW, {{Op::CryptEncrypt, 2}}, kCode, "Error during CryptEncrypt. \n", 7, false, 1000},
    {"EncPwWrite", E, PW, {{Op::WriteFile, 2}}, kCode, "Error writing ciphertext.\n", 7, false, 1000},
    {"EncPwCut", E, PW, {{Op::SetEndOfFile, 1}}, kCode, "Error writing ciphertext.\n", 7, false, kFull},
    {"EncPwFlush", E, PW, {{Op::FlushFileBuffers, 1}}, kCode, "Error writing ciphertext.\n", 7, false, kFull},
    {"EncPwCleanupHash", E, PW, {{Op::CryptDestroyHash, 1}}, kCode, "Error during CryptDestroyHash.\n", 7, true, kFull},
    {"EncPwCleanupKey", E, PW, {{Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey!\n", 7, true, kFull},
    {"EncPwCleanupContext", E, PW, {{Op::CryptReleaseContext, 1}}, kCode, "Error during CryptReleaseContext!\n", 7, true, kFull},
    {"EncPwClosesIgnored", E, PW, {{Op::CloseHandle, 1}, {Op::CloseHandle, 2}}, kCode, nullptr, 7, true, kFull},
    {"EncPwLastReportStays", E, PW, {{Op::ReadFile, 1}, {Op::CryptReleaseContext, 1}}, kCode, "Error during CryptReleaseContext!\n", 7, false, 0},
    // Encryption, key-blob mode.
    {"EncKbAcquireMakesTheContainer", E, KB, {{Op::CryptAcquireContextW, 1}}, NTE_BAD_KEYSET, nullptr, 11, true, kHeader + kFull},
    {"EncKbSessionKey", E, KB, {{Op::CryptGenKey, 1}}, kCode, "Error during CryptGenKey. \n", 3, false, 0},
    {"EncKbUserKey", E, KB, {{Op::CryptGetUserKey, 1}}, kCode, "User public key is not available and may not exist.\n", 4, false, 0},
    {"EncKbNewPair", E, KB, {{Op::CryptGetUserKey, 1}, {Op::CryptGenKey, 2}}, NTE_NO_KEY, "Could not create a user public key.\n", 4, false, 0},
    {"EncKbSizeProbe", E, KB, {{Op::CryptExportKey, 1}}, kCode, "Error computing BLOB length! \n", 5, false, 0},
    {"EncKbBlobBuffer", E, KB, {{Op::Alloc, 1}}, OOM, "Out of memory. \n", 6, false, 0},
    {"EncKbExport", E, KB, {{Op::CryptExportKey, 2}}, kCode, "Error during CryptExportKey!\n", 7, false, 0},
    {"EncKbExchangeDestroy", E, KB, {{Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey.\n", 8, false, 0},
    {"EncKbLengthWrite", E, KB, {{Op::WriteFile, 1}}, kCode, "Error writing header.\n", 8, false, 0},
    {"EncKbBlobWrite", E, KB, {{Op::WriteFile, 2}}, kCode, "Error writing header.\n", 9, false, 4},
    {"EncKbDataBuffer", E, KB, {{Op::Alloc, 2}}, OOM, "Out of memory. \n", 10, false, kHeader},
    {"EncKbRead", E, KB, {{Op::ReadFile, 2}}, kCode, "Error reading plaintext!\n", 11, false, kHeader + 1000},
    {"EncKbEncrypt", E, KB, {{Op::CryptEncrypt, 1}}, kCode, "Error during CryptEncrypt. \n", 11, false, kHeader},
    {"EncKbWrite", E, KB, {{Op::WriteFile, 5}}, kCode, "Error writing ciphertext.\n", 11, false, kHeader + 2000},
    {"EncKbCut", E, KB, {{Op::SetEndOfFile, 1}}, kCode, "Error writing ciphertext.\n", 11, false, kHeader + kFull},
    {"EncKbCleanupExchangeKey", E, KB, {{Op::CryptExportKey, 1}, {Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey.\n", 5, false, 0},
    {"EncKbCleanupKey", E, KB, {{Op::CryptDestroyKey, 2}}, kCode, "Error during CryptDestroyKey!\n", 11, true, kHeader + kFull},
    {"EncKbCleanupContext", E, KB, {{Op::CryptReleaseContext, 1}}, kCode, "Error during CryptReleaseContext!\n", 11, true, kHeader + kFull},
    // Decryption, password mode.
    {"DecPwSourceOpen", D, PW, {{Op::CreateFileW, 1}}, kCode, "Error opening source plaintext file!\n", 0, false, kAbsent},
    {"DecPwDestinationOpen", D, PW, {{Op::CreateFileW, 2}}, kCode, "Error opening destination file!\n", 1, false, kAbsent},
    {"DecPwAcquire", D, PW, {{Op::CryptAcquireContextW, 1}}, kCode, "Error during CryptAcquireContext!\n", 2, false, 0},
    {"DecPwAcquireMakesTheContainer", D, PW, {{Op::CryptAcquireContextW, 1}}, NTE_BAD_KEYSET, nullptr, 3, true, kFull},
    {"DecPwAcquireSecondTry", D, PW, {{Op::CryptAcquireContextW, 1, NTE_BAD_KEYSET}, {Op::CryptAcquireContextW, 2}}, kCode, "Error during CryptAcquireContext!\n", 2, false, 0},
    {"DecPwCreateHash", D, PW, {{Op::CryptCreateHash, 1}}, kCode, "Error during CryptCreateHash!\n", 3, false, 0},
    {"DecPwHashData", D, PW, {{Op::CryptHashData, 1}}, kCode, "Error during CryptHashData!\n", 3, false, 0},
    {"DecPwDeriveKey", D, PW, {{Op::CryptDeriveKey, 1}}, kCode, "Error during CryptDeriveKey!\n", 3, false, 0},
    {"DecPwDataBuffer", D, PW, {{Op::Alloc, 1}}, OOM, "Out of memory!\n", 3, false, 0},
    {"DecPwRead", D, PW, {{Op::ReadFile, 2}}, kCode, "Error reading from source file!\n", 3, false, 1000},
    {"DecPwDecrypt", D, PW, {{Op::CryptDecrypt, 1}}, kCode, "Error during CryptDecrypt!\n", 3, false, 0},
    {"DecPwWrite", D, PW, {{Op::WriteFile, 3}}, kCode, "Error writing ciphertext.\n", 3, false, 2000},
    {"DecPwCut", D, PW, {{Op::SetEndOfFile, 1}}, kCode, "Error writing ciphertext.\n", 3, false, kFull},
    {"DecPwFlush", D, PW, {{Op::FlushFileBuffers, 1}}, kCode, "Error writing ciphertext.\n", 3, false, kFull},
    {"DecPwCleanupHash", D, PW, {{Op::CryptDestroyHash, 1}}, kCode, "Error during CryptDestroyHash.\n", 3, true, kFull},
    {"DecPwCleanupKey", D, PW, {{Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey!\n", 3, true, kFull},
    {"DecPwCleanupContext", D, PW, {{Op::CryptReleaseContext, 1}}, kCode, "Error during CryptReleaseContext!\n", 3, true, kFull},
    {"DecPwClosesIgnored", D, PW, {{Op::CloseHandle, 1}, {Op::CloseHandle, 2}}, kCode, nullptr, 3, true, kFull},
    // Decryption, key-blob mode.
    {"DecKbLengthRead", D, KB, {{Op::ReadFile, 1}}, kCode, "Error reading key BLOB length!\n", 3, false, 0},
    {"DecKbBlobBuffer", D, KB, {{Op::Alloc, 1}}, OOM, "Memory allocation error.\n", 3, false, 0},
    {"DecKbBlobRead", D, KB, {{Op::ReadFile, 2}}, kCode, "Error reading key BLOB length!\n", 3, false, 0},
    {"DecKbImport", D, KB, {{Op::CryptImportKey, 1}}, kCode, "Error during CryptImportKey!/n", 3, false, 0},
    {"DecKbImportWithTheExchangeKey", D, KB, {{Op::CryptImportKey, 1}}, NTE_BAD_PUBLIC_KEY, nullptr, 3, true, kFull},
    {"DecKbImportUserKey", D, KB, {{Op::CryptImportKey, 1, NTE_BAD_PUBLIC_KEY}, {Op::CryptGetUserKey, 1}}, kCode, "Error during CryptImportKey!/n", 3, false, 0},
    {"DecKbImportSecondTry", D, KB, {{Op::CryptImportKey, 1, NTE_BAD_PUBLIC_KEY}, {Op::CryptImportKey, 2}}, kCode, "Error during CryptImportKey!/n", 3, false, 0},
    {"DecKbImportCleanupExchangeKey", D, KB, {{Op::CryptImportKey, 1, NTE_BAD_PUBLIC_KEY}, {Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey.\n", 3, true, kFull},
    {"DecKbAcquireMakesTheContainer", D, KB, {{Op::CryptAcquireContextW, 1}}, NTE_BAD_KEYSET, nullptr, 3, true, kFull},
    {"DecKbDataBuffer", D, KB, {{Op::Alloc, 2}}, OOM, "Out of memory!\n", 3, false, 0},
    {"DecKbRead", D, KB, {{Op::ReadFile, 4}}, kCode, "Error reading from source file!\n", 3, false, 1000},
    {"DecKbDecrypt", D, KB, {{Op::CryptDecrypt, 3}}, kCode, "Error during CryptDecrypt!\n", 3, false, 2000},
    {"DecKbWrite", D, KB, {{Op::WriteFile, 1}}, kCode, "Error writing ciphertext.\n", 3, false, 0},
    {"DecKbFlush", D, KB, {{Op::FlushFileBuffers, 1}}, kCode, "Error writing ciphertext.\n", 3, false, kFull},
    {"DecKbCleanupKey", D, KB, {{Op::CryptDestroyKey, 1}}, kCode, "Error during CryptDestroyKey!\n", 3, true, kFull},
    {"DecKbCleanupContext", D, KB, {{Op::CryptReleaseContext, 1}}, kCode, "Error during CryptReleaseContext!\n", 3, true, kFull},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EveryFailurePoint, CipherFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // The row's name becomes the end of the test's name, so it must be
                             // unique in the table and free of spaces and punctuation.
                             return info.param.name;
                         });

// The engine's messages as the shared oracle lists them for the front ends
// are those of the failure paths above: none missing, none left over.
TEST(EngineReports, TheListedMessagesAreThoseOfTheFailurePaths)
{
    // A set, since many rows share a message: all the password-mode and key-blob write failures,
    // for instance, report the same text.
    std::set<std::string> reported;
    for (const FaultCase& c : kFaultCases) {
        // Rows without a report hold a null pointer, from which no std::string may be made.
        if (c.text != nullptr) {
            reported.insert(c.text);
        }
    }
    const std::vector<std::string>& listed = ReportMessages();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), reported);
    // The comparison of sets cannot see a repeated entry, because the copy vanishes when the set
    // is built; the vector's own size still counts it.
    EXPECT_EQ(listed.size(), reported.size()) << "a message is listed twice";
}

}  // namespace
