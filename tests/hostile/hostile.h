// Running morva-cli as a user's shell would, for the hostile-input suites:
// captured streams and exit status, a changed environment, an ordinary user's
// rights where the suites run as root, and private mounts for file systems
// that are read-only or full.
#pragma once

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>

namespace morva::hostile {

using morva::test::Bytes;
using morva::test::path;

struct Result {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;  // the run log
    std::string err;  // the reports
};

struct RunOptions {
    std::string input;   // standard input
    std::string prefix;  // words before morva-cli: env changes, setpriv
    std::string cwd;     // working folder, when not the suite's own
    int seconds = 60;    // time limit of the run
};

// Builds the shell lines that run morva-cli and reads back what they recorded,
// in a folder of its own so that nothing of it shows among the test's files.
class CliRunner {
public:
    explicit CliRunner(const path& io);
    // A shell line that runs morva-cli with args (already quoted), with a time
    // limit so that a run that blocks fails instead of hanging the suite, and
    // records its streams and status under tag.
    std::string Line(const std::string& tag, const std::string& args, const RunOptions& o = {}) const;
    Result Read(const std::string& tag) const;
    Result Run(const std::string& args, const RunOptions& o = {}) const;

private:
    path m_io;
};

using morva::test::Hex;
using morva::test::Report;

std::string EncryptPasswordLog(const std::string& src, const std::string& dst);
// Up to and including "Memory has been allocated for the buffer. \n".
std::string EncryptKeyBlobLog(const std::string& src, const std::string& dst, bool retrieved,
                              int blobLength);
std::string DecryptLog(const std::string& src, const std::string& dst);

std::uint32_t Le32(const Bytes& b, std::size_t at = 0);

// What every suite here stands on: a folder for the test's files, and one for
// morva-cli's records and the key store, so that neither shows in the other.
class CliSuite : public ::testing::Test {
protected:
    std::string S(const std::string& name) const { return (m_dir / name).string(); }

    morva::test::TempDir m_dir;
    morva::test::TempDir m_io;
    morva::test::KeyStoreHome m_home{m_io.Path()};
    CliRunner m_cli{m_io / "runs"};
};

// Words that run a command with an ordinary user's rights: none when the suite
// is not root; as root, setpriv to nobody, since root reads and writes past
// any permission bits. Nothing when that cannot be done, or when that user
// cannot run morva-cli where it was built.
std::optional<std::string> UnprivilegedPrefix();
// The user and group those words run as.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();

// Words that run a shell script (given as the next word) in a private mount
// namespace where it may mount a tmpfs; nothing when the system allows none.
std::optional<std::string> PrivateMountShell();

// Mode bits of a file or folder (without following a symbolic link).
unsigned Mode(const path& p);

}  // namespace morva::hostile
