// The last-error value, string length, the errno mapping and failing a call.
#include "platform/posix/internal.h"

#include <cerrno>

namespace {
// Keeps a last-error code for each thread, so one thread's failure never overwrites another's;
// ErrorFromErrno only translates an errno value, and it takes Fail or SetLastError to store the
// result.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

int lstrlenW(LPCWSTR lpString)
{
    // Null counts as an empty string; without this the loop would read through it.
    if (lpString == nullptr) {
        return 0;
    }
    int n = 0;
    while (lpString[n] != 0) {
        ++n;
    }
    return n;
}

namespace morva::layer {

// Lets a BOOL function record its code and give up in one statement, as in return
// Fail(ERROR_INVALID_HANDLE).
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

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
    // Several causes share a code, so the errno cannot be recovered from it.
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EILSEQ:
    case ELOOP: return ERROR_INVALID_NAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    // An errno not listed, such as EINTR, still comes out as a failure.
    default: return ERROR_IO_DEVICE;
    }
}

}  // namespace morva::layer
