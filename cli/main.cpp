// morva-cli: the file cipher engine for scripts and for people without a desktop.
//
//   morva-cli encrypt [--password-file FILE] SOURCE DESTINATION
//   morva-cli decrypt [--password-file FILE] SOURCE DESTINATION
//
// Standard output gets the run log as the engine sets it into its log box,
// standard error each report as the engine sets it into its error box. Exit
// status: 0 when the run succeeded, 1 when it failed, 2 for a usage error.
#include "cipher/cipher.h"
#include "platform/text.h"

#ifdef _WIN32
#include "cli/key_pair_windows.h"

#include <fcntl.h>
#include <io.h>

#include <filesystem>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: morva-cli encrypt [--password-file FILE] SOURCE DESTINATION\n"
    "       morva-cli decrypt [--password-file FILE] SOURCE DESTINATION\n"
    "       morva-cli --help | --version\n"
    "\n"
    "Encrypts SOURCE into DESTINATION, or decrypts it back, with RC4.\n"
    "\n"
    "  --password-file FILE  the password is the first line of FILE (UTF-8,\n"
    "                        without its line end); '-' reads standard input.\n"
    "                        Without it, or with an empty first line, the file\n"
    "                        is encrypted under a fresh session key wrapped with\n"
#ifdef _WIN32
    "                        your key pair (key-blob mode): the exchange pair in\n"
    "                        your default key container of the Microsoft Enhanced\n"
    "                        Cryptographic Provider, created on first use.\n"
    "\n"
    "       morva-cli export-key-pair FILE\n"
    "       morva-cli import-key-pair [--replace] FILE\n"
    "\n"
    "Writes your key pair to the new file FILE, or makes the pair in FILE yours,\n"
    "as a PRIVATEKEYBLOB (openssl's MSBLOB), to move it to or from another\n"
    "machine. FILE holds the private key unprotected. A different pair you have\n"
    "is replaced only with --replace.\n"
#else
    "                        your key pair (key-blob mode), which is created in\n"
    "                        ${XDG_DATA_HOME:-~/.local/share}/morva on first use.\n"
#endif
    "\n"
    "The run log goes to standard output, error reports to standard error.\n"
    "Exit status: 0 success, 1 the run failed, 2 usage error.\n";

int UsageError(const std::string& problem)
{
    std::cerr << "morva-cli: " << problem << ". Try 'morva-cli --help'.\n";
    return kExitUsage;
}

// Writes UTF-16 text as UTF-8; a unit that is no valid UTF-16 shows as U+FFFD.
void WriteText(std::FILE* stream, const WString& text)
{
    std::string utf8;
    if (!morva::text::Utf16ToUtf8(text.c_str(), utf8)) {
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
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

class CStreamTarget : public ITextTarget {
public:
    explicit CStreamTarget(std::FILE* stream) : m_stream(stream) {}
    void SetText(const WString& text) override { WriteText(m_stream, text); }

private:
    std::FILE* m_stream;
};

// Overwrites memory in a way the compiler keeps.
void SecureWipe(void* p, std::size_t n)
{
#ifdef _WIN32
    SecureZeroMemory(p, n);
#else
    explicit_bzero(p, n);
#endif
}

// Overwrites a secret before its storage is given back.
void Wipe(std::string& s)
{
    if (!s.empty()) {
        SecureWipe(s.data(), s.size());
    }
    s.clear();
}
void Wipe(WString& s)
{
    if (!s.empty()) {
        SecureWipe(s.data(), s.size() * sizeof(WCHAR));
    }
    s.clear();
}

// The first line of the password file without its LF or CR LF.
bool ReadPassword(const std::string& file, std::string& line)
{
    std::ifstream in;
    std::istream* stream = &std::cin;
    if (file != "-") {
#ifdef _WIN32
        // By its wide name: a narrow one would go through the ANSI code page.
        WString wide;
        if (!morva::text::Utf8ToUtf16(file, wide)) {
            return false;
        }
        in.open(std::filesystem::path(wide), std::ios::binary);
#else
        in.open(file, std::ios::binary);
#endif
        if (!in) {
            return false;
        }
        stream = &in;
    }
    std::getline(*stream, line);
    if (stream->bad()) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

}  // namespace

#ifdef _WIN32
int Run(int argc, char** argv)
#else
int main(int argc, char** argv)
#endif
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return UsageError("no command given");
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "morva-cli " MORVA_VERSION "\n";
        return 0;
    }

    const std::string_view command = args[0];
#ifdef _WIN32
    if (command == "export-key-pair" || command == "import-key-pair") {
        const bool import = command == "import-key-pair";
        const bool replace = import && args.size() == 3 && args[1] == "--replace";
        if (args.size() != (replace ? 3u : 2u) || args.back().empty()) {
            return UsageError(std::string(command) + " needs " + (import ? "[--replace] " : "") +
                              "FILE");
        }
        WString file;
        if (!morva::text::Utf8ToUtf16(args.back(), file)) {
            return UsageError("FILE is not a valid path");
        }
        return import ? morva::cli::ImportKeyPair(file, replace) : morva::cli::ExportKeyPair(file);
    }
#endif
    if (command != "encrypt" && command != "decrypt") {
        return UsageError("unknown command '" + std::string(command) + "'");
    }

    const char* passwordFile = nullptr;
    std::vector<std::string_view> paths;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && a == "--password-file") {
            if (i + 1 >= args.size()) {
                return UsageError("--password-file needs a FILE");
            }
            if (passwordFile != nullptr) {
                return UsageError("--password-file given twice");
            }
            passwordFile = argv[1 + ++i];
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option '" + std::string(a) + "'");
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        return UsageError("expected SOURCE and DESTINATION");
    }

    // An empty name is refused here, as the dialog refuses an empty path box
    // before any run.
    if (paths[0].empty()) {
        return UsageError("SOURCE is empty");
    }
    if (paths[1].empty()) {
        return UsageError("DESTINATION is empty");
    }
    WString source, destination;
    if (!morva::text::Utf8ToUtf16(paths[0], source)) {
        return UsageError("SOURCE is not a valid UTF-8 path");
    }
    if (!morva::text::Utf8ToUtf16(paths[1], destination)) {
        return UsageError("DESTINATION is not a valid UTF-8 path");
    }

    // An empty password selects key-blob mode, as an empty password box does.
    WString password;
    if (passwordFile != nullptr) {
        std::string line;
        if (!ReadPassword(passwordFile, line)) {
            Wipe(line);
            return UsageError("cannot read the password file '" + std::string(passwordFile) + "'");
        }
        const bool valid = morva::text::Utf8ToUtf16(line, password);
        Wipe(line);
        if (!valid) {
            Wipe(password);
            return UsageError("the password file does not hold valid UTF-8");
        }
    }

    CStreamTarget logBox(stdout);
    CStreamTarget errorBox(stderr);
    CFileCipher cipher(logBox, errorBox);
    const bool ok =
        command == "encrypt"
            ? cipher.EncipherFile(source.c_str(), destination.c_str(), password.c_str())
            : cipher.DecipherFile(source.c_str(), destination.c_str(), password.c_str());
    Wipe(password);
    return ok ? 0 : kExitFailure;
}

#ifdef _WIN32
// The platform hands a program its arguments in UTF-16; as UTF-8 they reach
// the same code as on POSIX. The standard streams are binary, so that the run
// log's lines end in a line feed alone, as on Linux, and a password read from
// standard input arrives as it was sent. A console shows the UTF-8 as such.
int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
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
