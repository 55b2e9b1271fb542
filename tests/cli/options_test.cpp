// morva-cli's command line without running the program: what the parser makes
// of arguments, its usage errors in words, and the help against the option
// table it is written from.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace morva::cli;

namespace {

// A command line whose words outlive the parse, as main's argv does: the
// options keep pointers into it.
class CommandLine {
public:
    explicit CommandLine(const std::vector<std::string>& args) : m_words(args)
    {
        m_words.insert(m_words.begin(), "morva-cli");
        for (std::string& w : m_words) {
            m_argv.push_back(w.data());
        }
        m_argv.push_back(nullptr);
    }
    std::string Parse(Options& o)
    {
        return ParseCommandLine(static_cast<int>(m_words.size()), m_argv.data(), o);
    }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

std::string Collapsed(const std::string& text)
{
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

TEST(Options, WhatTheParserMakesOfARun)
{
    struct Row {
        std::vector<std::string> args;
        Action action;
        Command command;
        std::vector<std::string> operands;
        const char* passwordFile;  // null: none
        bool progress, quiet;
    };
    const Row rows[] = {
        {{"encrypt", "a", "b"}, Action::Run, Command::Encrypt, {"a", "b"}, nullptr, true, false},
        {{"decrypt", "--password-file", "pw", "-q", "--no-progress", "a", "b"},
         Action::Run,
         Command::Decrypt,
         {"a", "b"},
         "pw",
         false,
         true},
        // Options among the operands, the = form, and a password from standard input.
        {{"encrypt", "a", "--quiet", "--password-file=-", "b"},
         Action::Run,
         Command::Encrypt,
         {"a", "b"},
         "-",
         true,
         true},
        {{"encrypt", "--password-file=", "a", "b"},
         Action::Run,
         Command::Encrypt,
         {"a", "b"},
         "",
         true,
         false},
        // "-" is a name; after "--" everything is.
        {{"encrypt", "-", "--", "-q"},
         Action::Run,
         Command::Encrypt,
         {"-", "-q"},
         nullptr,
         true,
         false},
        {{"--help"}, Action::Help, Command::Encrypt, {}, nullptr, true, false},
        {{"-h"}, Action::Help, Command::Encrypt, {}, nullptr, true, false},
        {{"--version"}, Action::Version, Command::Encrypt, {}, nullptr, true, false},
        {{"-V"}, Action::Version, Command::Encrypt, {}, nullptr, true, false},
        // Standard streams both ways.
        {{"decrypt", "--password-file", "pw", "-", "-"},
         Action::Run,
         Command::Decrypt,
         {"-", "-"},
         "pw",
         true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Collapsed(::testing::PrintToString(row.args)));
        CommandLine line(row.args);
        Options o;
        ASSERT_EQ(line.Parse(o), "");
        EXPECT_EQ(o.action, row.action);
        EXPECT_EQ(o.command, row.command);
        EXPECT_EQ(o.operands, row.operands);
        if (row.passwordFile == nullptr) {
            EXPECT_EQ(o.passwordFile, nullptr);
        } else {
            ASSERT_NE(o.passwordFile, nullptr);
            EXPECT_STREQ(o.passwordFile, row.passwordFile);
        }
        EXPECT_EQ(o.progress, row.progress);
        EXPECT_EQ(o.quiet, row.quiet);
    }
}

TEST(Options, UsageErrorsInWords)
{
    struct Row {
        std::vector<std::string> args;
        std::string problem;
    };
    const Row rows[] = {
        {{}, "no command given"},
        {{"scramble", "a", "b"}, "unknown command 'scramble'"},
        // --help and --version stand alone.
        {{"--help", "encrypt"}, "unknown command '--help'"},
        {{"-q", "encrypt", "a", "b"}, "unknown command '-q'"},
        {{"encrypt", "--verbose", "a", "b"}, "--verbose goes with --output-dir"},
        {{"encrypt", "-r", "a", "b"}, "--recursive goes with --output-dir"},
        {{"decrypt", "a", "-f", "b"}, "--force goes with --output-dir"},
        {{"encrypt", "--output-dir", "out"}, "expected one SOURCE or more with --output-dir"},
        {{"encrypt", "--output-dir=", "a"}, "--output-dir is empty"},
        {{"encrypt", "--output-dir", "o", "a", "--output-dir", "p"}, "--output-dir given twice"},
        {{"encrypt", "--output-dir", "o", "a", "-"},
         "standard input ('-') has no name to write under DIR"},
        {{"encrypt", "--password-file", "-", "-", "b"},
         "standard input cannot be both the password file and SOURCE"},
        {{"encrypt", "-V", "a", "b"}, "unknown option '-V'"},
        {{"encrypt", "--quiet=yes", "a", "b"}, "unknown option '--quiet=yes'"},
        {{"encrypt", "--password-filex", "a", "b"}, "unknown option '--password-filex'"},
        {{"encrypt", "--help", "a", "b"}, "unknown option '--help'"},
        {{"encrypt", "-qq", "a", "b"}, "unknown option '-qq'"},
        {{"encrypt", "a", "b", "--password-file"}, "--password-file needs a FILE"},
        {{"encrypt", "--password-file", "x", "--password-file=y", "a", "b"},
         "--password-file given twice"},
        {{"encrypt", "a"}, "expected SOURCE and DESTINATION"},
        {{"decrypt", "a", "b", "c"}, "expected SOURCE and DESTINATION"},
        {{"encrypt", "", "b"}, "SOURCE is empty"},
        {{"encrypt", "a", ""}, "DESTINATION is empty"},
#ifndef _WIN32
        {{"import-key-pair", "pair.blob"}, "unknown command 'import-key-pair'"},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.problem);
        CommandLine line(row.args);
        Options o;
        EXPECT_EQ(line.Parse(o), row.problem);
    }
}

// The form for many files: --output-dir and one SOURCE or more, with the
// options that go with it only.
TEST(Options, TheFormForManyFiles)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> operands;
        bool recursive, force, verbose;
    };
    const Row rows[] = {
        {{"encrypt", "--output-dir", "out", "a"}, {"a"}, false, false, false},
        {{"decrypt", "a", "-r", "b c", "--output-dir=out", "-f", "-v", "d"},
         {"a", "b c", "d"},
         true,
         true,
         true},
        {{"encrypt", "--recursive", "--force", "--verbose", "--output-dir", "out", "--", "-q"},
         {"-q"},
         true,
         true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Collapsed(::testing::PrintToString(row.args)));
        CommandLine line(row.args);
        Options o;
        ASSERT_EQ(line.Parse(o), "");
        ASSERT_NE(o.outputDir, nullptr);
        EXPECT_STREQ(o.outputDir, "out");
        EXPECT_EQ(o.operands, row.operands);
        EXPECT_EQ(o.recursive, row.recursive);
        EXPECT_EQ(o.force, row.force);
        EXPECT_EQ(o.verbose, row.verbose);
    }
}

#ifdef _WIN32
// The two commands that move the key pair on Windows: FILE, and --replace
// for an import only; every other problem is told as the command's usage.
TEST(Options, KeyPairCommands)
{
    struct Row {
        std::vector<std::string> args;
        std::string problem;
        Command command;
        bool replace;
    };
    const Row rows[] = {
        {{"export-key-pair", "pair.blob"}, "", Command::ExportKeyPair, false},
        {{"import-key-pair", "pair.blob"}, "", Command::ImportKeyPair, false},
        {{"import-key-pair", "--replace", "pair.blob"}, "", Command::ImportKeyPair, true},
        {{"import-key-pair", "pair.blob", "--replace"}, "", Command::ImportKeyPair, true},
        {{"export-key-pair"}, "export-key-pair needs FILE", Command::ExportKeyPair, false},
        {{"export-key-pair", ""}, "export-key-pair needs FILE", Command::ExportKeyPair, false},
        {{"import-key-pair", "a", "b"},
         "import-key-pair needs [--replace] FILE",
         Command::ImportKeyPair,
         false},
        {{"export-key-pair", "--replace", "pair.blob"},
         "unknown option '--replace'",
         Command::ExportKeyPair,
         false},
        {{"encrypt", "--replace", "a", "b"}, "unknown option '--replace'", Command::Encrypt, false},
        {{"import-key-pair", "--password-file", "pw", "pair.blob"},
         "unknown option '--password-file'",
         Command::ImportKeyPair,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Collapsed(::testing::PrintToString(row.args)));
        CommandLine line(row.args);
        Options o;
        EXPECT_EQ(line.Parse(o), row.problem);
        EXPECT_EQ(o.command, row.command);
        if (row.problem.empty()) {
            EXPECT_EQ(o.operands, std::vector<std::string>{"pair.blob"});
            EXPECT_EQ(o.replace, row.replace);
        }
    }
}
#endif

// A progress line only where it was not turned off and standard error is a
// terminal.
TEST(Options, ProgressLineOnlyOnATerminalUnlessTurnedOff)
{
    struct Row {
        std::vector<std::string> options;
        bool terminal;
        bool shows;
    };
    const Row rows[] = {
        {{}, true, true},
        {{}, false, false},
        {{"--no-progress"}, true, false},
        {{"-q"}, true, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"encrypt"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {"a", "b"});
        SCOPED_TRACE(Collapsed(::testing::PrintToString(args)) + (row.terminal ? " terminal" : ""));
        CommandLine line(args);
        Options o;
        ASSERT_EQ(line.Parse(o), "");
        EXPECT_EQ(ShowsProgress(o, row.terminal), row.shows);
    }
}

// The help and the parser come from one table: every usage line it shows
// parses, every option it names is one the parser takes, and it fits an
// 80-column terminal.
TEST(Options, HelpAgreesWithTheParser)
{
    const std::string help = HelpText();
    const std::string usage = help.substr(0, help.find("\n\n"));

    std::size_t forms = 0;
    for (const CommandRow& c : CommandTable()) {
        for (const bool manyFiles : {false, true}) {
            if (manyFiles && c.manyOperands == nullptr) {
                continue;
            }
            ++forms;
            const std::string synopsis = Synopsis(c, manyFiles);
            SCOPED_TRACE(synopsis);
            EXPECT_NE(Collapsed(usage).find("morva-cli " + synopsis), std::string::npos) << usage;

            // The usage line as a command line, with every option given.
            std::vector<std::string> args;
            std::smatch m;
            std::string rest = synopsis;
            const std::regex word(R"(\[([^ \]]+)(?: ([A-Z]+))?\]|(\S+))");
            while (std::regex_search(rest, m, word)) {
                if (m[1].matched) {
                    args.push_back(m[1]);
                    if (m[2].matched) {
                        args.push_back("value-of-" + m[2].str());
                    }
                } else {
                    args.push_back(m[3]);
                }
                rest = m.suffix();
            }
            CommandLine line(args);
            Options o;
            EXPECT_EQ(line.Parse(o), "");
            EXPECT_EQ(o.command, c.command);
            EXPECT_EQ(o.operands.size(), manyFiles ? 1 : c.operands.size());
            EXPECT_EQ(o.outputDir != nullptr, manyFiles);
            if (manyFiles) {
                // Every option of the command is in this form.
                for (const OptionRow& option : OptionTable()) {
                    if ((option.commands & CommandBit(c.command)) != 0) {
                        EXPECT_NE(synopsis.find(option.letter != 0
                                                    ? std::string("-") + option.letter
                                                    : std::string("--") + option.name),
                                  std::string::npos)
                            << option.name;
                    }
                }
            }
        }
    }
    // The usage lines are the forms and the line of the options alone.
    const std::regex lineStart(R"((^|\n)(Usage: |       )morva-cli )");
    EXPECT_EQ(
        static_cast<std::size_t>(std::distance(
            std::sregex_iterator(usage.begin(), usage.end(), lineStart), std::sregex_iterator())),
        forms + 1)
        << usage;

    // Each option the help names, in its list or its words, is in the table;
    // each one of the table is named.
    std::set<std::string> named, known;
    const std::regex longOption(R"((^|[^-\w])(--[a-z][a-z-]*))");
    for (auto i = std::sregex_iterator(help.begin(), help.end(), longOption);
         i != std::sregex_iterator(); ++i) {
        named.insert((*i)[2]);
    }
    for (const OptionRow& o : OptionTable()) {
        known.insert(std::string("--") + o.name);
        if (o.help != nullptr) {
            EXPECT_NE(help.find(std::string("--") + o.name + (o.argument ? " " : "")),
                      std::string::npos)
                << o.name;
        }
    }
    EXPECT_EQ(named, known);

    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79u) << line;
    }
}

}  // namespace
