#include "cli/options.h"

#include <string_view>
#include <vector>

namespace morva::cli {
namespace {

constexpr unsigned kRuns = CommandBit(Command::Encrypt) | CommandBit(Command::Decrypt);

// Columns of the help: the lines stay within kWidth, and the words of the
// list of options start at kHelpColumn.
constexpr std::size_t kWidth = 79;
constexpr std::size_t kHelpColumn = 24;

const OptionRow kOptions[] = {
    {OptionId::Help, "help", 'h', nullptr, kAlone, false, nullptr},
    {OptionId::Version, "version", 'V', nullptr, kAlone, false, nullptr},
    {OptionId::PasswordFile, "password-file", 0, "FILE", kRuns, false,
     "the password is the first line of FILE (UTF-8,\n"
     "without its line end, at most 65536 bytes);\n"
     "'-' reads standard input (without echo at a\n"
     "terminal, and twice to encrypt). Without this\n"
     "option the file is encrypted under a fresh session\n"
     "key wrapped with your key pair (key-blob mode):\n"
#ifdef _WIN32
     "the exchange pair in your default key container of\n"
     "the Microsoft Enhanced Cryptographic Provider,\n"
     "created on first use."},
#else
     "the pair is created in\n"
     "${XDG_DATA_HOME:-~/.local/share}/morva on first use."},
#endif
    {OptionId::NoProgress, "no-progress", 0, nullptr, kRuns, false,
#ifdef _WIN32
     "no progress line at a console."},
#else
     "no progress line on a terminal."},
#endif
    {OptionId::Quiet, "quiet", 'q', nullptr, kRuns, false,
     "no warnings, no run log and no progress line: a\n"
     "run that succeeds prints nothing."},
    {OptionId::Recursive, "recursive", 'r', nullptr, kRuns, true,
     "a SOURCE folder is walked, and its tree made again\n"
     "under DIR."},
    {OptionId::Force, "force", 'f', nullptr, kRuns, true,
     "overwrite outputs in DIR that are there and not\n"
     "empty; without it they are left as they are, and\n"
     "count as failed."},
    {OptionId::Verbose, "verbose", 'v', nullptr, kRuns, true,
     "a line for each file done, not only for each failed."},
    {OptionId::OutputDir, "output-dir", 0, "DIR", kRuns, true,
     "writes each SOURCE into the folder DIR (made if\n"
     "missing) under its own name; the password is read\n"
     "once for all of them."},
#ifdef _WIN32
    // Told of in the words after the list.
    {OptionId::Replace, "replace", 0, nullptr, CommandBit(Command::ImportKeyPair), false, nullptr},
#endif
};

const CommandRow kCommands[] = {
    {Command::Encrypt,
     "encrypt",
     {"SOURCE", "DESTINATION"},
     "expected SOURCE and DESTINATION",
     "SOURCE..."},
    {Command::Decrypt,
     "decrypt",
     {"SOURCE", "DESTINATION"},
     "expected SOURCE and DESTINATION",
     "SOURCE..."},
#ifdef _WIN32
    {Command::ExportKeyPair, "export-key-pair", {"FILE"}, nullptr, nullptr},
    {Command::ImportKeyPair, "import-key-pair", {"FILE"}, nullptr, nullptr},
#endif
};

const char kAbout[] = "Encrypts SOURCE into DESTINATION, or decrypts it back, with RC4.\n";

#ifdef _WIN32
const char kDetails[] =
    "The run log goes to standard output, error reports to standard error, then,\n"
    "after a failed run, one line that says what went wrong. Before a run,\n"
    "standard error warns of an empty or unreadable SOURCE and of a DESTINATION\n"
    "whose content the run overwrites. A run of more than a second shows its\n"
    "progress when standard error is a console.\n"
    "\n"
    "SOURCE '-' reads standard input; DESTINATION '-' writes standard output,\n"
    "and the run log then goes to standard error. Ciphertext is not written to a\n"
    "console.\n"
    "\n"
    "Ctrl-C or Ctrl-Break stops a run at its next read: the run reports it,\n"
    "closes everything and leaves DESTINATION incomplete; no further file is\n"
    "begun. A second one ends morva-cli at once.\n"
    "\n"
    "With --output-dir, a file that fails gets its line and the run goes on to the\n"
    "next one; a summary line ends the run, whose status is 1 if any file failed.\n"
    "\n"
    "export-key-pair writes your key pair to the new file FILE; import-key-pair\n"
    "makes the pair in FILE yours. FILE is a PRIVATEKEYBLOB (openssl's MSBLOB),\n"
    "to move the pair to or from another machine; it holds the private key\n"
    "unprotected. A different pair you have is replaced only with --replace.\n"
    "\n"
    "Exit status: 0 success, 1 the run (or a file of it) failed, 2 usage error,\n"
    "130 when Ctrl-C or Ctrl-Break stopped it.\n";
#else
const char kDetails[] =
    "The run log goes to standard output, error reports to standard error, then,\n"
    "after a failed run, one line that says what went wrong. Before a run,\n"
    "standard error warns of an empty or unreadable SOURCE and of a DESTINATION\n"
    "whose content the run overwrites. A run of more than a second shows its\n"
    "progress when standard error is a terminal.\n"
    "\n"
    "SOURCE '-' reads standard input; DESTINATION '-' writes standard output,\n"
    "and the run log then goes to standard error. Ciphertext is not written to a\n"
    "terminal.\n"
    "\n"
    "With --output-dir, a file that fails gets its line and the run goes on to the\n"
    "next one; a summary line ends the run, whose status is 1 if any file failed.\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM stops a run at its next read: the run reports it,\n"
    "closes everything and leaves DESTINATION incomplete; no further file is\n"
    "begun, and morva-cli ends by that signal, so that a shell's loop stops too.\n"
    "A second signal ends morva-cli at once.\n"
    "\n"
    "Exit status: 0 success, 1 the run (or a file of it) failed, 2 usage error,\n"
    "128 + the signal's number when a signal stopped it (130 for SIGINT, 143 for\n"
    "SIGTERM).\n";
#endif

// "--name", or "-x" for its letter. The strings are appended to, here and
// below, rather than made with a literal plus a string: GCC 12 for 32-bit
// targets warns falsely of overlapping copies in those.
std::string Form(const OptionRow& o, bool shortest)
{
    std::string form(1, '-');
    if (shortest && o.letter != 0) {
        form += o.letter;
    } else {
        form += '-';
        form += o.name;
    }
    return form;
}

// The option in a usage line: "[--password-file FILE]", "[-q]"; the one
// that makes the form for many files is no choice there: "--output-dir DIR".
std::string Usage(const OptionRow& o)
{
    const bool makesForm = o.id == OptionId::OutputDir;
    std::string usage = makesForm ? "" : "[";
    usage += Form(o, true);
    if (o.argument != nullptr) {
        usage += ' ';
        usage += o.argument;
    }
    if (!makesForm) {
        usage += ']';
    }
    return usage;
}

// The option that arg names, or null; value gets what follows a "=" in
// "--name=value" (and is null without one).
const OptionRow* Find(std::string_view arg, const char*& value)
{
    value = nullptr;
    for (const OptionRow& o : kOptions) {
        const std::string_view name = o.name;
        if (arg.size() == 2 && o.letter != 0 && arg[0] == '-' && arg[1] == o.letter) {
            return &o;
        }
        if (arg.substr(0, 2) != "--" || arg.substr(2, name.size()) != name) {
            continue;
        }
        const std::string_view rest = arg.substr(2 + name.size());
        if (rest.empty()) {
            return &o;
        }
        if (rest[0] == '=' && o.argument != nullptr) {
            value = arg.data() + 3 + name.size();
            return &o;
        }
    }
    return nullptr;
}

// Sets what option asks for; an empty result is success.
std::string Apply(const OptionRow& option, const char* value, Options& o)
{
    switch (option.id) {
    case OptionId::Help: o.action = Action::Help; break;
    case OptionId::Version: o.action = Action::Version; break;
    case OptionId::PasswordFile:
        if (o.passwordFile != nullptr) {
            return "--password-file given twice";
        }
        o.passwordFile = value;
        break;
    case OptionId::NoProgress: o.progress = false; break;
    case OptionId::Quiet: o.quiet = true; break;
    case OptionId::OutputDir:
        if (o.outputDir != nullptr) {
            return "--output-dir given twice";
        }
        o.outputDir = value;
        break;
    case OptionId::Recursive: o.recursive = true; break;
    case OptionId::Force: o.force = true; break;
    case OptionId::Verbose: o.verbose = true; break;
    case OptionId::Replace: o.replace = true; break;
    }
    return {};
}

// The usage of a command in the pieces that a line is broken between: its
// name, each option, and its operands together; manyFiles picks the form
// with --output-dir, which takes every option.
std::vector<std::string> UsageWords(const CommandRow& command, bool manyFiles)
{
    std::vector<std::string> words = {command.name};
    for (const OptionRow& o : kOptions) {
        if ((o.commands & CommandBit(command.command)) != 0 && (manyFiles || !o.manyFiles)) {
            words.push_back(Usage(o));
        }
    }
    if (manyFiles) {
        words.emplace_back(command.manyOperands);
        return words;
    }
    std::string operands;
    for (const char* operand : command.operands) {
        if (!operands.empty()) {
            operands += ' ';
        }
        operands += operand;
    }
    words.push_back(operands);
    return words;
}

// Appends words to text as lines of at most kWidth columns; a line that has to
// be broken goes on at column indent.
void AppendWrapped(std::string& text, std::size_t& column, const std::string& words,
                   std::size_t indent)
{
    if (column > indent && column + 1 + words.size() > kWidth) {
        text += '\n';
        text.append(indent, ' ');
        column = indent;
    } else if (column > 0 && text.back() != ' ') {
        text += ' ';
        ++column;
    }
    text += words;
    column += words.size();
}

}  // namespace

std::span<const OptionRow> OptionTable() { return kOptions; }
std::span<const CommandRow> CommandTable() { return kCommands; }

std::string Synopsis(const CommandRow& command, bool manyFiles)
{
    std::string text;
    for (const std::string& word : UsageWords(command, manyFiles && command.manyOperands)) {
        if (!text.empty()) {
            text += ' ';
        }
        text += word;
    }
    return text;
}

std::string ParseCommandLine(int argc, char** argv, Options& o)
{
    if (argc < 2) {
        return "no command given";
    }
    const std::string_view first = argv[1];
    const char* value = nullptr;
    if (const OptionRow* alone = Find(first, value);
        alone != nullptr && alone->commands == kAlone && argc == 2) {
        return Apply(*alone, value, o);
    }
    const CommandRow* command = nullptr;
    for (const CommandRow& c : kCommands) {
        if (first == c.name) {
            command = &c;
        }
    }
    if (command == nullptr) {
        return "unknown command '" + std::string(first) + "'";
    }
    o.command = command->command;
    std::string needs = command->name;
    needs += " needs";
    needs += Synopsis(*command).substr(std::string_view(command->name).size());

    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        // "-" alone is a name: standard input, where a command takes it.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            o.operands.emplace_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionRow* option = Find(a, value);
        if (option == nullptr || (option->commands & CommandBit(command->command)) == 0) {
            return "unknown option '" + std::string(a) + "'";
        }
        if (option->argument != nullptr && value == nullptr) {
            if (i + 1 >= argc) {
                std::string problem = Form(*option, false);
                problem += " needs a ";
                problem += option->argument;
                return problem;
            }
            value = argv[++i];
        }
        if (std::string problem = Apply(*option, value, o); !problem.empty()) {
            return problem;
        }
    }
    if (o.outputDir != nullptr) {
        if (o.outputDir[0] == '\0') {
            return "--output-dir is empty";
        }
        if (o.operands.empty()) {
            return "expected one SOURCE or more with --output-dir";
        }
        for (const std::string& source : o.operands) {
            if (source == kStandardStream) {
                return "standard input ('-') has no name to write under DIR";
            }
        }
    } else {
        for (const OptionRow& option : kOptions) {
            const bool given = (option.id == OptionId::Recursive && o.recursive) ||
                               (option.id == OptionId::Force && o.force) ||
                               (option.id == OptionId::Verbose && o.verbose);
            if (given) {
                return Form(option, false) + " goes with --output-dir";
            }
        }
        if (o.operands.size() != command->operands.size()) {
            return command->countProblem != nullptr ? command->countProblem : needs;
        }
    }
    if (o.passwordFile != nullptr && std::string_view(o.passwordFile) == kStandardStream &&
        !o.operands.empty() && o.operands[0] == kStandardStream && o.outputDir == nullptr) {
        return "standard input cannot be both the password file and SOURCE";
    }
    // An empty name is refused here, as the dialog refuses an empty path box
    // before any run.
    for (std::size_t i = 0; i < o.operands.size(); ++i) {
        if (o.operands[i].empty()) {
            if (command->countProblem == nullptr) {
                return needs;
            }
            std::string problem = command->operands[i];
            return problem += " is empty";
        }
    }
    return {};
}

bool ShowsProgress(const Options& o, bool errIsTerminal)
{
    return o.progress && !o.quiet && errIsTerminal;
}

std::string HelpText()
{
    std::string text;
    std::size_t column = 0;
    for (const CommandRow& c : kCommands) {
        for (const bool manyFiles : {false, true}) {
            if (manyFiles && c.manyOperands == nullptr) {
                continue;
            }
            text += text.empty() ? "Usage: morva-cli" : "       morva-cli";
            column = 16;
            const std::size_t indent = column + 1 + std::string_view(c.name).size() + 1;
            for (const std::string& word : UsageWords(c, manyFiles)) {
                AppendWrapped(text, column, word, indent);
            }
            text += '\n';
        }
    }
    // The options that stand alone, in both their forms, so that the help
    // tells of -V as of --version.
    text += "       morva-cli";
    std::string separator = " ";
    for (const OptionRow& o : kOptions) {
        if (o.commands == kAlone) {
            text += separator;
            if (o.letter != 0) {
                text += Form(o, true);
                text += " | ";
            }
            text += Form(o, false);
            separator = " | ";
        }
    }
    text += "\n\n";
    text += kAbout;
    text += '\n';
    for (const OptionRow& o : kOptions) {
        if (o.help == nullptr) {
            continue;
        }
        std::string left = "  ";
        if (o.letter != 0) {
            left += Form(o, true);
            left += ", ";
        }
        left += Form(o, false);
        if (o.argument != nullptr) {
            left += ' ';
            left += o.argument;
        }
        // A long option gets its words on the next line.
        if (left.size() + 2 > kHelpColumn) {
            left += '\n';
            left.append(kHelpColumn, ' ');
        } else {
            left.append(kHelpColumn - left.size(), ' ');
        }
        text += left;
        for (const char* line = o.help; *line != '\0';) {
            const std::string_view rest = line;
            const std::size_t end = rest.find('\n');
            text += rest.substr(0, end);
            text += '\n';
            if (end == std::string_view::npos) {
                break;
            }
            line += end + 1;
            text.append(kHelpColumn, ' ');
        }
    }
    text += '\n';
    text += kDetails;
    return text;
}

}  // namespace morva::cli
