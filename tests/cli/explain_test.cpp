// The line morva-cli adds after a failed run, one row per kind of failure a
// user meets: the engine's report stays first and unchanged, then one line
// says in words what failed and, where morva-cli can tell, what to do.
#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace morva::test;
using namespace morva::hostile;

namespace {

class ExplainTest : public CliSuite {
protected:
    std::string P(const std::string& name) const { return Quote(S(name)); }
    std::string Store() const { return m_home.StoreDir().string(); }

    // Runs args; the run must fail with code in its first report and end with
    // the line "morva-cli: " + line.
    void Expect(const std::string& args, DWORD code, const std::string& line,
                const std::string& prefix = "", const std::string& input = "pw\n") const
    {
        SCOPED_TRACE(args);
        RunOptions o;
        o.input = input;
        o.prefix = prefix;
        const Result r = m_cli.Run(args, o);
        EXPECT_EQ(r.status, 1);
        const std::string head = "An error occurred in the program. \n";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        const std::string codeLine = "\nError number " + Hex(code) + ".\n";
        EXPECT_NE(r.err.find(codeLine), std::string::npos) << r.err;
        // The explanation is the last line of all, after every report.
        const std::string last = "morva-cli: " + line + "\n";
        ASSERT_GE(r.stderrAll.size(), last.size()) << r.stderrAll;
        EXPECT_EQ(r.stderrAll.substr(r.stderrAll.size() - last.size()), last) << r.stderrAll;
        EXPECT_EQ(r.own.find(last), r.own.size() - last.size()) << "more than one explanation";
    }
};

TEST_F(ExplainTest, FilesThatCannotBeOpened)
{
    WriteAll(m_dir / "plain", Pattern(100, 1));
    ASSERT_EQ(::mkdir((m_dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("loop", (m_dir / "loop").c_str()), 0);
    ASSERT_EQ(::link((m_dir / "plain").c_str(), (m_dir / "hard").c_str()), 0);
    const std::string longName(300, 'n');
    const std::string pw = "encrypt --password-file - ";
    const std::string de = "decrypt --password-file - ";
    const std::string regular = "not a regular file; morva-cli reads and writes regular files only";

    struct Row {
        std::string args;
        DWORD code;
        std::string line;
    };
    const Row rows[] = {
        {pw + P("missing") + " " + P("out"), ERROR_FILE_NOT_FOUND,
         "cannot open the source '" + S("missing") + "': No such file or directory"},
        {de + P("none/plain") + " " + P("out"), ERROR_PATH_NOT_FOUND,
         "cannot open the source '" + S("none/plain") +
             "': No such file or directory (a folder on its path is missing)"},
        {pw + P("folder") + " " + P("out"), ERROR_ACCESS_DENIED,
         "cannot open the source '" + S("folder") + "': Is a directory"},
        {pw + P("fifo") + " " + P("out"), ERROR_ACCESS_DENIED,
         "cannot open the source '" + S("fifo") + "': " + regular},
        {pw + P("loop") + " " + P("out"), ERROR_INVALID_NAME,
         "cannot open the source '" + S("loop") +
             "': Invalid name (a loop of symbolic links, or a name the system refuses)"},
        {pw + P(longName) + " " + P("out"), ERROR_FILENAME_EXCED_RANGE,
         "cannot open the source '" + S(longName) + "': File name too long"},
        {pw + P("plain") + " " + P("none/out"), ERROR_PATH_NOT_FOUND,
         "cannot open the destination '" + S("none/out") +
             "' for writing: No such file or directory (a folder on its path is missing)"},
        {pw + P("plain") + " " + P("folder"), ERROR_ACCESS_DENIED,
         "cannot open the destination '" + S("folder") + "' for writing: Is a directory"},
        {de + P("plain") + " /dev/null", ERROR_ACCESS_DENIED,
         "cannot open the destination '/dev/null' for writing: " + regular},
        {pw + P("plain") + " " + P("hard"), ERROR_SHARING_VIOLATION,
         "cannot open the destination '" + S("hard") +
             "' for writing: it is the source file itself; name another DESTINATION"},
    };
    for (const Row& row : rows) {
        Expect(row.args, row.code, row.line);
    }
}

TEST_F(ExplainTest, AFileTheUserMayNotRead)
{
    const auto prefix = UnprivilegedPrefix();
    if (!prefix) {
        GTEST_SKIP() << "running as root, and setpriv cannot run morva-cli as user nobody here";
    }
    WriteAll(m_dir / "secret", Pattern(100, 2));
    ASSERT_EQ(::chmod((m_dir / "secret").c_str(), 0), 0);
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);
    Expect("encrypt --password-file - " + P("secret") + " " + P("out"), ERROR_ACCESS_DENIED,
           "cannot open the source '" + S("secret") + "': Permission denied", *prefix);

    // A key pair the user may not read, in the user's own store.
    const path u = m_dir / "u";
    const path store = u / "data" / "morva";
    std::filesystem::create_directories(store);
    std::filesystem::copy_file(SharedKeyPair(1024), store / "exchange-key.pem");
    const Bytes blob = OpensslWrap(SharedKeyPair(1024), Pattern(16, 3));
    WriteAll(u / "kb", Concat(Le32Bytes(static_cast<std::uint32_t>(blob.size())), blob));
    for (const path& p : {u, u / "data", store, store / "exchange-key.pem", u / "kb"}) {
        ASSERT_EQ(::chown(p.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
        ASSERT_EQ(::chmod(p.c_str(), std::filesystem::is_directory(p) ? 0700 : 0600), 0);
    }
    ASSERT_EQ(::chmod((store / "exchange-key.pem").c_str(), 0), 0);
    Expect("decrypt " + Quote((u / "kb").string()) + " " + Quote((u / "out").string()),
           ERROR_ACCESS_DENIED,
           "cannot decrypt '" + (u / "kb").string() + "' without a password: your key pair '" +
               (store / "exchange-key.pem").string() + "' cannot be read: Permission denied",
           "env HOME=" + Quote(u.string()) + " XDG_DATA_HOME=" + Quote((u / "data").string()) +
               " " + *prefix);
}

TEST_F(ExplainTest, FullAndReadOnlyFileSystems)
{
    const auto shell = PrivateMountShell();
    if (!shell) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    WriteAll(m_dir / "big", Pattern(300000, 3));
    const path full = m_dir / "full";
    const path ro = m_dir / "ro";
    ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
    RunOptions o;
    o.input = "pw\n";
    const std::string script =
        "mount -t tmpfs -o size=64k morva-full " + Quote(full.string()) + " || exit 97\n" +
        "mount -t tmpfs -o size=64k morva-ro " + Quote(ro.string()) + " || exit 97\n" +
        "mount -o remount,bind,ro " + Quote(ro.string()) + " || exit 98\n" +
        m_cli.Line("full", "encrypt --password-file - " + P("big") + " " + P("full/out"), o) +
        "\n" + m_cli.Line("ro", "encrypt --password-file - " + P("big") + " " + P("ro/out"), o) +
        "\n";
    ASSERT_EQ(Shell(*shell + " " + Quote(script)), 0);

    const Result f = m_cli.Read("full");
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("\nError number " + Hex(ERROR_DISK_FULL) + ".\n"), std::string::npos)
        << f.err;
    EXPECT_EQ(f.own, "morva-cli: cannot write the destination '" + S("full/out") +
                         "': No space left on device (or the disk quota is used up); '" +
                         S("full/out") + "' is incomplete\n");
    const Result r = m_cli.Read("ro");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Report("Error opening destination file!\n", ERROR_WRITE_PROTECT));
    EXPECT_EQ(r.own, "morva-cli: cannot open the destination '" + S("ro/out") +
                         "' for writing: Read-only file system\n");
}

TEST_F(ExplainTest, KeyBlobFilesAndTheKeyPair)
{
    const Bytes plain = Pattern(3000, 4);
    WriteAll(m_dir / "plain", plain);
    WriteAll(m_dir / "password-mode", PasswordModeFile("pw", plain));
    // A length no blob has, then a blob too short for any pair.
    WriteAll(m_dir / "short-blob", std::string("\x05\x00\x00\x00short", 9));
    // A key-blob file of another pair, by openssl.
    const Bytes session = Pattern(16, 5);
    const Bytes blob = OpensslWrap(SharedKeyPair(2048), session);
    WriteAll(m_dir / "other-pair",
             Concat(Concat(Le32Bytes(static_cast<std::uint32_t>(blob.size())), blob),
                    OpensslRc4(HexBytes(session), plain)));
    const std::string header = "it does not start with a key-blob header made by this key pair; "
                               "was it encrypted with a password? (--password-file)";

    // No pair at all: none to decrypt with.
    Expect("decrypt " + P("other-pair") + " " + P("out"), NTE_NO_KEY,
           "cannot decrypt '" + S("other-pair") +
               "' without a password: there is no key pair in '" + Store() +
               "'; a file encrypted without a password opens only with the pair that made it; "
               "see 'Moving a key pair' in man morva-cli");

    m_home.Install(SharedKeyPair(1024));
    struct Row {
        std::string file;
        DWORD code;
    };
    const Row rows[] = {
        {"password-mode", E_OUTOFMEMORY},
        {"short-blob", NTE_BAD_DATA},
        {"other-pair", NTE_BAD_DATA},
    };
    for (const Row& row : rows) {
        Expect("decrypt " + P(row.file) + " " + P("out"), row.code,
               "cannot decrypt '" + S(row.file) + "' without a password: " + header);
    }

    // A pair or store others may read or change: the store's own words say
    // which and the command that fixes it, for either routine.
    const std::string pair = m_home.KeyFile().string();
    ASSERT_EQ(chmod(pair.c_str(), 0644), 0);
    Expect("encrypt " + P("plain") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot use your key pair '" + pair + "': Morva cannot use it or does not trust it; '" +
               pair + "' is readable by others; run chmod 600 '" + pair + "'");
    ASSERT_EQ(chmod(pair.c_str(), 0600), 0);
    ASSERT_EQ(chmod(Store().c_str(), 0755), 0);
    Expect("decrypt " + P("other-pair") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot decrypt '" + S("other-pair") + "' without a password: your key pair '" + pair +
               "' cannot be used or is not trusted; '" + Store() +
               "' is open to other users; run chmod 700 '" + Store() + "'");
    ASSERT_EQ(chmod(Store().c_str(), 0700), 0);

    // A key file that is no key, for either routine.
    WriteAll(m_home.KeyFile(), std::string("-----BEGIN PRIVATE KEY-----\nnot a key\n"));
    const std::string keyRule =
        "; it must be your own RSA private key of 1024 bits or more in PEM, without a passphrase, "
        "that nobody else may read or write, in a folder of yours of mode 0700";
    Expect("encrypt " + P("plain") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot use your key pair '" + m_home.KeyFile().string() +
               "': Morva cannot use it or does not trust it" + keyRule);
    Expect("decrypt " + P("other-pair") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot decrypt '" + S("other-pair") + "' without a password: your key pair '" +
               m_home.KeyFile().string() + "' cannot be used or is not trusted" + keyRule);

    // No key store at all without an absolute HOME or XDG_DATA_HOME.
    Expect("encrypt " + P("plain") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot use your key pair (no key store): Morva cannot use it or does not trust it; "
           "there is no key store, as neither XDG_DATA_HOME nor HOME is an absolute path; set "
           "HOME to your home folder",
           "env -u HOME -u XDG_DATA_HOME");

    // A key store that is no folder, which only a key-blob run needs.
    ASSERT_EQ(Shell("rm -rf " + Quote(Store()) + " && : >" + Quote(Store())), 0);
    Expect("encrypt " + P("plain") + " " + P("out"), NTE_BAD_KEYSET,
           "cannot use your key pair '" + m_home.KeyFile().string() +
               "': Morva cannot use it or does not trust it; '" + Store() +
               "' is not a folder; move it aside");
}

// The key pair, as source or destination, and a private key that a run would
// write over are refused at their open: the line says so rather than
// "Permission denied", and no warning of an overwrite comes first.
TEST_F(ExplainTest, KeysThatNoRunTakes)
{
    m_home.Install(SharedKeyPair(1024));
    WriteAll(m_dir / "plain", Pattern(100, 5));
    std::filesystem::copy_file(SharedKeyPair(1024), m_dir / "copy.pem");
    const std::string pair = m_home.KeyFile().string();
    const std::string isThePair =
        "it is the key pair of the key store '" + Store() + "', which no run reads or writes";
    const std::string pw = "encrypt --password-file - ";
    Expect(pw + P("plain") + " " + Quote(pair), ERROR_ACCESS_DENIED,
           "cannot open the destination '" + pair + "' for writing: " + isThePair +
               "; name another DESTINATION");
    Expect("decrypt --password-file - " + Quote(pair) + " " + P("out"), ERROR_ACCESS_DENIED,
           "cannot open the source '" + pair + "': " + isThePair);
    const std::string holdsAKey = "cannot open the destination '" + S("copy.pem") +
                                  "' for writing: it holds a private key in PEM, which no run "
                                  "writes over; name another DESTINATION";
    Expect(pw + P("plain") + " " + P("copy.pem"), ERROR_ACCESS_DENIED, holdsAKey);
    RunOptions o;
    o.input = "pw\n";
    EXPECT_EQ(m_cli.Run(pw + P("plain") + " " + P("copy.pem"), o).own,
              "morva-cli: " + holdsAKey + "\n");
}

}  // namespace
