// Checks of the file calls that the portable and the POSIX files suites share.
#pragma once

#include "platform/platform.h"
#include "tests/support/bytes.h"
#include "tests/support/conformance.h"

#include <gtest/gtest.h>

namespace morva::test {

// The code with which CreateFileW of name fails; 0, with the handle closed,
// when it opens.
inline DWORD OpenFailure(const WString& name, DWORD access, DWORD share, DWORD disposition)
{
    SetLastError(0);
    HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    EXPECT_TRUE(CloseHandle(h));
    return 0;
}

// Every file call refuses h as no handle, and reads nothing; CloseHandle too
// unless closing is left out.
inline void ExpectNoHandle(HANDLE h, bool close = true)
{
    auto refused = [](BOOL r) {
        return r == FALSE && GetLastError() == Code(ERROR_INVALID_HANDLE);
    };
    char buf[8];
    DWORD count = 99;
    LARGE_INTEGER size{};
    EXPECT_TRUE(refused(ReadFile(h, buf, 8, &count, nullptr)));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(refused(WriteFile(h, "x", 1, &count, nullptr)));
    EXPECT_TRUE(refused(SetEndOfFile(h)));
    EXPECT_TRUE(refused(FlushFileBuffers(h)));
    EXPECT_TRUE(refused(GetFileSizeEx(h, &size)));
    if (close) {
        EXPECT_TRUE(refused(CloseHandle(h)));
    }
}

}  // namespace morva::test
