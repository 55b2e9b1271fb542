// Bad input through morva-cli: names that name no file, things that are no
// regular file, files the user may not touch, read-only and full file systems,
// one file under two names, damaged key-blob files, wrong modes and pairs, and
// broken key stores. Every row checks the report (text and code), the run log,
// the exit status, and what became of both files.
#include "cipher/cipher.h"
#include "platform/testing/testing.h"
#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace morva::test;
using namespace morva::hostile;

namespace {

const std::string kPassword = "password";

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + from, b.begin() + to);
}

bool IsPrefix(const Bytes& part, const Bytes& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The report of a failed import.
std::string ImportFailure(DWORD code) { return Report("Error during CryptImportKey!/n", code); }

const Routine kRoutines[] = {Routine::Encipher, Routine::Decipher};

class BadInputTest : public CliSuite {
protected:
    void SetUp() override
    {
        m_plain = Pattern(3000, 7);
        WriteAll(m_dir / "plain", m_plain);
    }

    // A password-mode run (the password from standard input).
    Result Password(Routine c, const std::string& src, const std::string& dst,
                    RunOptions o = {}) const
    {
        o.input = kPassword + "\n";
        return m_cli.Run(
            std::string(Name(c)) + " --password-file - " + Quote(src) + " " + Quote(dst), o);
    }
    // A key-blob-mode run.
    Result KeyBlob(Routine c, const std::string& src, const std::string& dst,
                   RunOptions o = {}) const
    {
        return m_cli.Run(std::string(Name(c)) + " " + Quote(src) + " " + Quote(dst), o);
    }

    // The password-mode cipher stream of data, by the openssl command line.
    static Bytes Rc4(const Bytes& data) { return PasswordModeFile(kPassword, data); }

    Bytes m_plain;
};

TEST_F(BadInputTest, NamesRefusedBeforeAnyRun)
{
    // An empty name (the dialog refuses an empty path box before any run, too)
    // is the user's typing error, not a run that fails. (A name that is no
    // UTF-8 is a name like any other: see the CLI suite.)
    struct Row {
        std::string args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"encrypt '' " + Quote(S("out")), "SOURCE is empty"},
        {"encrypt " + Quote(S("plain")) + " ''", "DESTINATION is empty"},
        {"decrypt --password-file - '' ''", "SOURCE is empty"},
    };
    const auto before = ListTree(m_dir.Path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const Result r = m_cli.Run(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.stderrAll, "morva-cli: " + row.message + ". Try 'morva-cli --help'.\n");
    }
    EXPECT_EQ(ListTree(m_dir.Path()), before);
    EXPECT_EQ(ReadAll(m_dir / "plain"), m_plain);
}

TEST_F(BadInputTest, NamesThatNameNoFileAreReportedAndCreateNothing)
{
    ASSERT_EQ(::mkdir(S("folder").c_str(), 0700), 0);
    std::string deep;
    while (deep.size() <= 4200) {
        deep += "d/";
    }
    deep += "x";
    struct Row {
        const char* what;
        std::string name;  // relative to the test's folder
        DWORD code;
        bool destinationToo;  // a missing destination is created, not refused
    };
    const std::vector<Row> rows = {
        {"a path of blanks", "   ", ERROR_INVALID_NAME, true},
        {"blanks inside a folder", "folder/  ", ERROR_INVALID_NAME, true},
        {"a missing file", "missing", ERROR_FILE_NOT_FOUND, false},
        {"a missing folder on the path", "no-folder/x", ERROR_PATH_NOT_FOUND, true},
        {"a file used as a folder", "plain/x", ERROR_PATH_NOT_FOUND, true},
        {"a name longer than the system allows", std::string(256, 'n'), ERROR_FILENAME_EXCED_RANGE,
         true},
        {"a path longer than the system allows", deep, ERROR_FILENAME_EXCED_RANGE, true},
    };
    RunOptions here;
    here.cwd = m_dir.Path().string();
    const auto before = ListTree(m_dir.Path());
    for (const Row& row : rows) {
        for (Routine c : kRoutines) {
            SCOPED_TRACE(std::string(row.what) + ", " + Name(c));
            ExpectSourceRefused(Password(c, row.name, "out", here), c, row.name, row.code);
            if (row.destinationToo) {
                ExpectDestinationRefused(Password(c, "plain", row.name, here), c, "plain",
                                         row.code);
            }
            EXPECT_EQ(ListTree(m_dir.Path()), before);
        }
    }
    EXPECT_EQ(ReadAll(m_dir / "plain"), m_plain);
}

TEST_F(BadInputTest, FoldersFifosAndDevicesAreRefusedAtOnce)
{
    ASSERT_EQ(::mkdir(S("folder").c_str(), 0700), 0);
    WriteAll(m_dir / "folder" / "inner", std::string("inner"));
    ASSERT_EQ(::mkfifo(S("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo", S("link-to-fifo").c_str()), 0);
    // Nothing may read forever from /dev/zero or a FIFO without writer, nor
    // write into /dev/full or a FIFO without reader.
    const std::vector<std::string> names = {S("folder"), S("fifo"), S("link-to-fifo"), "/dev/zero",
                                            "/dev/full"};
    const auto before = ListTree(m_dir.Path());
    RunOptions quick;
    quick.seconds = 20;
    for (const std::string& name : names) {
        for (Routine c : kRoutines) {
            SCOPED_TRACE(name + ", " + Name(c));
            ExpectSourceRefused(Password(c, name, S("out"), quick), c, name, ERROR_ACCESS_DENIED);
            ExpectDestinationRefused(Password(c, S("plain"), name, quick), c, S("plain"),
                                     ERROR_ACCESS_DENIED);
            EXPECT_EQ(ListTree(m_dir.Path()), before);
        }
    }
    struct stat st;
    ASSERT_EQ(::lstat(S("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ReadAll(m_dir / "folder" / "inner"), Bytes({'i', 'n', 'n', 'e', 'r'}));
    EXPECT_EQ(ReadAll(m_dir / "plain"), m_plain);
}

TEST_F(BadInputTest, SymbolicLinksToFilesWorkAsTheFilesTheyName)
{
    WriteAll(m_dir / "target", Pattern(5000, 8));  // longer than the output
    ASSERT_EQ(::symlink("plain", S("link-src").c_str()), 0);
    ASSERT_EQ(::symlink("target", S("link-dst").c_str()), 0);
    const Result r = Password(Routine::Encipher, S("link-src"), S("link-dst"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, EncryptLog(Mode::Password, S("link-src"), S("link-dst")));
    EXPECT_EQ(ReadAll(m_dir / "target"), Rc4(m_plain));
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "link-dst"));
    EXPECT_EQ(ReadAll(m_dir / "plain"), m_plain);

    WriteAll(m_dir / "back", std::string());
    ASSERT_EQ(::symlink("back", S("link-back").c_str()), 0);
    const Result b = Password(Routine::Decipher, S("link-dst"), S("link-back"));
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, DecryptLog(S("link-dst"), S("link-back")));
    EXPECT_EQ(ReadAll(m_dir / "back"), m_plain);

    // A link to a missing file names that file: a destination creates it, as a
    // missing destination is created; a source is a missing file.
    ASSERT_EQ(::symlink("made", S("dangling").c_str()), 0);
    const Result d = Password(Routine::Encipher, S("plain"), S("dangling"));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, EncryptLog(Mode::Password, S("plain"), S("dangling")));
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "dangling"));
    EXPECT_EQ(ReadAll(m_dir / "made"), Rc4(m_plain));

    ASSERT_EQ(::symlink("no-folder/x", S("into-nothing").c_str()), 0);
    ASSERT_EQ(::symlink("loop", S("loop").c_str()), 0);
    const auto before = ListTree(m_dir.Path());
    for (Routine c : kRoutines) {
        SCOPED_TRACE(Name(c));
        ExpectSourceRefused(Password(c, S("into-nothing"), S("out")), c, S("into-nothing"),
                            ERROR_FILE_NOT_FOUND);
        ExpectDestinationRefused(Password(c, S("plain"), S("into-nothing")), c, S("plain"),
                                 ERROR_PATH_NOT_FOUND);
        ExpectSourceRefused(Password(c, S("loop"), S("out")), c, S("loop"), ERROR_INVALID_NAME);
        ExpectDestinationRefused(Password(c, S("plain"), S("loop")), c, S("plain"),
                                 ERROR_INVALID_NAME);
        EXPECT_EQ(ListTree(m_dir.Path()), before);
    }
}

TEST_F(BadInputTest, OneFileUnderTwoNamesIsASharingViolation)
{
    ASSERT_EQ(::link(S("plain").c_str(), S("hard").c_str()), 0);
    ASSERT_EQ(::symlink("plain", S("soft").c_str()), 0);
    RunOptions here;
    here.cwd = m_dir.Path().string();
    for (const std::string alias : {"hard", "soft", "./plain", "plain"}) {
        for (Routine c : kRoutines) {
            SCOPED_TRACE(alias + ", " + Name(c));
            ExpectDestinationRefused(Password(c, "plain", alias, here), c, "plain",
                                     ERROR_SHARING_VIOLATION);
            ExpectDestinationRefused(KeyBlob(c, alias, "plain", here), c, alias,
                                     ERROR_SHARING_VIOLATION);
            EXPECT_EQ(ReadAll(m_dir / "plain"), m_plain);
        }
    }
    EXPECT_EQ(std::filesystem::hard_link_count(m_dir / "plain"), 2u);
}

// The key pair's file is never a run's file, under any of its names: a
// swapped argument would overwrite the pair, and with it every file it wrapped.
// The pair is never a run's file: under any name it is reached by, and
// whatever the run's environment says, neither the pair of that
// environment's store nor that of any store of the user's account
// (XDG_DATA_HOME, HOME, the account's home in the password database).
TEST_F(BadInputTest, ThePairIsNoRunsFileUnderAnyNameOrEnvironment)
{
    const Bytes pair = ReadAll(SharedKeyPair(1024));
    // Both routines, as destination in both modes and as source.
    auto expectRefused = [&](const std::string& name, const RunOptions& o) {
        for (Routine c : kRoutines) {
            SCOPED_TRACE(name + ", " + Name(c));
            ExpectDestinationRefused(Password(c, S("plain"), name, o), c, S("plain"),
                                     ERROR_ACCESS_DENIED);
            ExpectDestinationRefused(KeyBlob(c, S("plain"), name, o), c, S("plain"),
                                     ERROR_ACCESS_DENIED);
            ExpectSourceRefused(Password(c, name, S("out"), o), c, name, ERROR_ACCESS_DENIED);
        }
    };

    // The store of the run's own environment, by its name and by two others.
    m_home.Install(SharedKeyPair(1024));
    ASSERT_EQ(::link(m_home.KeyFile().c_str(), S("hard").c_str()), 0);
    ASSERT_EQ(::symlink(m_home.KeyFile().c_str(), S("soft").c_str()), 0);
    const auto store = ListTree(m_home.StoreDir(), true);
    for (const std::string& name : {m_home.KeyFile().string(), S("hard"), S("soft")}) {
        expectRefused(name, {});
    }
    EXPECT_EQ(ListTree(m_home.StoreDir(), true), store);

    // The store of HOME, for a run whose XDG_DATA_HOME leads elsewhere.
    const path homePair = m_io / "home/.local/share/morva/exchange-key.pem";
    std::filesystem::create_directories(homePair.parent_path());
    WriteAll(homePair, pair);
    RunOptions elsewhere;
    elsewhere.prefix = "env XDG_DATA_HOME=" + Quote(S("other"));
    expectRefused(homePair.string(), elsewhere);
    EXPECT_EQ(ReadAll(homePair), pair);

    // The store of the account's home, for a run without HOME: the password
    // database of the test's own names it, in a mount namespace of the run's.
    const auto shell = PrivateMountShell();
    if (!shell) {
        return;  // no namespace to give the run a password database of its own
    }
    const path accountPair = m_dir / "account/.local/share/morva/exchange-key.pem";
    std::filesystem::create_directories(accountPair.parent_path());
    WriteAll(accountPair, pair);
    // Inside the namespace the run is user 0, root or not outside it.
    WriteAll(m_io / "passwd", "root:x:0:0:root:" + (m_dir / "account").string() + ":/bin/sh\n");
    RunOptions noHome;
    noHome.prefix = "env -u HOME -u XDG_DATA_HOME";
    noHome.input = kPassword + "\n";
    const std::string name = Quote(accountPair.string());
    std::string script =
        "mount --bind " + Quote((m_io / "passwd").string()) + " /etc/passwd || exit 97\n";
    for (Routine c : kRoutines) {
        const std::string n = Name(c);
        script += m_cli.Line(n + "-dst", n + " --password-file - " + Quote(S("plain")) + " " + name,
                             noHome) +
                  "\n" +
                  m_cli.Line(n + "-src", n + " --password-file - " + name + " " + Quote(S("out")),
                             noHome) +
                  "\n";
    }
    ASSERT_EQ(Shell(*shell + " " + Quote(script)), 0);
    for (Routine c : kRoutines) {
        SCOPED_TRACE(std::string("no HOME, ") + Name(c));
        ExpectDestinationRefused(m_cli.Read(std::string(Name(c)) + "-dst"), c, S("plain"),
                                 ERROR_ACCESS_DENIED);
        ExpectSourceRefused(m_cli.Read(std::string(Name(c)) + "-src"), c, accountPair.string(),
                            ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(ReadAll(accountPair), pair);
}

// No run writes over a private key in PEM, wherever it is and whatever its
// kind, a copy of the pair included; a run may read one (to keep a copy of a
// key encrypted), and a public key is a file like any other.
TEST_F(BadInputTest, NoRunWritesOverAPrivateKeyAnywhere)
{
    const std::string pkcs8 = TextOf(ReadAll(SharedKeyPair(1024)));
    Openssl("rsa -traditional -in " + Quote(SharedKeyPair(1024).string()) + " -out " +
            Quote(S("pkcs1.pem")));
    Openssl("pkey -aes-128-cbc -passout pass:secret -in " + Quote(SharedKeyPair(1024).string()) +
            " -out " + Quote(S("locked.pem")));
    Openssl("pkey -pubout -in " + Quote(SharedKeyPair(1024).string()) + " -out " +
            Quote(S("public.pem")));
    std::string crlf;
    for (const char ch : TextOf(ReadAll(m_dir / "locked.pem"))) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    struct Row {
        const char* what;
        std::string content;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"a copy of the pair", pkcs8, true},
        {"an RSA key after a certificate's text",
         "subject=CN = morva\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" +
             TextOf(ReadAll(m_dir / "pkcs1.pem")),
         true},
        {"an encrypted key with CR LF line ends", crlf, true},
        {"a public key", TextOf(ReadAll(m_dir / "public.pem")), false},
        {"a key's first line inside a line", "text -----BEGIN PRIVATE KEY-----\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteAll(m_dir / "key", row.content);
        for (Routine c : kRoutines) {
            const Result r = Password(c, S("plain"), S("key"));
            if (row.refused) {
                ExpectDestinationRefused(r, c, S("plain"), ERROR_ACCESS_DENIED);
                EXPECT_EQ(TextOf(ReadAll(m_dir / "key")), row.content);
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(ReadAll(m_dir / "key"), Rc4(m_plain));
                WriteAll(m_dir / "key", row.content);
            }
        }
        const Result r = Password(Routine::Encipher, S("key"), S("out"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadAll(m_dir / "out"), Rc4(BytesOf(row.content)));
    }
}

TEST_F(BadInputTest, PermissionsAreHonouredForAnOrdinaryUser)
{
    const auto prefix = UnprivilegedPrefix();
    if (!prefix) {
        GTEST_SKIP() << "running as root, and setpriv cannot run morva-cli as user nobody here";
    }
    // The user's own folder, with a home and key store location of its own.
    const path u = m_dir / "u";
    for (const path& p : {u, u / "home", u / "closed"}) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    }
    WriteAll(u / "plain", m_plain);
    WriteAll(u / "secret", m_plain);
    WriteAll(u / "locked", std::string("old content"));
    for (const path& p : {u, u / "home", u / "closed", u / "plain", u / "secret", u / "locked"}) {
        ASSERT_EQ(::chown(p.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
    }
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod((u / "secret").c_str(), 0), 0);
    ASSERT_EQ(::chmod((u / "locked").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((u / "closed").c_str(), 0555), 0);

    RunOptions user;
    user.prefix = "env HOME=" + Quote((u / "home").string()) +
                  " XDG_DATA_HOME=" + Quote((u / "data").string()) + " " + *prefix;
    const auto before = ListTree(u);
    for (Routine c : kRoutines) {
        SCOPED_TRACE(Name(c));
        ExpectSourceRefused(Password(c, (u / "secret").string(), (u / "out").string(), user), c,
                            (u / "secret").string(), ERROR_ACCESS_DENIED);
        ExpectDestinationRefused(Password(c, (u / "plain").string(), (u / "locked").string(), user),
                                 c, (u / "plain").string(), ERROR_ACCESS_DENIED);
        ExpectDestinationRefused(
            Password(c, (u / "plain").string(), (u / "closed" / "new").string(), user), c,
            (u / "plain").string(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(ListTree(u), before);
    }
    EXPECT_EQ(ReadAll(u / "locked"),
              Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
    EXPECT_EQ(ModeBits(u / "locked"), 0444u);
    // The same user may of course write where it is allowed to.
    const Result ok =
        Password(Routine::Encipher, (u / "plain").string(), (u / "mine").string(), user);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ReadAll(u / "mine"), Rc4(m_plain));
}

TEST_F(BadInputTest, ReadOnlyFileSystemRefusesTheDestinationAndKeepsItsFiles)
{
    const auto shell = PrivateMountShell();
    if (!shell) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    const path mnt = m_dir / "ro";
    const path snap = m_dir / "snapshot";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(snap.c_str(), 0700), 0);
    const std::string M = Quote(mnt.string());
    const std::string pw = "--password-file - ";
    RunOptions o;
    o.input = kPassword + "\n";
    const std::string script =
        "mount -t tmpfs -o size=1m morva-ro " + M + " || exit 97\n" + "cp " + Quote(S("plain")) +
        " " + M + "/plain && printf 'old content' >" + M + "/old || exit 98\n" +
        // A bind remount: the read-only flag of the mount point alone, which a
        // user namespace may change where a remount of the tmpfs is refused.
        "mount -o remount,bind,ro " + M + " || exit 99\n" +
        m_cli.Line("new", "encrypt " + pw + Quote(S("plain")) + " " + M + "/new", o) + "\n" +
        m_cli.Line("old", "encrypt " + pw + Quote(S("plain")) + " " + M + "/old", o) + "\n" +
        m_cli.Line("dec", "decrypt " + pw + M + "/plain " + M + "/old", o) + "\n" +
        m_cli.Line("from", "encrypt " + pw + M + "/plain " + Quote(S("from-ro")), o) + "\n" +
        "ls -A " + M + " >" + Quote((snap / "list").string()) + " && cp " + M + "/old " +
        Quote((snap / "old").string()) + "\n";
    ASSERT_EQ(Shell(*shell + " " + Quote(script)), 0);

    ExpectDestinationRefused(m_cli.Read("new"), Routine::Encipher, S("plain"), ERROR_WRITE_PROTECT);
    ExpectDestinationRefused(m_cli.Read("old"), Routine::Encipher, S("plain"), ERROR_WRITE_PROTECT);
    ExpectDestinationRefused(m_cli.Read("dec"), Routine::Decipher, mnt.string() + "/plain",
                             ERROR_WRITE_PROTECT);
    EXPECT_EQ(ReadAll(snap / "list"), Bytes({'o', 'l', 'd', '\n', 'p', 'l', 'a', 'i', 'n', '\n'}));
    EXPECT_EQ(ReadAll(snap / "old"),
              Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
    // Reading from read-only media is fine.
    const Result from = m_cli.Read("from");
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(ReadAll(m_dir / "from-ro"), Rc4(m_plain));
}

TEST_F(BadInputTest, FullFileSystemFailsTheWriteAndKeepsWhatWasWritten)
{
    const auto shell = PrivateMountShell();
    if (!shell) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    m_home.Install(SharedKeyPair(1024));
    const Bytes big = Pattern(300000, 9);
    WriteAll(m_dir / "big", big);
    // Larger than the file system, smaller than what the layer may hold back
    // per handle: the disk-full error can show only when the run cuts and
    // flushes its destination, and must not be lost there.
    const Bytes small = Pattern(100000, 10);
    WriteAll(m_dir / "small", small);
    const Bytes bigCipher = Rc4(big);
    WriteAll(m_dir / "big.cipher", bigCipher);
    const path mnt = m_dir / "full";
    const path snap = m_dir / "snapshot";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(snap.c_str(), 0700), 0);
    const std::string M = Quote(mnt.string());
    RunOptions o;
    o.input = kPassword + "\n";
    // Each run starts on an empty 64 KiB file system; what it left is kept.
    const auto keep = [&](const std::string& name) {
        return "cp " + M + "/" + name + " " + Quote((snap / name).string()) + " && rm " + M + "/" +
               name + "\n";
    };
    const std::string script =
        "mount -t tmpfs -o size=64k morva-full " + M + " || exit 97\n" +
        m_cli.Line("pw", "encrypt --password-file - " + Quote(S("big")) + " " + M + "/pw", o) +
        "\n" + keep("pw") +
        m_cli.Line("small", "encrypt --password-file - " + Quote(S("small")) + " " + M + "/small",
                   o) +
        "\n" + keep("small") + m_cli.Line("kb", "encrypt " + Quote(S("big")) + " " + M + "/kb") +
        "\n" + keep("kb") +
        m_cli.Line("dec", "decrypt --password-file - " + Quote(S("big.cipher")) + " " + M + "/dec",
                   o) +
        "\n" + keep("dec");
    ASSERT_EQ(Shell(*shell + " " + Quote(script)), 0);

    const std::string full = Report("Error writing ciphertext.\n", ERROR_DISK_FULL);
    const Result pw = m_cli.Read("pw");
    EXPECT_EQ(pw.status, 1);
    EXPECT_EQ(pw.out, EncryptLog(Mode::Password, S("big"), mnt.string() + "/pw"));
    EXPECT_EQ(pw.err, full);
    const Bytes pwLeft = ReadAll(snap / "pw");
    EXPECT_LE(pwLeft.size(), 65536u);
    EXPECT_TRUE(IsPrefix(pwLeft, bigCipher))
        << "the blocks written before the failure are not the cipher stream";

    const Result sm = m_cli.Read("small");
    EXPECT_EQ(sm.status, 1);
    EXPECT_EQ(sm.out, EncryptLog(Mode::Password, S("small"), mnt.string() + "/small"));
    EXPECT_EQ(sm.err, full);
    const Bytes smallLeft = ReadAll(snap / "small");
    EXPECT_LT(smallLeft.size(), small.size());
    EXPECT_TRUE(IsPrefix(smallLeft, Rc4(small)));

    const Result kb = m_cli.Read("kb");
    EXPECT_EQ(kb.status, 1);
    EXPECT_EQ(kb.out, EncryptLog(Mode::KeyBlob, S("big"), mnt.string() + "/kb"));
    EXPECT_EQ(kb.err, full);
    const Bytes kbLeft = ReadAll(snap / "kb");
    ASSERT_GE(kbLeft.size(), 144u);
    EXPECT_LE(kbLeft.size(), 65536u);
    EXPECT_EQ(Le32(kbLeft), 140u);

    const Result dec = m_cli.Read("dec");
    EXPECT_EQ(dec.status, 1);
    EXPECT_EQ(dec.out, DecryptLog(S("big.cipher"), mnt.string() + "/dec"));
    EXPECT_EQ(dec.err, full);
    const Bytes decLeft = ReadAll(snap / "dec");
    EXPECT_LE(decLeft.size(), 65536u);
    EXPECT_TRUE(IsPrefix(decLeft, big));
    EXPECT_EQ(ReadAll(m_dir / "big"), big);
    EXPECT_EQ(ReadAll(m_dir / "small"), small);
}

// Command-line arguments cannot carry a lone surrogate (they are refused above
// as invalid UTF-8), but the dialog's boxes can: the engine gets UTF-16.
TEST_F(BadInputTest, LoneSurrogateNamesAreInvalidNames)
{
    CTextBuffer log, errors;
    CFileCipher cipher(log, errors);
    const WString plain = W(S("plain"));
    const WString out = W(S("out"));
    const std::vector<WString> names = {W(S("a")) + WCHAR(0xD800) + W("b"),
                                        W(S("c")) + WCHAR(0xDC00)};
    const WString pw = W(kPassword);
    const auto before = ListTree(m_dir.Path());
    for (const WString& name : names) {
        for (Routine c : kRoutines) {
            SCOPED_TRACE(Name(c));
            const auto run = [&](const WString& src, const WString& dst) {
                return c == Routine::Encipher
                           ? cipher.EncipherFile(src.c_str(), dst.c_str(), pw.c_str())
                           : cipher.DecipherFile(src.c_str(), dst.c_str(), pw.c_str());
            };
            EXPECT_FALSE(run(name, out));
            // No UTF-8 carries the name: the log is built around a stand-in.
            WString expected = W(SourceNotOpenLog("<name>"));
            expected.replace(expected.find(W("<name>")), 6, name);
            EXPECT_EQ(log.Text(), expected);
            EXPECT_EQ(errors.Text(), W(Report(SourceOpenFailure(c), ERROR_INVALID_NAME)));
            EXPECT_FALSE(run(plain, name));
            EXPECT_EQ(errors.Text(),
                      W(Report("Error opening destination file!\n", ERROR_INVALID_NAME)));
            EXPECT_EQ(ListTree(m_dir.Path()), before);
        }
    }
    EXPECT_EQ(morva::testing::OpenCount(), morva::testing::OpenObjects{});
}

TEST_F(BadInputTest, DamagedKeyBlobFilesFailAtTheHeaderAndWriteNothing)
{
    m_home.Install(SharedKeyPair(1024));
    // The row that cuts the blob's last byte needs a wrapped key whose top
    // byte (stored last) is not 0 already, as it is in one run of 128 to 256.
    Bytes good;
    for (int run = 0; run < 30 && (good.empty() || good[4 + 140 - 1] == 0); ++run) {
        ASSERT_EQ(KeyBlob(Routine::Encipher, S("plain"), S("good")).status, 0);
        good = ReadAll(m_dir / "good");
    }
    const std::uint32_t L = Le32(good);
    ASSERT_EQ(L, 140u);
    ASSERT_NE(good[4 + L - 1], 0);
    ASSERT_EQ(Password(Routine::Encipher, S("plain"), S("pwfile")).status, 0);
    const Bytes pwfile = ReadAll(m_dir / "pwfile");
    ASSERT_GT(Le32(pwfile), MAX_KEY_BLOB_LENGTH) << "the fixture no longer states an absurd length";
    // A password-mode file whose cipher stream happens to start like the good
    // file's key-blob header (length and the blob's 12 header bytes): its plain
    // text is that header XOR the password's key stream.
    Bytes lookalike = m_plain;
    const Bytes stream = Rc4(Bytes(16, 0));
    for (std::size_t i = 0; i < 16; ++i) {
        lookalike[i] = good[i] ^ stream[i];
    }
    WriteAll(m_dir / "lookalike", lookalike);
    ASSERT_EQ(Password(Routine::Encipher, S("lookalike"), S("lookalike-pw")).status, 0);
    const Bytes lookalikeFile = ReadAll(m_dir / "lookalike-pw");
    ASSERT_TRUE(std::equal(good.begin(), good.begin() + 16, lookalikeFile.begin()));

    // Bytes a cut file does not deliver count as zero: a cut length reads as
    // the bytes it has, a cut blob is padded with zeros, and the import judges
    // the blob by its layout (type, version, algorithms, modulus size), then by
    // the padding that the private key reveals.
    struct Row {
        const char* what;
        Bytes file;
        std::string report;
    };
    const std::vector<Row> rows = {
        {"0 bytes: a length of 0", {}, ImportFailure(NTE_BAD_DATA)},
        {"2 bytes: the length's low half, a blob of zeros", Slice(good, 0, 2),
         ImportFailure(NTE_BAD_TYPE)},
        {"4 bytes: a blob of zeros", Slice(good, 0, 4), ImportFailure(NTE_BAD_TYPE)},
        {"4 + L - 1 bytes: the top byte of the wrapped key is zero", Slice(good, 0, 4 + L - 1),
         ImportFailure(NTE_BAD_DATA)},
        {"a length of 0", Concat(Le32Bytes(0), Slice(good, 4 + L, good.size())),
         ImportFailure(NTE_BAD_DATA)},
        {"a length of 0xFFFFFFFF", Concat(Le32Bytes(0xFFFFFFFFu), Slice(good, 4, good.size())),
         Report("Memory allocation error.\n", E_OUTOFMEMORY)},
        // Its first four bytes are taken as a length, whatever they say.
        {"a password-mode file without password", pwfile,
         Report("Memory allocation error.\n", E_OUTOFMEMORY)},
        {"a password-mode file that starts like a key-blob header", lookalikeFile,
         ImportFailure(NTE_BAD_DATA)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteAll(m_dir / "in", row.file);
        std::filesystem::remove(m_dir / "out");
        const Result r = KeyBlob(Routine::Decipher, S("in"), S("out"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, DecryptLog(S("in"), S("out")));
        EXPECT_EQ(r.err, row.report);
        EXPECT_EQ(ReadAll(m_dir / "in"), row.file);
        EXPECT_TRUE(std::filesystem::exists(m_dir / "out"));
        EXPECT_TRUE(ReadAll(m_dir / "out").empty());
    }
}

TEST_F(BadInputTest, KeyBlobFileWithAPasswordOrAnotherPair)
{
    m_home.Install(SharedKeyPair(1024));
    ASSERT_EQ(KeyBlob(Routine::Encipher, S("plain"), S("kb")).status, 0);
    const Bytes kb = ReadAll(m_dir / "kb");
    ASSERT_EQ(kb.size(), 4 + 140 + m_plain.size());

    // With a password the whole file, header included, is cipher stream: no
    // failure, and meaningless output 4 + L bytes longer than the plain text.
    const Result p = Password(Routine::Decipher, S("kb"), S("p-out"));
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, DecryptLog(S("kb"), S("p-out")));
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(ReadAll(m_dir / "p-out"), Rc4(kb));

    // Where the store holds another pair the session key cannot be unwrapped:
    // a pair of another size does not fit the blob; one of the same size
    // (another machine's default pair) unwraps it to a bad padding.
    OpensslNewPair(S("other.pem"), 1024);
    for (const path& pair : {SharedKeyPair(2048), m_dir / "other.pem"}) {
        SCOPED_TRACE(pair.filename().string());
        m_home.Install(pair);
        const Bytes otherPair = ReadAll(m_home.KeyFile());
        std::filesystem::remove(m_dir / "o-out");
        const Result o = KeyBlob(Routine::Decipher, S("kb"), S("o-out"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, DecryptLog(S("kb"), S("o-out")));
        EXPECT_EQ(o.err, ImportFailure(NTE_BAD_DATA));
        EXPECT_TRUE(ReadAll(m_dir / "o-out").empty());
        EXPECT_EQ(ReadAll(m_dir / "kb"), kb);
        EXPECT_EQ(ReadAll(m_home.KeyFile()), otherPair);
    }
}

TEST_F(BadInputTest, KeyFileThatIsNoKeyIsReportedAndKept)
{
    m_home.Install(SharedKeyPair(1024));
    ASSERT_EQ(KeyBlob(Routine::Encipher, S("plain"), S("kb")).status, 0);
    Openssl("pkey -in " + Quote(SharedKeyPair(1024).string()) + " -pubout -out " +
            Quote(S("public.pem")));
    struct Row {
        const char* what;
        Bytes content;
    };
    const std::vector<Row> rows = {
        {"text", Bytes({'n', 'o', ' ', 'k', 'e', 'y', '\n'})},
        {"an empty file", {}},
        {"a public key alone", ReadAll(m_dir / "public.pem")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteAll(m_home.KeyFile(), row.content);
        std::filesystem::remove(m_dir / "out");
        const Result e = KeyBlob(Routine::Encipher, S("plain"), S("out"));
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out, FirstLines(EncryptLog(Mode::KeyBlob, S("plain"), S("out")), 4));
        // Never taken for a missing pair (NTE_NO_KEY), which would make a new
        // pair and replace the user's file.
        EXPECT_EQ(e.err,
                  Report("User public key is not available and may not exist.\n", NTE_BAD_KEYSET));
        EXPECT_TRUE(ReadAll(m_dir / "out").empty());

        const Result d = KeyBlob(Routine::Decipher, S("kb"), S("back"));
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.err, ImportFailure(NTE_BAD_KEYSET));

        // Password mode does not need the pair.
        EXPECT_EQ(Password(Routine::Encipher, S("plain"), S("pw")).status, 0);
        EXPECT_EQ(ReadAll(m_home.KeyFile()), row.content);
        EXPECT_EQ(ListTree(m_home.StoreDir()),
                  (Listing{{"exchange-key.pem", FileEntry(row.content)}}));
    }
}

// Password mode needs no key store and no place for one: without a home, or
// with a file where the store should be, it works; key-blob runs fail at the
// pair, and nothing is made.
TEST_F(BadInputTest, KeyStoreThatCannotBeFoundFailsOnlyKeyBlobRuns)
{
    // The store's folder is a file.
    std::filesystem::create_directories(m_home.StoreDir().parent_path());
    WriteAll(m_home.StoreDir(), std::string("a file, not a folder"));
    // A file with a key-blob header whose blob is well formed, so that its
    // import gets as far as the pair.
    const Bytes blob = Concat(SimpleBlobHeader(), Pattern(128, 4));
    WriteAll(m_dir / "kb", Concat(Le32Bytes(static_cast<std::uint32_t>(blob.size())), blob));
    struct Row {
        const char* what;
        std::string prefix;
    };
    const std::vector<Row> rows = {
        {"the store folder is a file", ""},
        {"no HOME", "env -u HOME -u XDG_DATA_HOME"},
        // A relative XDG_DATA_HOME does not count, so there is no location.
        {"no HOME and a relative XDG_DATA_HOME", "env -u HOME XDG_DATA_HOME=rel"},
    };
    RunOptions o;
    o.cwd = m_dir.Path().string();
    for (const Row& row : rows) {
        o.prefix = row.prefix;
        for (Routine c : kRoutines) {
            for (bool password : {true, false}) {
                SCOPED_TRACE(std::string(row.what) + ", " + Name(c) +
                             (password ? ", password" : ", key blob"));
                std::filesystem::remove(m_dir / "out");
                const auto before = ListTree(m_dir.Path());
                const bool encrypt = c == Routine::Encipher;
                const std::string src = encrypt || password ? "plain" : "kb";
                const Result r = password ? Password(c, src, "out", o) : KeyBlob(c, src, "out", o);
                if (password) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(r.out, encrypt ? EncryptLog(Mode::Password, src, "out")
                                             : DecryptLog(src, "out"));
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(ReadAll(m_dir / "out"), Rc4(m_plain));
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.out, encrypt ? FirstLines(EncryptLog(Mode::KeyBlob, src, "out"), 4)
                                             : DecryptLog(src, "out"));
                    EXPECT_EQ(r.err, encrypt ? Report("User public key is not available and may "
                                                      "not exist.\n",
                                                      NTE_BAD_KEYSET)
                                             : ImportFailure(NTE_BAD_KEYSET));
                    EXPECT_TRUE(ReadAll(m_dir / "out").empty());
                }
                auto after = ListTree(m_dir.Path());
                EXPECT_EQ(after.erase("out"), 1u);
                EXPECT_EQ(after, before) << "something was created";
            }
        }
    }
    EXPECT_EQ(ReadAll(m_home.StoreDir()),
              Bytes({'a', ' ', 'f', 'i', 'l', 'e', ',', ' ', 'n', 'o',
                     't', ' ', 'a', ' ', 'f', 'o', 'l', 'd', 'e', 'r'}));
}

}  // namespace
