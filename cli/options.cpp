#include "cli/options.h"

#include <string_view>
#include <vector>

namespace morva::cli {

extern const char kUsage[] =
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

}  // namespace morva::cli
