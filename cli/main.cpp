// morva-cli: the file cipher engine for scripts and for people without a desktop.
//
//   morva-cli encrypt [OPTIONS] SOURCE DESTINATION
//   morva-cli decrypt [OPTIONS] SOURCE DESTINATION
//
// Standard output gets the run log as the engine sets it into its log box,
// standard error each report as the engine sets it into its error box, and
// after a failed run one line of morva-cli's own that says what went wrong.
// Before the run, standard error gets the dialog's two warnings; during a long
// run on a terminal, a progress line. Exit status: 0 when the run succeeded,
// 1 when it failed, 2 for a usage error, 128 + N when signal N stopped it.
//
// On Windows the same, with Ctrl-C and Ctrl-Break at the console for the
// signals. There morva-cli also moves the key pair in and out of the
// provider's container (export-key-pair, import-key-pair).
#include "cipher/cipher.h"
#include "cli/console.h"
#include "cli/explain.h"
#include "cli/file_facts.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/progress.h"
#include "cli/text_targets.h"
#include "cli/warnings.h"
#include "platform/run_watch.h"
#include "platform/text.h"
#ifdef _WIN32
#include "cli/key_pair_windows.h"
#else
#include "platform/key_store_refusal.h"
#endif

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace morva::cli;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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
    const std::string& sourceName = o.operands[0];
    const std::string& destinationName = o.operands[1];

#ifndef _WIN32
    // The run log goes to standard output and the reports to standard error:
    // a destination that is the file one of them was sent to (/dev/stdout, or
    // the very file of "> out") would have them written over the output.
    const struct {
        int fd;
        const char* stream;
        const char* lines;
    } streams[] = {{1, "standard output", "the run log"}, {2, "standard error", "the reports"}};
    for (const auto& s : streams) {
        if (IsFileOf(destinationName, s.fd)) {
            return UsageError("DESTINATION " + Shown(destinationName) + " is the file that " +
                              s.stream + " goes to, where " + s.lines +
                              " would overwrite the output; name another DESTINATION");
        }
    }
#endif
    // A name need not be UTF-8: an old file copied from Windows may be named
    // in Windows-1250. Its stray bytes reach the layer, which opens the file
    // of those very bytes, spelt as the text of names spells them.
    const WString source = morva::text::NameToUtf16(sourceName);
    const WString destination = morva::text::NameToUtf16(destinationName);
    // Without --password-file the run is in key-blob mode. An empty password
    // from a file would select that mode too, silently, so it is refused
    // there: a script whose password went missing must not get a file tied to
    // this machine's pair.
    WString password;
    if (o.passwordFile != nullptr) {
        if (const std::string problem = TakePassword(o.passwordFile, password); !problem.empty()) {
            WipePassword(password);
            return UsageError(problem);
        }
    }

    Console console;
    if (!o.quiet) {
        for (const std::string& line : WarningsBefore(sourceName, destinationName)) {
            console.Err(line);
        }
    }

    CLogTarget logBox(console);
    CErrorTarget errorBox(console);
    CFileCipher cipher(logBox, errorBox);
    bool ok = false;
    {
        morva::platform::RunWatch watch;
        InterruptGuard interrupts(watch);
        std::unique_ptr<ProgressLine> progress;
        if (ShowsProgress(o, console.ErrIsTerminal())) {
            progress = std::make_unique<ProgressLine>(console, watch);
        }
        ok = o.command == Command::Encrypt
                 ? cipher.EncipherFile(source.c_str(), destination.c_str(), password.c_str())
                 : cipher.DecipherFile(source.c_str(), destination.c_str(), password.c_str());
        if (progress) {
            progress->Stop();
        }
    }
    WipePassword(password);

    if (const int e = console.OutputError(); e != 0) {
        console.Err("morva-cli: cannot write the run log to standard output: " + ErrnoText(e) +
                    "\n");
    }
    RunContext context;
    context.passwordMode = o.passwordFile != nullptr;
    context.source = sourceName;
    context.destination = destinationName;
    context.signal = InterruptGuard::Received();
#ifndef _WIN32
    context.storeRefusal = morva::platform::KeyStoreRefusal();
#endif
    if (!ok && errorBox.First()) {
        console.Err(Explain(*errorBox.First(), context));
    }
    if (ok && context.signal != 0) {
        console.Err(std::string("morva-cli: ") + SignalName(context.signal) +
                    " came when the run was complete; " + Shown(destinationName) + " is whole\n");
    }
    if (context.signal != 0) {
        return ExitStatusOf(context.signal);
    }
    return ok ? 0 : kExitFailure;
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
