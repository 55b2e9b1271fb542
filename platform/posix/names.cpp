// Name checks of CreateFileW.
#include "platform/posix/names.h"

#include "platform/posix/internal.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>

namespace morva::layer {
namespace {

// True when the last component of the path holds blanks and nothing else.
// The desktop platform strips trailing blanks from names, so such a name
// never names a file there; here it would create one called "   ".
bool LastComponentIsBlanks(const std::string& path)
{
    std::string::size_type end = path.size();
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    std::string::size_type begin = path.rfind('/', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (begin >= end) {
        return false;
    }
    for (std::string::size_type i = begin; i < end; ++i) {
        if (path[i] != ' ') {
            return false;
        }
    }
    return true;
}

}  // namespace

DWORD PathOfName(LPCWSTR name, std::string& path)
{
    // Names of any bytes, so that a file whose name is no UTF-8 opens too.
    if (!morva::text::NameFromUtf16(name, path)) {
        return ERROR_INVALID_NAME;
    }
    if (path.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (LastComponentIsBlanks(path)) {
        return ERROR_INVALID_NAME;
    }
    if (path.size() >= PATH_MAX) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return 0;
}

DWORD MissingNameError(const std::string& path)
{
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const std::string::size_type slash = path.rfind('/', end - 1);
    std::string parent;
    if (slash == std::string::npos) {
        parent = ".";
    } else if (slash == 0) {
        parent = "/";
    } else {
        parent = path.substr(0, slash);
    }
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
    return S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace morva::layer
