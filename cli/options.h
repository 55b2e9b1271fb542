// morva-cli's command line, from two tables in options.cpp: the commands and
// the options each takes. The parser reads them and --help is written from
// them, so that the help names every option the parser takes and no other.
//
// A new option is a row of kOptions, an OptionId, a field of Options and its
// case in Apply (options.cpp); its usage and its line in the help follow.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace morva::cli {

enum class Command { Encrypt, Decrypt, ExportKeyPair, ImportKeyPair };

enum class OptionId {
    Help,
    Version,
    PasswordFile,
    NoProgress,
    Quiet,
    OutputDir,
    Recursive,
    Force,
    Verbose,
    Replace,
};

// The commands an option goes with, as bits; none for an option that stands
// alone on the command line instead of a command (--help).
constexpr unsigned CommandBit(Command c) { return 1u << static_cast<unsigned>(c); }
constexpr unsigned kAlone = 0;

struct OptionRow {
    OptionId id;
    const char* name;      // the long form without its "--"
    char letter;           // the short form without its "-", or 0
    const char* argument;  // what its argument is called ("FILE"), or null for a flag
    unsigned commands;
    // Whether it goes only with --output-dir, the form of a command that
    // takes many sources (and --output-dir itself, which makes that form).
    bool manyFiles;
    // Its lines in the help's list of options, each but the last ending in a
    // line feed; null for one that the usage lines name alone.
    const char* help;
};

struct CommandRow {
    Command command;
    const char* name;
    std::vector<const char*> operands;  // their names, in order
    // The usage error for a wrong number of operands; null when every
    // problem with this command's arguments is told as its usage line
    // ("import-key-pair needs [--replace] FILE").
    const char* countProblem;
    // The operands of its form for many files ("SOURCE..."), or null for a
    // command that has none.
    const char* manyOperands;
};

std::span<const OptionRow> OptionTable();
std::span<const CommandRow> CommandTable();

enum class Action { Run, Help, Version };

// What the command line asks for.
struct Options {
    Action action = Action::Run;
    Command command = Command::Encrypt;
    std::vector<std::string> operands;  // SOURCE DESTINATION, SOURCE..., or FILE
    const char* passwordFile = nullptr;
    bool progress = true;
    bool quiet = false;
    const char* outputDir = nullptr;  // the form for many files
    bool recursive = false;
    bool force = false;
    bool verbose = false;
    bool replace = false;
};

// The name that stands for standard input as a SOURCE or a password file,
// and for standard output as a DESTINATION.
constexpr const char* kStandardStream = "-";

// Parses the whole command line (argv[0] is the program); an empty result is
// success, anything else the usage error in words.
std::string ParseCommandLine(int argc, char** argv, Options& o);

// Whether a run shows its progress line: asked for, and standard error a
// terminal.
bool ShowsProgress(const Options& o, bool errIsTerminal);

// The text of --help.
std::string HelpText();

// The usage of one command without the program's name:
// "import-key-pair [--replace] FILE"; manyFiles picks the form with
// --output-dir of a command that has one.
std::string Synopsis(const CommandRow& command, bool manyFiles = false);

}  // namespace morva::cli
