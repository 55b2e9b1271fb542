// The last-error value, string length, text conversion and the errno mapping.
#include "internal.h"

#include <cerrno>

namespace {
// Kept per thread, so a failing call on one thread cannot replace the code another has yet to
// read.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

int lstrlenW(LPCWSTR lpString)
{
    if (lpString == nullptr)
        return 0;
    int n = 0;
    while (lpString[n] != 0)
        ++n;
    return n;
}

namespace morva::layer {

// Several errno values share a code, so the original cannot be recovered from the result; a value
// not listed becomes ERROR_IO_DEVICE.
DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EILSEQ:
    case ELOOP: return ERROR_INVALID_NAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_IO_DEVICE;
    }
}

// Strict conversion: an unpaired surrogate gives false, and out then holds just the text before
// it. Null gives an empty string and true.
bool Utf16ToUtf8(LPCWSTR text, std::string& out)
{
    out.clear();
    if (text == nullptr)
        return true;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // At the end of the text this reads the terminator, and 0 fails the range test, so the
            // loop cannot run past it.
            char32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, which the four-byte branch
            // writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The top five bits, then the low six: 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

}  // namespace morva::layer
