// morva-cli as shell users drive it beside age and gpg: many files into a
// folder, standard streams through pipes, -q silent on success, and password
// files as editors save them. Every file made is checked against openssl's.
#include "tests/support/cli.h"
#include "tests/support/hostile.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

using namespace morva::test;
using namespace morva::hostile;

namespace {

class ShellTest : public CliSuite {
protected:
    void SetUp() override { WriteAll(m_dir / "pw", std::string("pw\n")); }

    Result Run(const std::string& args, const std::string& input = "") const
    {
        RunOptions o;
        o.input = input;
        o.cwd = m_dir.Path().string();
        return m_cli.Run(args, o);
    }
    // A shell script run in the test's folder with MORVA_CLI as $M; its exit
    // status, and what it wrote to standard error in err.
    int Script(const std::string& body, std::string& err) const
    {
        const path script = m_io / "script.sh";
        WriteAll(script, "cd " + Quote(m_dir.Path().string()) +
                             " || exit 99\nM=" + Quote(MORVA_CLI) + "\n" + body + "\n");
        const int status =
            Shell("bash " + Quote(script.string()) + " 2>" + Quote((m_io / "script.err").string()));
        err = TextOf(ReadAll(m_io / "script.err"));
        return status;
    }
    Bytes Encrypted(const Bytes& plain) const { return PasswordModeFile("pw", plain); }
};

// One batch with a failure of every kind among files that go through, then
// the same sources with --recursive and --force, then back: each failure is
// one line, the run goes on after it, the summary counts, and each output is
// the one openssl makes of its source.
TEST_F(ShellTest, ManyFilesWithFailuresAmongThem)
{
    const Bytes a = Pattern(2500, 1), spaced = Pattern(999, 2), top = Pattern(1000, 3),
                deep = Pattern(70000, 4), latin = Pattern(10, 5);
    for (const char* folder : {"tree/sub", "out"}) {
        std::filesystem::create_directories(m_dir / folder);
    }
    WriteAll(m_dir / "a.txt", a);
    WriteAll(m_dir / "with space.txt", spaced);
    WriteAll(m_dir / "tree" / "top", top);
    WriteAll(m_dir / "tree" / "sub" / "deep.bin", deep);
    WriteAll(m_dir / "caf\xe9", latin);
    WriteAll(m_dir / "exists.txt", a);
    WriteAll(m_dir / "out" / "exists.txt", std::string("keep me"));

    Result r = Run("encrypt -q --password-file pw --output-dir out a.txt 'with space.txt' missing "
                   "tree \"$(printf 'caf\\351')\" exists.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.own,
              "morva-cli: cannot open the source 'missing': No such file or directory\n"
              "morva-cli: 'tree' is a folder; --recursive encrypts or decrypts what it holds\n"
              "morva-cli: 'exists.txt' is not written: 'out/exists.txt' is there and not "
              "empty; --force overwrites it\n");
    // The summary is the last line; the engine's report of the missing
    // source stands before the explanation, as in a single run.
    EXPECT_EQ(r.err.substr(r.err.rfind("Error number 2.\n") + 16), "3 files encrypted, 3 failed\n");
    EXPECT_EQ(ReadAll(m_dir / "out" / "a.txt"), Encrypted(a));
    EXPECT_EQ(ReadAll(m_dir / "out" / "with space.txt"), Encrypted(spaced));
    // A name of any bytes, as old files copied from Windows have.
    EXPECT_EQ(ReadAll(m_dir / "out" / "caf\xe9"), Encrypted(latin));
    EXPECT_EQ(TextOf(ReadAll(m_dir / "out" / "exists.txt")), "keep me");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "tree"));

    r = Run("encrypt -q -r -f -v --password-file pw --output-dir out tree exists.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.own, "morva-cli: encrypted 'tree/sub/deep.bin' into 'out/tree/sub/deep.bin'\n"
                     "morva-cli: encrypted 'tree/top' into 'out/tree/top'\n"
                     "morva-cli: encrypted 'exists.txt' into 'out/exists.txt'\n");
    EXPECT_EQ(r.err, "") << "-q: no summary of a batch that went through";
    EXPECT_EQ(ReadAll(m_dir / "out" / "tree" / "top"), Encrypted(top));
    EXPECT_EQ(ReadAll(m_dir / "out" / "tree" / "sub" / "deep.bin"), Encrypted(deep));
    EXPECT_EQ(ReadAll(m_dir / "out" / "exists.txt"), Encrypted(a));

    // Back, into a folder that is not there yet; the same name twice is
    // written once.
    r = Run("decrypt -q -r --password-file pw --output-dir back/here out/tree out/a.txt "
            "out/./a.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.own, "morva-cli: 'out/./a.txt' is not written: 'back/here/a.txt' is the output "
                     "of an earlier SOURCE of this run\n");
    EXPECT_EQ(r.err, "3 files decrypted, 1 failed\n");
    EXPECT_EQ(ReadAll(m_dir / "back" / "here" / "tree" / "sub" / "deep.bin"), deep);
    EXPECT_EQ(ReadAll(m_dir / "back" / "here" / "a.txt"), a);
}

// An output that is the file morva-cli's own lines go to would have them
// written over it, losing its ciphertext: it is refused, even with --force,
// and the rest of the batch goes through.
TEST_F(ShellTest, AnOutputThatTakesMorvaCliLinesIsRefusedInABatch)
{
    const Bytes a = Pattern(1200, 12), b = Pattern(800, 13);
    WriteAll(m_dir / "a.txt", a);
    WriteAll(m_dir / "b.txt", b);
    std::filesystem::create_directories(m_dir / "d");
    struct Row {
        const char* redirect;
        const char* stream;
    };
    for (const Row& row :
         {Row{">d/a.txt", "standard output"}, Row{"2>d/a.txt", "standard error"}}) {
        SCOPED_TRACE(row.redirect);
        std::filesystem::remove(m_dir / "d" / "b.txt");
        std::string err;
        EXPECT_EQ(
            Script(std::string("$M encrypt -f --password-file pw --output-dir d a.txt b.txt ") +
                       row.redirect,
                   err),
            1);
        const std::string taken = TextOf(ReadAll(m_dir / "d" / "a.txt"));
        const std::string lines = err + taken;
        EXPECT_NE(lines.find("morva-cli: 'a.txt' is not written: 'd/a.txt' is the file that " +
                             std::string(row.stream) +
                             " goes to, where morva-cli's lines would overwrite it\n"),
                  std::string::npos)
            << lines;
        EXPECT_NE(lines.find("1 file encrypted, 1 failed\n"), std::string::npos) << lines;
        EXPECT_EQ(taken.find(TextOf(Encrypted(a))), std::string::npos);
        EXPECT_EQ(ReadAll(m_dir / "d" / "b.txt"), Encrypted(b));
    }
}

// Each folder a batch makes has its name synced into the folder that holds
// it, as each file it creates has: otherwise a crash right after a batch
// reported done could lose a tree of outputs. The system calls show it.
TEST_F(ShellTest, TheFoldersABatchMakesHaveTheirNamesSynced)
{
    if (Shell("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace programs here";
    }
    std::filesystem::create_directories(m_dir / "tree" / "sub");
    WriteAll(m_dir / "tree" / "sub" / "deep", Pattern(100, 14));
    const path log = m_io / "mkdir.trace";
    RunOptions o;
    o.cwd = m_dir.Path().string();
    o.prefix = std::string(kNoLeakCheck) + " strace -f -qq -o " + Quote(log.string()) +
               " -e trace=mkdir,mkdirat,openat,fsync";
    const Result r = m_cli.Run("encrypt -q -r --password-file pw --output-dir made/new tree", o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadAll(m_dir / "made" / "new" / "tree" / "sub" / "deep"),
              Encrypted(Pattern(100, 14)));

    // Each folder made, then its holder opened and synced.
    const std::string trace = TextOf(ReadAll(log));
    std::set<std::string> synced;
    std::string made, holder, fd;
    for (const std::string& line : LinesOf(trace)) {
        const std::size_t q = line.find('"');
        const std::size_t q2 = q == std::string::npos ? q : line.find('"', q + 1);
        const std::string name = q2 == std::string::npos ? "" : line.substr(q + 1, q2 - q - 1);
        const std::string result = line.substr(line.rfind(" = ") + 3);
        if ((line.find(" mkdir(") != std::string::npos ||
             line.find(" mkdirat(") != std::string::npos) &&
            result == "0") {
            made = name;
            const std::size_t slash = name.rfind('/');
            holder = slash == std::string::npos ? "." : name.substr(0, slash);
            fd.clear();
        } else if (!made.empty() && line.find(" openat(") != std::string::npos && name == holder &&
                   line.find("O_DIRECTORY") != std::string::npos) {
            fd = result;
        } else if (!fd.empty() && line.find(" fsync(" + fd + ")") != std::string::npos &&
                   result == "0") {
            synced.insert(made);
            made.clear();
            fd.clear();
        }
    }
    for (const char* folder : {"made", "made/new", "made/new/tree", "made/new/tree/sub"}) {
        EXPECT_EQ(synced.count(folder), 1u) << folder << " was not synced into its holder:\n"
                                            << trace;
    }
}

// A file the user may not read fails alone; the others of the batch go
// through. As root, whom no mode keeps out, the run is an ordinary user's.
TEST_F(ShellTest, AnUnreadableFileFailsAloneInABatch)
{
    const auto prefix = UnprivilegedPrefix();
    if (!prefix) {
        GTEST_SKIP() << "running as root, and setpriv cannot run morva-cli as user nobody here";
    }
    const path u = m_dir / "u";
    std::filesystem::create_directories(u / "out");
    WriteAll(u / "pw", std::string("pw\n"));
    WriteAll(u / "one", Pattern(1500, 6));
    WriteAll(u / "secret", Pattern(10, 7));
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);
    for (const char* name : {"", "pw", "one", "secret", "out"}) {
        ASSERT_EQ(::chown((u / name).c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
    }
    ASSERT_EQ(::chmod((u / "secret").c_str(), 0), 0);
    RunOptions o;
    o.cwd = u.string();
    // A key store of that user's own.
    o.prefix = "env HOME=" + Quote(u.string()) + " XDG_DATA_HOME=" + Quote((u / "data").string()) +
               " " + *prefix;
    const Result r = m_cli.Run("encrypt -q --password-file pw --output-dir out secret one", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.own, "morva-cli: cannot open the source 'secret': Permission denied\n");
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
              "1 file encrypted, 1 failed\n");
    EXPECT_EQ(ReadAll(u / "out" / "one"), Encrypted(Pattern(1500, 6)));
}

// '-' through pipes both ways: the bytes are openssl's, the run log goes to
// standard error when standard output carries the file, and a reader that
// goes away fails the run as a write failure.
TEST_F(ShellTest, StandardStreamsThroughPipes)
{
    const Bytes plain = Pattern(300000, 8);
    WriteAll(m_dir / "plain", plain);
    struct Row {
        std::string pipeline;
        int status;
        std::string err;  // standard error; null: not checked
        const char* file;
        Bytes content;
    };
    const Row rows[] = {
        {"cat plain | $M encrypt -q --password-file pw - - | cat >enc", 0, "", "enc",
         Encrypted(plain)},
        {"cat enc | $M decrypt -q --password-file pw - back", 0, "", "back", plain},
        {"$M decrypt -q --password-file pw enc - | cat >back2", 0, "", "back2", plain},
        // The run log on standard error, with the names the engine opened.
        {"$M encrypt --password-file pw plain - 2>log >enc2; grep -c /dev/stdout log >&2", 0, "1\n",
         "enc2", Encrypted(plain)},
        {"$M encrypt -q --password-file pw plain - | head -c 10 >/dev/null; "
         "exit ${PIPESTATUS[0]}",
         1,
         "An error occurred in the program. \nError writing ciphertext.\n\nError number 6d.\n"
         "The source plaintext file, plain, is open. \n",
         nullptr,
         {}},
    };
    WriteAll(m_dir / "enc", Encrypted(plain));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pipeline);
        std::string err;
        EXPECT_EQ(Script(row.pipeline, err), row.status);
        if (row.status == 0) {
            EXPECT_EQ(err, row.err);
        } else {
            EXPECT_EQ(err.rfind(row.err, 0), 0u) << err;
            EXPECT_NE(err.find("morva-cli: cannot write the destination standard output: Broken "
                               "pipe (its reader has gone); standard output is incomplete\n"),
                      std::string::npos)
                << err;
        }
        if (row.file != nullptr) {
            EXPECT_EQ(ReadAll(m_dir / row.file), row.content);
        }
    }
}

// With -q a run that succeeds prints nothing at all, in either mode and in a
// batch; one that fails still says everything.
TEST_F(ShellTest, QuietRunsThatSucceedPrintNothing)
{
    WriteAll(m_dir / "plain", Pattern(1200, 9));
    WriteAll(m_dir / "full", std::string("overwritten"));
    const char* const quiet[] = {
        "encrypt -q --password-file pw plain enc",
        "decrypt -q --password-file pw enc back",
        "encrypt -q --password-file pw plain full",  // no warning of the overwrite either
        "encrypt -q plain kb",                       // the first key-blob run makes the pair
        "decrypt -q kb kb-back",
        "encrypt -q --password-file pw --output-dir many plain enc",
    };
    for (const char* args : quiet) {
        SCOPED_TRACE(args);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.stderrAll, "");
    }
    EXPECT_EQ(ReadAll(m_dir / "back"), Pattern(1200, 9));
    EXPECT_EQ(ReadAll(m_dir / "kb-back"), Pattern(1200, 9));

    const Result failed = Run("encrypt -q --password-file pw missing never");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "The source plaintext file, missing, is NOT open. \n");
    EXPECT_EQ(failed.own,
              "morva-cli: cannot open the source 'missing': No such file or directory\n");
}

// Without -q, the first key-blob run says where it made the pair and that
// the files it wraps need it; later runs say nothing of it.
TEST_F(ShellTest, TheFirstKeyBlobRunSaysWhereThePairIs)
{
    WriteAll(m_dir / "plain", Pattern(100, 10));
    const std::string made = "morva-cli: your key pair was made in '" + m_home.KeyFile().string() +
                             "'; every file encrypted without a password needs it: back it up: "
                             "see Moving a key pair in man morva-cli\n";
    EXPECT_EQ(Run("encrypt plain one").own, made);
    EXPECT_EQ(Run("encrypt plain two").own, "");
}

// A UTF-8 byte order mark at the start of a password file, as many editors
// save UTF-8, is no part of the password; anywhere else it is.
TEST_F(ShellTest, AByteOrderMarkBeforeThePassword)
{
    const Bytes plain = Pattern(1500, 11);
    WriteAll(m_dir / "plain", plain);
    struct Row {
        std::string file;
        const char* how;  // "file" or "stdin"
        std::string password;
    };
    const Row rows[] = {
        {"\xEF\xBB\xBFpw\n", "file", "pw"},
        {"\xEF\xBB\xBFpw\r\n", "file", "pw"},
        {"\xEF\xBB\xBF"
         "zażółć",
         "stdin", "zażółć"},
        {"p\xEF\xBB\xBFw\n", "file", "p\xEF\xBB\xBFw"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFpw\n", "file", "\xEF\xBB\xBFpw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.file));
        WriteAll(m_dir / "bom", row.file);
        const bool stdinRow = std::string(row.how) == "stdin";
        const Result r = Run(std::string("encrypt -q --password-file ") + (stdinRow ? "-" : "bom") +
                                 " plain enc",
                             stdinRow ? row.file : "");
        EXPECT_EQ(r.status, 0) << r.stderrAll;
        EXPECT_EQ(ReadAll(m_dir / "enc"), PasswordModeFile(row.password, plain));
    }
    WriteAll(m_dir / "bom", std::string("\xEF\xBB\xBF\n"));
    const Result empty = Run("encrypt --password-file bom plain never");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.own, "morva-cli: the first line of the password file 'bom' is empty; leave "
                         "out --password-file for key-blob mode. Try 'morva-cli --help'.\n");
}

}  // namespace
