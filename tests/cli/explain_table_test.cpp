// The explanation after a failed run, without running the program: its table
// against every message the engine's reports can carry, the reports read
// back, and the lines of failures that no run here can bring about.
#include "cli/explain.h"
#include "tests/support/bytes.h"
#include "tests/support/engine_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>

using namespace morva::cli;
using namespace morva::test;

namespace {

// A message of the engine that the table lacks would be explained as a
// failure of the provider, whatever it names; one the engine no longer has
// is a row that nothing reaches.
TEST(ExplainTable, EveryMessageOfTheEngineHasItsRow)
{
    std::set<std::string> rows;
    for (const ReportStep& r : ReportSteps()) {
        EXPECT_TRUE(rows.insert(r.message).second) << "two rows for " << r.message;
    }
    const std::vector<std::string>& engine = ReportMessages();
    for (const std::string& message : engine) {
        EXPECT_EQ(rows.count(message), 1u) << "no row for the engine's " << message;
    }
    for (const std::string& row : rows) {
        EXPECT_EQ(std::count(engine.begin(), engine.end(), row), 1) << "not the engine's: " << row;
    }
}

TEST(ExplainTable, ReportsAreReadBackAndNothingElseIs)
{
    for (const std::string& message : ReportMessages()) {
        for (const DWORD code : {DWORD{0}, DWORD{2}, DWORD{0x80090005}, DWORD{0xffffffff}}) {
            SCOPED_TRACE(message + Hex(code));
            Failure f;
            ASSERT_TRUE(ParseReport(Report(message, code), f));
            EXPECT_EQ(f.message, message);
            EXPECT_EQ(f.code, code);
        }
    }
    const std::string head = "An error occurred in the program. \n";
    const std::string notReports[] = {
        "",
        "morva-cli: cannot open the source 'a'\n",
        "Error opening destination file!\n\nError number 2.\n",
        head + "Error opening destination file!\n",
        head + "Error opening destination file!\n\nError number zz.\n",
        head + "Error opening destination file!\n\nError number 2.\nmore\n",
        head + "Error number 2.\n",
    };
    for (const std::string& text : notReports) {
        SCOPED_TRACE(text);
        Failure f;
        EXPECT_FALSE(ParseReport(text, f));
    }
}

TEST(ExplainTable, LinesOfFailuresNoRunBringsAbout)
{
    struct Row {
        const char* message;
        DWORD code;
        std::string source;
        int signal;
        std::string line;
    };
    const Row rows[] = {
        {"Error reading plaintext!\n", ERROR_FILE_INVALID, "in", 0,
         "cannot read the source 'in': another program changed it during the run; 'out' is "
         "incomplete; run again once no other program writes the source"},
        {"Out of memory!\n", static_cast<DWORD>(E_OUTOFMEMORY), "in", 0,
         "the run ran out of memory: Cannot allocate memory"},
        {"Error during CryptDeriveKey!\n", static_cast<DWORD>(NTE_BAD_ALGID), "in", 0,
         "the cryptographic provider failed: unknown algorithm"},
        // A message the table lacks is still explained, by its code.
        {"Error during something new!\n", ERROR_ACCESS_DENIED, "in", 0,
         "the cryptographic provider failed: Permission denied"},
        {"Error writing ciphertext.\n", 0x1234abcd, "in", 0,
         "cannot write the destination 'out': error 1234abcd, which morva-cli has no words "
         "for; 'out' is incomplete"},
#ifdef _WIN32
        {"Error reading from source file!\n", ERROR_OPERATION_ABORTED, "in", 0,
         "cannot read the source 'in': stopped by a cancel; 'out' is incomplete"},
        {"Error during CryptImportKey!/n", static_cast<DWORD>(NTE_NO_KEY), "in", 0,
         "cannot decrypt 'in' without a password: there is no key pair in your default key "
         "container of the provider; a file encrypted without a password opens only with the "
         "pair that made it; 'morva-cli import-key-pair FILE' brings that pair from another "
         "machine"},
#else
        {"Error reading from source file!\n", ERROR_OPERATION_ABORTED, "in", SIGTERM,
         "cannot read the source 'in': stopped by SIGTERM; 'out' is incomplete"},
#endif
        // A name cannot drive the terminal.
        {"Error opening source plaintext file!\n", ERROR_FILE_NOT_FOUND, "a\x1b]0;x\x07\x7f", 0,
         "cannot open the source 'a?]0;x?\?': No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        RunContext context;
        context.passwordMode = true;
        context.source = row.source;
        context.destination = "out";
        context.signal = row.signal;
        Failure f;
        f.message = row.message;
        f.code = row.code;
        EXPECT_EQ(Explain(f, context), "morva-cli: " + row.line + "\n");
    }
}

}  // namespace
