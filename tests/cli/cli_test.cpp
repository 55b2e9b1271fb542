// morva-cli as scripts see it: exit codes, what goes to each stream, password
// files, and two first runs racing on an empty key store.
#include "tests/support/cli.h"
#include "tests/support/engine_texts.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace morva::test;

namespace {

class CliTest : public CliSuite {
protected:
    // Runs morva-cli with the given (already quoted) arguments and standard input.
    Result Run(const std::string& args, const std::string& input = "") const
    {
        RunOptions o;
        o.input = input;
        return m_cli.Run(args, o);
    }
    std::string P(const std::string& name) const { return Quote(S(name)); }
};

TEST_F(CliTest, HelpAndVersion)
{
    const Result help = Run("--help");
    EXPECT_EQ(help.status, 0);
    // Every option of a run in its usage lines, as the man page has them.
    EXPECT_EQ(help.out.rfind(
                  "Usage: morva-cli encrypt [--password-file FILE] [--no-progress] [-q]\n"
                  "                         SOURCE DESTINATION\n"
                  "       morva-cli encrypt [--password-file FILE] [--no-progress] [-q] [-r] [-f]\n"
                  "                         [-v] --output-dir DIR SOURCE...\n"
                  "       morva-cli decrypt [--password-file FILE] [--no-progress] [-q]\n"
                  "                         SOURCE DESTINATION\n"
                  "       morva-cli decrypt [--password-file FILE] [--no-progress] [-q] [-r] [-f]\n"
                  "                         [-v] --output-dir DIR SOURCE...\n"
                  "       morva-cli -h | --help | -V | --version\n",
                  0),
              0u)
        << help.out;
    EXPECT_EQ(help.stderrAll, "");
    for (const char* form : {"--version", "-V"}) {
        const Result version = Run(form);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "morva-cli 1.0.0.1\n");
    }
}

TEST_F(CliTest, UsageErrorsSayWhatIsWrongInOneLine)
{
    WriteAll(m_dir / "plain", std::string("data"));
    WriteAll(m_dir / "badpw", std::string("\xff\xfe"
                                          "abc\n"));
    const std::string cases[] = {
        "",
        "scramble " + P("plain") + " " + P("out"),
        "encrypt " + P("plain"),
        "decrypt " + P("plain") + " " + P("out") + " " + P("third"),
        "encrypt --password-file",
        "encrypt --verbose " + P("plain") + " " + P("out"),
        "encrypt --password-file " + P("badpw") + " " + P("plain") + " " + P("out"),
        "encrypt --password-file " + P("no-such-file") + " " + P("plain") + " " + P("out"),
        "encrypt '' " + P("out"),
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.stderrAll.empty());
        EXPECT_EQ(r.stderrAll.find('\n'), r.stderrAll.size() - 1)
            << "more than one line: " << r.stderrAll;
        EXPECT_NE(r.stderrAll.find("--help"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
}

// A name that is not UTF-8 (an old file copied from Windows, named in Latin-1
// or Windows-1250) is a file like any other; the run log and morva-cli's own
// lines show each of its stray bytes as \xe9.
TEST_F(CliTest, NamesThatAreNotUtf8)
{
    const Bytes plain = Pattern(2000, 9);
    const std::string latin1 = "\xe9t\xe9", cp1250 = "\xb3\xf3"
                                                     "d\x9f";
    WriteAll(m_dir / latin1, plain);
    const Result e = Run("encrypt --password-file - " + P(latin1) + " " + P(cp1250), "pw\n");
    EXPECT_EQ(e.status, 0) << e.stderrAll;
    EXPECT_EQ(e.out, EncryptLog(Mode::Password, S("\\xe9t\\xe9"), S("\\xb3\\xf3d\\x9f")));
    EXPECT_EQ(e.stderrAll, "");
    EXPECT_EQ(ReadAll(m_dir / cp1250), PasswordModeFile("pw", plain));

    const Result d = Run("decrypt --password-file - " + P(cp1250) + " " + P("back"), "pw\n");
    EXPECT_EQ(d.status, 0) << d.stderrAll;
    EXPECT_EQ(d.out, DecryptLog(S("\\xb3\\xf3d\\x9f"), S("back")));
    EXPECT_EQ(ReadAll(m_dir / "back"), plain);

    // A warning before the run, and the line after a failed one.
    const Result w = Run("encrypt --password-file - " + P(latin1) + " " + P(cp1250), "pw\n");
    EXPECT_EQ(w.own, "morva-cli: warning: the destination '" + S("\\xb3\\xf3d\\x9f") +
                         "' is not empty; the run overwrites its content\n");
    const Result f = Run("encrypt --password-file - " + P("caf\xe9") + " " + P("out"), "pw\n");
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, SourceNotOpenLog(S("caf\\xe9")));
    EXPECT_EQ(f.own, "morva-cli: warning: the source '" + S("caf\\xe9") +
                         "' cannot be read: No such file or directory\nmorva-cli: cannot open the "
                         "source '" +
                         S("caf\\xe9") + "': No such file or directory\n");
}

// A destination that is the file morva-cli's standard output or standard
// error goes to would get the run log or the reports written over the
// ciphertext: it is refused before anything is written, by a line that says
// why.
// A destination that is the file standard error goes to would get the
// reports over the output: refused. One that is standard output's file is
// written as standard output ('-'), the run log then going to standard error.
TEST_F(CliTest, ADestinationThatIsStandardErrorIsRefusedAndStandardOutputIsAStream)
{
    WriteAll(m_dir / "plain", std::string("plain text\n"));
    const Result refused = Run("encrypt --password-file - " + P("plain") + " /dev/fd/2", "pw\n");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.stderrAll,
              "morva-cli: DESTINATION '/dev/fd/2' is the file that standard error goes to, where "
              "the reports would overwrite the output; name another DESTINATION. Try "
              "'morva-cli --help'.\n");

    const Result written =
        Run("encrypt -q --password-file - " + P("plain") + " /dev/stdout", "pw\n");
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.stderrAll, "");
    EXPECT_EQ(
        Bytes(written.out.begin(), written.out.end()),
        PasswordModeFile("pw", Bytes{'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', '\n'}));
}

TEST_F(CliTest, PasswordModeFromFileOrStandardInput)
{
    const Bytes plain = Pattern(4321, 3);
    WriteAll(m_dir / "plain", plain);
    const Bytes expected = PasswordModeFile("zażółć", plain);
    // First line only, without its LF or CR LF.
    WriteAll(m_dir / "pw", std::string("zażółć\r\nsecond line\n"));

    const Result r = Run("encrypt --password-file " + P("pw") + " " + P("plain") + " " + P("c1"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, EncryptLog(Mode::Password, S("plain"), S("c1")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadAll(m_dir / "c1"), expected);
    EXPECT_EQ(r.out.find("zażółć"), std::string::npos);

    const Result s = Run("encrypt --password-file - " + P("plain") + " " + P("c2"), "zażółć\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(ReadAll(m_dir / "c2"), expected);

    const Result d = Run("decrypt --password-file - " + P("c2") + " " + P("back"), "zażółć");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, DecryptLog(S("c2"), S("back")));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(ReadAll(m_dir / "back"), plain);
}

TEST_F(CliTest, FailedRunExitsOneWithTheReportOnStandardError)
{
    const Result r = Run("encrypt --password-file - " + P("missing") + " " + P("out"), "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, SourceNotOpenLog(S("missing")));
    EXPECT_EQ(r.err, Report(SourceOpenFailure(Routine::Encipher), ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));

    // Decryption's reports stay visible too.
    WriteAll(m_dir / "notablob", std::string("\x05\x00\x00\x00short", 9));
    m_home.Install(SharedKeyPair(1024));
    const Result d = Run("decrypt " + P("notablob") + " " + P("out2"));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(
        d.err.rfind(
            "An error occurred in the program. \nError during CryptImportKey!/n\nError number ", 0),
        0u)
        << d.err;
}

// Only leaving out --password-file selects key-blob mode; an empty password
// from a file is refused (see PasswordFileEdges).
TEST_F(CliTest, WithoutAPasswordFileTheRunIsInKeyBlobMode)
{
    m_home.Install(SharedKeyPair(1024));
    const Bytes plain = Pattern(1000, 4);
    WriteAll(m_dir / "plain", plain);
    const Result r = Run("encrypt " + P("plain") + " " + P("kb"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, EncryptLog(Mode::KeyBlob, S("plain"), S("kb")));
    EXPECT_EQ(ReadAll(m_dir / "kb").size(), 4 + 140 + plain.size());
    const Result d = Run("decrypt " + P("kb") + " " + P("back"));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(ReadAll(m_dir / "back"), plain);
}

// The first line of the password file: bounded, without NUL, not empty, from
// a file, standard input or a pipe, with its LF or CR LF taken off.
TEST_F(CliTest, PasswordFileEdges)
{
    const Bytes plain = Pattern(2500, 6);
    WriteAll(m_dir / "plain", plain);
    const std::string longest(64 * 1024, 'x');
    WriteAll(m_dir / "longest", longest + "\r\nnext line");
    WriteAll(m_dir / "too-long", longest + "y\n");
    WriteAll(m_dir / "nul", std::string("ab\0cd\n", 6));
    WriteAll(m_dir / "empty-line", std::string("\nsecond line\n"));
    WriteAll(m_dir / "crlf-only", std::string("\r\n"));
    const std::string keyBlob = "; leave out --password-file for key-blob mode";
    struct Row {
        std::string file;   // the argument of --password-file
        std::string input;  // standard input
        std::string problem;
    };
    const Row refused[] = {
        {"/dev/zero", "", "the first line of the password file '/dev/zero' holds a NUL byte"},
        {S("nul"), "", "the first line of the password file '" + S("nul") + "' holds a NUL byte"},
        {"-", std::string("\0pw\n", 4), "the first line of standard input holds a NUL byte"},
        {S("too-long"), "",
         "the first line of the password file '" + S("too-long") + "' is longer than 65536 bytes"},
        {S("empty-line"), "",
         "the first line of the password file '" + S("empty-line") + "' is empty" + keyBlob},
        {S("crlf-only"), "",
         "the first line of the password file '" + S("crlf-only") + "' is empty" + keyBlob},
        {"-", "", "standard input is empty" + keyBlob},
        {"-", "\n", "the first line of standard input is empty" + keyBlob},
        {m_dir.Path().string(), "",
         "cannot read the password file '" + m_dir.Path().string() + "': Is a directory"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.problem);
        RunOptions o;
        o.input = row.input;
        const Result r = m_cli.Run(
            "encrypt --password-file " + Quote(row.file) + " " + P("plain") + " " + P("out"), o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.stderrAll, "morva-cli: " + row.problem + ". Try 'morva-cli --help'.\n");
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
    }

    // The longest password there may be, its CR LF taken off.
    const Result r =
        Run("encrypt --password-file " + P("longest") + " " + P("plain") + " " + P("long.enc"));
    EXPECT_EQ(r.status, 0) << r.stderrAll;
    EXPECT_EQ(ReadAll(m_dir / "long.enc"), PasswordModeFile(longest, plain));

    // A pipe (process substitution, which needs bash) works as a file does.
    ASSERT_EQ(Shell("bash -c " +
                    Quote(m_cli.Line("pipe", "encrypt --password-file <(printf 'zażółć\\r\\n') " +
                                                 P("plain") + " " + P("pipe.enc")))),
              0);
    const Result p = m_cli.Read("pipe");
    EXPECT_EQ(p.status, 0) << p.stderrAll;
    EXPECT_EQ(ReadAll(m_dir / "pipe.enc"), PasswordModeFile("zażółć", plain));
}

// The dialog's two warnings, on standard error before the run: they stop
// nothing, and --quiet leaves them out.
TEST_F(CliTest, WarningsBeforeARun)
{
    const Bytes plain = Pattern(1500, 7);
    WriteAll(m_dir / "plain", plain);
    WriteAll(m_dir / "empty", std::string());
    WriteAll(m_dir / "old", std::string("old content that the run overwrites"));
    const std::string overwrites = " is not empty; the run overwrites its content\n";
    struct Row {
        std::string args;
        std::string own;  // morva-cli's lines, in order
        int status;
    };
    const Row rows[] = {
        {P("plain") + " " + P("new"), "", 0},
        {P("empty") + " " + P("new-empty"),
         "morva-cli: warning: the source '" + S("empty") + "' is empty\n", 0},
        {P("empty") + " " + P("old"),
         "morva-cli: warning: the source '" + S("empty") +
             "' is empty\nmorva-cli: warning: the destination '" + S("old") + "'" + overwrites,
         0},
        {"--quiet " + P("empty") + " " + P("old"), "", 0},
        // The run refuses the same file before it writes: no word of overwriting.
        {P("plain") + " " + P("plain"),
         "morva-cli: cannot open the destination '" + S("plain") +
             "' for writing: it is the source file itself; name another DESTINATION\n",
         1},
        {P("missing") + " " + P("old"),
         "morva-cli: warning: the source '" + S("missing") +
             "' cannot be read: No such file or directory\n"
             "morva-cli: warning: the destination '" +
             S("old") + "'" + overwrites + "morva-cli: cannot open the source '" + S("missing") +
             "': No such file or directory\n",
         1},
        // Last, so that what it leaves is checked below.
        {P("plain") + " " + P("old"),
         "morva-cli: warning: the destination '" + S("old") + "'" + overwrites, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        WriteAll(m_dir / "old", std::string("old content that the run overwrites"));
        const Result r = Run("encrypt --password-file - " + row.args, "pw\n");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.own, row.own);
        // Warnings first, then the engine's reports, then the explanation.
        const std::size_t report = r.stderrAll.find("An error occurred");
        const std::size_t warning = r.stderrAll.rfind("morva-cli: warning:");
        if (report != std::string::npos && warning != std::string::npos) {
            EXPECT_LT(warning, report);
        }
    }
    EXPECT_EQ(ReadAll(m_dir / "plain"), plain);
    EXPECT_EQ(ReadAll(m_dir / "old"), PasswordModeFile("pw", plain));
}

TEST_F(CliTest, TwoFirstRunsRacingOnAnEmptyStoreEndWithOnePair)
{
    const Bytes plain = Pattern(20000, 5);
    WriteAll(m_dir / "plain", plain);
    const std::string cmd = m_cli.Line("a", "encrypt " + P("plain") + " " + P("a")) + " & " +
                            m_cli.Line("b", "encrypt " + P("plain") + " " + P("b")) + " & wait";
    ASSERT_EQ(Shell(cmd), 0);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_home.StoreDir())) {
        EXPECT_EQ(e.path().filename(), "exchange-key.pem");
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "temporary files left in the key store";
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(ReadAll(m_dir / name).size(), 4 + 396 + plain.size());
        EXPECT_EQ(
            Run(std::string("decrypt ") + P(name) + " " + P(std::string(name) + ".back")).status,
            0);
        EXPECT_EQ(ReadAll(m_dir / (std::string(name) + ".back")), plain);
    }
}

}  // namespace
