// morva-cli: the file cipher engine for scripts and for people without a desktop.
//
//   morva-cli encrypt [OPTIONS] SOURCE DESTINATION
//   morva-cli decrypt [OPTIONS] SOURCE DESTINATION
//   morva-cli encrypt|decrypt [OPTIONS] --output-dir DIR SOURCE...
//
// Standard output gets the run log as the engine sets it into its log box
// (standard error does when standard output is the DESTINATION, '-'),
// standard error each report as the engine sets it into its error box, and
// after a failed run one line of morva-cli's own that says what went wrong.
// Before the run, standard error gets the dialog's two warnings; during a long
// run on a terminal, a progress line. -q leaves out all but the failures.
// Exit status: 0 when the run succeeded, 1 when it (or a file of many)
// failed, 2 for a usage error; a run that SIGINT or SIGTERM stopped ends
// morva-cli by that signal, which a shell shows as 128 + N.
//
// On Windows the same, but for what needs the POSIX layer's run watch: no
// progress line, and Ctrl-C ends the process as it does any console program.
// There morva-cli also moves the key pair in and out of the provider's
// container (export-key-pair, import-key-pair).
#include "cli/console.h"
#include "cli/explain.h"
#include "cli/file_facts.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/runs.h"
#include "platform/text.h"
#ifdef _WIN32
#include "cli/key_pair_windows.h"
#endif

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace morva::cli;

int UsageError(const std::string& problem)
{
    std::cerr << "morva-cli: " << problem << ". Try 'morva-cli --help'.\n";
    return kExitUsage;
}

#ifdef _WIN32
// export-key-pair FILE, import-key-pair [--replace] FILE.
int MoveKeyPair(const Options& o)
{
    WString file;
    if (!morva::text::Utf8ToUtf16(o.operands[0], file)) {
        return UsageError("FILE is not a valid path");
    }
    return o.command == Command::ImportKeyPair ? ImportKeyPair(file, o.replace)
                                               : ExportKeyPair(file);
}
#endif

}  // namespace

#ifdef _WIN32
// wmain below hands the arguments over as UTF-8.
int Run(int argc, char** argv)
#else
int main(int argc, char** argv)
#endif
{
    Console::PrepareProcess();

    Options o;
    if (const std::string problem = ParseCommandLine(argc, argv, o); !problem.empty()) {
        return UsageError(problem);
    }
    if (o.action == Action::Help) {
        std::cout << HelpText();
        return 0;
    }
    if (o.action == Action::Version) {
        std::cout << "morva-cli " MORVA_VERSION "\n";
        return 0;
    }
#ifdef _WIN32
    if (o.command == Command::ExportKeyPair || o.command == Command::ImportKeyPair) {
        return MoveKeyPair(o);
    }
#endif
#ifndef _WIN32
    // The reports go to standard error: a destination that is the file it
    // was sent to would have them written over the output. (One that is the
    // file of standard output is taken as '-', standard output itself.)
    if (o.outputDir == nullptr && IsFileOf(o.operands[1], 2)) {
        return UsageError("DESTINATION " + Shown(o.operands[1]) +
                          " is the file that standard error goes to, where the reports would "
                          "overwrite the output; name another DESTINATION");
    }
#endif
    // Without --password-file the run is in key-blob mode. An empty password
    // from a file would select that mode too, silently, so it is refused
    // there: a script whose password went missing must not get a file tied to
    // this machine's pair. A new password typed at a terminal is typed twice.
    WString password;
    if (o.passwordFile != nullptr) {
        if (const std::string problem =
                TakePassword(o.passwordFile, password, o.command == Command::Encrypt);
            !problem.empty()) {
            WipePassword(password);
            return UsageError(problem);
        }
    }
    const int status = RunFiles(o, password);
    WipePassword(password);
    return status;
}

#ifdef _WIN32
// The platform hands a program its arguments in UTF-16; as UTF-8 they reach
// the same code as on POSIX. A console shows the UTF-8 of morva-cli's lines as
// such while it runs.
int wmain(int argc, wchar_t** argv)
{
    // The console's code page outlives the program: it is given back.
    const UINT consolePage = GetConsoleOutputCP();
    if (consolePage != 0) {
        SetConsoleOutputCP(CP_UTF8);
    }

    std::vector<std::string> utf8(static_cast<std::size_t>(argc));
    std::vector<char*> pointers;
    for (int i = 0; i < argc; ++i) {
        if (!morva::text::Utf16ToUtf8(argv[i], utf8[static_cast<std::size_t>(i)])) {
            utf8.clear();
            break;
        }
        pointers.push_back(utf8[static_cast<std::size_t>(i)].data());
    }
    pointers.push_back(nullptr);
    const int status =
        utf8.empty() ? UsageError("an argument is not valid UTF-16") : Run(argc, pointers.data());
    if (consolePage != 0) {
        SetConsoleOutputCP(consolePage);
    }
    return status;
}
#endif
