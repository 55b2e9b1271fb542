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
    EXPECT_EQ(
        help.out.rfind("Usage: morva-cli encrypt [--password-file FILE] SOURCE DESTINATION\n", 0),
        0u);
    EXPECT_EQ(help.err, "");
    const Result version = Run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "morva-cli 1.0.0.1\n");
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
        "encrypt \"$(printf '\\377')\" " + P("out"),
        "encrypt '' " + P("out"),
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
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

TEST_F(CliTest, EmptyPasswordLineSelectsKeyBlobMode)
{
    m_home.Install(SharedKeyPair(1024));
    const Bytes plain = Pattern(1000, 4);
    WriteAll(m_dir / "plain", plain);
    const Result r = Run("encrypt --password-file - " + P("plain") + " " + P("kb"), "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadAll(m_dir / "kb").size(), 4 + 140 + plain.size());
    const Result d = Run("decrypt " + P("kb") + " " + P("back"));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(ReadAll(m_dir / "back"), plain);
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
