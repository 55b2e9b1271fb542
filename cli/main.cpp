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
// On Windows the same, but for what needs the POSIX layer's run watch: no
// progress line, and Ctrl-C ends the process as it does any console program.
// There morva-cli also moves the key pair in and out of the provider's
// container (export-key-pair, import-key-pair).
#include "cipher/cipher.h"
#include "cli/console.h"
#include "cli/explain.h"
#include "cli/password.h"
#include "cli/warnings.h"
#include "platform/text.h"
#ifdef _WIN32
#include "cli/key_pair_windows.h"
#else
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "platform/key_store_refusal.h"
#include "platform/run_watch.h"
#endif

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace morva::cli;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
#ifndef _WIN32
constexpr int kExitSignal = 128;
#endif

const char kUsage[] =
    "Usage: morva-cli encrypt [--password-file FILE] SOURCE DESTINATION\n"
    "       morva-cli decrypt [--password-file FILE] SOURCE DESTINATION\n"
#ifdef _WIN32
    "       morva-cli export-key-pair FILE\n"
    "       morva-cli import-key-pair [--replace] FILE\n"
#endif
    "       morva-cli --help | --version\n"
    "\n"
    "Encrypts SOURCE into DESTINATION, or decrypts it back, with RC4.\n"
    "\n"
    "  --password-file FILE  the password is the first line of FILE (UTF-8,\n"
    "                        without its line end, at most 65536 bytes);\n"
    "                        '-' reads standard input (without echo at a\n"
    "                        terminal). Without this option the file is\n"
    "                        encrypted under a fresh session key wrapped with\n"
#ifdef _WIN32
    "                        your key pair (key-blob mode): the exchange pair in\n"
    "                        your default key container of the Microsoft Enhanced\n"
    "                        Cryptographic Provider, created on first use.\n"
    "  --no-progress         accepted for scripts; no progress line shows here.\n"
    "  -q, --quiet           no warnings before the run.\n"
    "\n"
    "The run log goes to standard output, error reports to standard error, then,\n"
    "after a failed run, one line that says what went wrong. Before a run,\n"
    "standard error warns of an empty or unreadable SOURCE and of a DESTINATION\n"
    "whose content the run overwrites.\n"
    "\n"
    "export-key-pair writes your key pair to the new file FILE; import-key-pair\n"
    "makes the pair in FILE yours. FILE is a PRIVATEKEYBLOB (openssl's MSBLOB),\n"
    "to move the pair to or from another machine; it holds the private key\n"
    "unprotected. A different pair you have is replaced only with --replace.\n"
    "\n"
    "Exit status: 0 success, 1 the run failed, 2 usage error.\n";
#else
    "                        your key pair (key-blob mode), which is created in\n"
    "                        ${XDG_DATA_HOME:-~/.local/share}/morva on first use.\n"
    "  --no-progress         no progress line on a terminal.\n"
    "  -q, --quiet           no warnings before the run and no progress line.\n"
    "\n"
    "The run log goes to standard output, error reports to standard error, then,\n"
    "after a failed run, one line that says what went wrong. Before a run,\n"
    "standard error warns of an empty or unreadable SOURCE and of a DESTINATION\n"
    "whose content the run overwrites. A run of more than a second shows its\n"
    "progress when standard error is a terminal.\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM stops a run at its next read: the run reports it,\n"
    "closes everything and leaves DESTINATION incomplete. A second signal ends\n"
    "morva-cli at once.\n"
    "\n"
    "Exit status: 0 success, 1 the run failed, 2 usage error, 128 + the signal's\n"
    "number when a signal stopped it (130 for SIGINT, 143 for SIGTERM).\n";
#endif

int UsageError(const std::string& problem)
{
    std::cerr << "morva-cli: " << problem << ". Try 'morva-cli --help'.\n";
    return kExitUsage;
}

// UTF-16 text as UTF-8; a unit that is no valid UTF-16 shows as U+FFFD.
std::string Utf8Of(const WString& text)
{
    std::string utf8;
    if (morva::text::Utf16ToUtf8(text.c_str(), utf8)) {
        return utf8;
    }
    WString clean = text;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const WCHAR c = clean[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 && clean[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            clean[i] = 0xFFFD;
        }
    }
    morva::text::Utf16ToUtf8(clean.c_str(), utf8);
    return utf8;
}

// The engine's log box: standard output.
class CLogTarget : public ITextTarget {
public:
    explicit CLogTarget(Console& console) : m_console(console) {}
    void SetText(const WString& text) override { m_console.Out(Utf8Of(text)); }

private:
    Console& m_console;
};

// The engine's error box: standard error, keeping the first report of the
// run, the failure that ended it; later ones come from its clean-up.
class CErrorTarget : public ITextTarget {
public:
    explicit CErrorTarget(Console& console) : m_console(console) {}
    void SetText(const WString& text) override
    {
        const std::string utf8 = Utf8Of(text);
        m_console.Report(utf8);
        Failure f;
        if (!m_first && ParseReport(utf8, f)) {
            m_first = f;
        }
    }
    const std::optional<Failure>& First() const { return m_first; }

private:
    Console& m_console;
    std::optional<Failure> m_first;
};

struct Options {
    Command command = Command::Encrypt;
    const char* passwordFile = nullptr;
    bool progress = true;
    bool quiet = false;
    std::string source, destination;
};

// Parses the arguments after the command; an empty result is success.
std::string ParseOptions(int argc, char** argv, Options& o)
{
    std::vector<std::string_view> paths;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            paths.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--password-file" || a.rfind("--password-file=", 0) == 0) {
            if (o.passwordFile != nullptr) {
                return "--password-file given twice";
            }
            if (a == "--password-file") {
                if (i + 1 >= argc) {
                    return "--password-file needs a FILE";
                }
                o.passwordFile = argv[++i];
            } else {
                o.passwordFile = argv[i] + std::string_view("--password-file=").size();
            }
        } else if (a == "--no-progress") {
            o.progress = false;
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else {
            return "unknown option '" + std::string(a) + "'";
        }
    }
    if (paths.size() != 2) {
        return "expected SOURCE and DESTINATION";
    }
    // An empty name is refused here, as the dialog refuses an empty path box
    // before any run.
    if (paths[0].empty()) {
        return "SOURCE is empty";
    }
    if (paths[1].empty()) {
        return "DESTINATION is empty";
    }
    o.source = paths[0];
    o.destination = paths[1];
    return {};
}

// The password of the run, or the usage error that refuses it.
std::string TakePassword(const char* file, WString& password)
{
    std::string line;
    int err = 0;
    const PasswordRead read = ReadPassword(file, line, err);
    const std::string named =
        std::string_view(file) == "-" ? "standard input" : "the password file " + Shown(file);
    const char* const keyBlob = "; leave out --password-file for key-blob mode";
    switch (read) {
    case PasswordRead::Ok: break;
    case PasswordRead::CannotOpen:
    case PasswordRead::CannotRead: return "cannot read " + named + ": " + ErrnoText(err);
    case PasswordRead::TooLong:
        return "the first line of " + named + " is longer than " +
               std::to_string(kMaxPasswordBytes) + " bytes";
    case PasswordRead::HasNul: return "the first line of " + named + " holds a NUL byte";
    case PasswordRead::EmptyLine: return "the first line of " + named + " is empty" + keyBlob;
    case PasswordRead::EmptyFile: return named + " is empty" + keyBlob;
    }
    const bool valid = morva::text::Utf8ToUtf16(line, password);
    Wipe(line);
    if (!valid) {
        return named + " does not hold valid UTF-8";
    }
    return {};
}

void WipePassword(WString& s)
{
    if (!s.empty()) {
        WipeBytes(s.data(), s.size() * sizeof(WCHAR));
    }
    s.clear();
}

#ifdef _WIN32
// export-key-pair FILE, import-key-pair [--replace] FILE.
int MoveKeyPair(int argc, char** argv)
{
    const std::string_view command = argv[1];
    const bool import = command == "import-key-pair";
    const bool replace = import && argc == 4 && std::string_view(argv[2]) == "--replace";
    if (argc != (replace ? 4 : 3) || argv[argc - 1][0] == '\0') {
        return UsageError(std::string(command) + " needs " + (import ? "[--replace] " : "") +
                          "FILE");
    }
    WString file;
    if (!morva::text::Utf8ToUtf16(argv[argc - 1], file)) {
        return UsageError("FILE is not a valid path");
    }
    return import ? ImportKeyPair(file, replace) : ExportKeyPair(file);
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

    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc < 2) {
        return UsageError("no command given");
    }
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::cout << "morva-cli " MORVA_VERSION "\n";
        return 0;
    }
#ifdef _WIN32
    if (first == "export-key-pair" || first == "import-key-pair") {
        return MoveKeyPair(argc, argv);
    }
#endif
    Options o;
    if (first == "encrypt") {
        o.command = Command::Encrypt;
    } else if (first == "decrypt") {
        o.command = Command::Decrypt;
    } else {
        return UsageError("unknown command '" + std::string(first) + "'");
    }
    if (const std::string problem = ParseOptions(argc, argv, o); !problem.empty()) {
        return UsageError(problem);
    }

    WString source, destination;
    if (!morva::text::Utf8ToUtf16(o.source, source)) {
        return UsageError("SOURCE is not a valid UTF-8 path");
    }
    if (!morva::text::Utf8ToUtf16(o.destination, destination)) {
        return UsageError("DESTINATION is not a valid UTF-8 path");
    }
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
        for (const std::string& line : WarningsBefore(o.source, o.destination)) {
            console.Err(line);
        }
    }

    CLogTarget logBox(console);
    CErrorTarget errorBox(console);
    CFileCipher cipher(logBox, errorBox);
    bool ok = false;
    {
#ifndef _WIN32
        morva::platform::RunWatch watch;
        InterruptGuard interrupts(watch);
        std::unique_ptr<ProgressLine> progress;
        if (o.progress && !o.quiet && console.ErrIsTerminal()) {
            progress = std::make_unique<ProgressLine>(console, watch);
        }
#endif
        ok = o.command == Command::Encrypt
                 ? cipher.EncipherFile(source.c_str(), destination.c_str(), password.c_str())
                 : cipher.DecipherFile(source.c_str(), destination.c_str(), password.c_str());
#ifndef _WIN32
        if (progress) {
            progress->Stop();
        }
#endif
    }
    WipePassword(password);

    if (const int e = console.OutputError(); e != 0) {
        console.Err("morva-cli: cannot write the run log to standard output: " + ErrnoText(e) +
                    "\n");
    }
    RunContext context;
    context.command = o.command;
    context.passwordMode = o.passwordFile != nullptr;
    context.source = o.source;
    context.destination = o.destination;
#ifndef _WIN32
    context.signal = InterruptGuard::Received();
    context.storeRefusal = morva::platform::KeyStoreRefusal();
#endif
    if (!ok && errorBox.First()) {
        console.Err(Explain(*errorBox.First(), context));
    }
#ifndef _WIN32
    if (ok && context.signal != 0) {
        console.Err(std::string("morva-cli: ") + SignalName(context.signal) +
                    " came when the run was complete; " + Shown(o.destination) + " is whole\n");
    }
    if (context.signal != 0) {
        return kExitSignal + context.signal;
    }
#endif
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
