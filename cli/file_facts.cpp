#include "cli/file_facts.h"

#include <cerrno>
#include <sys/stat.h>

#ifdef _WIN32
#include "platform/platform.h"
#include "platform/text.h"

#include <io.h>
#else
#include <unistd.h>
#endif

namespace morva::cli {

#ifdef _WIN32
namespace {

// The platform's calls take the wide name; a name that is no UTF-8 leads to
// no file.
bool Wide(const std::string& path, std::basic_string<WCHAR>& wide)
{
    return morva::text::Utf8ToUtf16(path, wide);
}

int Access(const std::string& path, int mode)
{
    std::basic_string<WCHAR> wide;
    if (!Wide(path, wide)) {
        return ENOENT;
    }
    return ::_waccess(reinterpret_cast<const wchar_t*>(wide.c_str()), mode) == 0 ? 0 : errno;
}

// The volume and the file's index, the platform's identity of a file; opened
// for no access at all, so nothing is read and nobody is locked out.
bool Identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    std::basic_string<WCHAR> wide;
    if (!Wide(path, wide)) {
        return false;
    }
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
    CloseHandle(h);
    return ok;
}

}  // namespace

FileFacts FactsOf(const std::string& path)
{
    FileFacts facts;
    std::basic_string<WCHAR> wide;
    struct _stat64 st {};
    if (!Wide(path, wide)) {
        facts.error = ENOENT;
    } else if (::_wstat64(reinterpret_cast<const wchar_t*>(wide.c_str()), &st) != 0) {
        facts.error = errno;
    } else {
        facts.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
        facts.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
        facts.size = st.st_size;
    }
    return facts;
}

// The run-time's own access check: read needs the file to exist, write that it
// is not read-only.
int ReadAccess(const std::string& path) { return Access(path, 4); }
int WriteAccess(const std::string& path) { return Access(path, 2); }

bool SameFile(const std::string& a, const std::string& b)
{
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return Identity(a, x) && Identity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

#else

FileFacts FactsOf(const std::string& path)
{
    FileFacts facts;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        facts.error = errno;
    } else {
        facts.directory = S_ISDIR(st.st_mode);
        facts.regular = S_ISREG(st.st_mode);
        facts.size = st.st_size;
    }
    return facts;
}

int ReadAccess(const std::string& path) { return ::access(path.c_str(), R_OK) == 0 ? 0 : errno; }
int WriteAccess(const std::string& path) { return ::access(path.c_str(), W_OK) == 0 ? 0 : errno; }

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool IsFileOf(const std::string& path, int fd)
{
    struct stat x {
    }, y{};
    return ::fstat(fd, &x) == 0 && S_ISREG(x.st_mode) && ::stat(path.c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

#endif

}  // namespace morva::cli
