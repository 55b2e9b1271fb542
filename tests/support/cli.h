// Running morva-cli as a user's shell would, for the suites that test it from
// outside: captured streams and exit status, a time limit, and a folder of
// its own for what the runs record. MORVA_CLI is the program's path.
#pragma once

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::test {

struct Result {
    int status = -1;        // exit status; -1 when killed by a signal
    std::string out;        // the run log
    std::string err;        // the engine's reports: standard error without morva-cli's own lines
    std::string own;        // morva-cli's own lines: usage errors, warnings, the explanation
    std::string stderrAll;  // standard error as it came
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
    // A shell command (one, also when followed by &) that runs morva-cli with
    // args (already quoted), with a time limit so that a run that blocks fails
    // instead of hanging the suite, and records its streams and status under
    // tag.
    std::string Line(const std::string& tag, const std::string& args,
                     const RunOptions& o = {}) const;
    Result Read(const std::string& tag) const;
    Result Run(const std::string& args, const RunOptions& o = {}) const;

private:
    path m_io;
};

// What every suite of morva-cli stands on: a folder for the test's files, and
// one for morva-cli's records and the key store, so that neither shows in the
// other.
class CliSuite : public ::testing::Test {
protected:
    std::string S(const std::string& name) const { return (m_dir / name).string(); }

    TempDir m_dir;
    TempDir m_io;
    KeyStoreHome m_home{m_io.Path()};
    CliRunner m_cli{m_io / "runs"};
};

}  // namespace morva::test
