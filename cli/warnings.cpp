#include "cli/warnings.h"

#include "cli/console.h"
#include "cli/explain.h"
#include "cli/file_facts.h"
#ifndef _WIN32
#include "platform/key_store_refusal.h"
#endif

#include <cerrno>

namespace morva::cli {
namespace {

// Whether the layer refuses destination as a key that no run writes over. It
// reads the file to tell a private key, so it is asked last, and only of a
// destination that would otherwise be warned of.
bool KeptAsAKey(const std::string& destination)
{
#ifndef _WIN32
    return !morva::platform::KeyFileRefusal(destination, true).empty();
#else
    (void)destination;
    return false;
#endif
}

}  // namespace

std::vector<std::string> WarningsBefore(const std::string& source, const std::string& destination)
{
    std::vector<std::string> lines;
    // A stream ('-') has nothing to warn of before it is read or written.
    const bool sourceIsStream = source == "-";
    const bool destinationIsStream = destination == "-";
    // Nothing is opened here: a FIFO or a device must not be waited on or
    // read before the run refuses it.
    const FileFacts from = sourceIsStream ? FileFacts{0, false, true, 1} : FactsOf(source);
    std::string why;
    if (from.error != 0) {
        why = ErrnoText(from.error);
    } else if (from.directory) {
        why = ErrnoText(EISDIR);
    } else if (!from.regular) {
        why = "not a regular file";
    } else if (const int e = sourceIsStream ? 0 : ReadAccess(source); e != 0) {
        why = ErrnoText(e);
    }
    if (!why.empty()) {
        lines.push_back("morva-cli: warning: the source " + Shown(source) +
                        " cannot be read: " + why + "\n");
    } else if (from.size == 0) {
        lines.push_back("morva-cli: warning: the source " + Shown(source) + " is empty\n");
    }

    // A destination the run cannot write, or the source itself, gets its own
    // failure instead; so does a key that no run writes over.
    if (destinationIsStream) {
        return lines;
    }
    const FileFacts to = FactsOf(destination);
    if (to.error == 0 && to.regular && to.size > 0 && WriteAccess(destination) == 0 &&
        !(why.empty() && !sourceIsStream && SameFile(source, destination)) &&
        !KeptAsAKey(destination)) {
        lines.push_back("morva-cli: warning: the destination " + Shown(destination) +
                        " is not empty; the run overwrites its content\n");
    }
    return lines;
}

}  // namespace morva::cli
