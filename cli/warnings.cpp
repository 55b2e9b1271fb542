#include "cli/warnings.h"

#include "cli/console.h"
#include "cli/explain.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::cli {

std::vector<std::string> WarningsBefore(const std::string& source, const std::string& destination)
{
    std::vector<std::string> lines;
    // Nothing is opened here: a FIFO or a device must not be waited on or
    // read before the run refuses it.
    struct stat st {};
    std::string why;
    if (::stat(source.c_str(), &st) != 0) {
        why = ErrnoText(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = ErrnoText(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (::access(source.c_str(), R_OK) != 0) {
        why = ErrnoText(errno);
    }
    if (!why.empty()) {
        lines.push_back("morva-cli: warning: the source " + Shown(source) +
                        " cannot be read: " + why + "\n");
    } else if (st.st_size == 0) {
        lines.push_back("morva-cli: warning: the source " + Shown(source) + " is empty\n");
    }

    // A destination the run cannot write, or the source itself, gets its own
    // failure instead.
    const bool sourceIsFile = why.empty();
    const dev_t sourceDev = st.st_dev;
    const ino_t sourceIno = st.st_ino;
    if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::access(destination.c_str(), W_OK) == 0 &&
        !(sourceIsFile && st.st_dev == sourceDev && st.st_ino == sourceIno)) {
        lines.push_back("morva-cli: warning: the destination " + Shown(destination) +
                        " is not empty; the run overwrites its content\n");
    }
    return lines;
}

}  // namespace morva::cli
