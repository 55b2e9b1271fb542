// Transfers that loop until every byte is through.
#include "platform/posix/io.h"

#include "platform/posix/internal.h"

#include <unistd.h>

namespace morva::layer {

// done is the caller's to set and is not reset here; at belongs to in[0], so n 10, done 4 and at
// 100 sends 6 bytes to offset 104.
DWORD WriteAt(int fd, const unsigned char* in, std::size_t n, off_t at, std::size_t& done)
{
    while (done < n) {
        const ssize_t w = RetryOnInterrupt([&] {
            return at == kStreamOffset
                       ? ::write(fd, in + done, n - done)
                       : ::pwrite(fd, in + done, n - done, at + static_cast<off_t>(done));
        });
        if (w < 0) {
            return ErrorFromErrno(errno);
        }
        // A write of nothing sets no errno and leaves done as it was, so another round could loop
        // forever.
        if (w == 0) {
            return ERROR_DISK_FULL;
        }
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

DWORD ReadAt(int fd, unsigned char* out, std::size_t n, off_t at, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = RetryOnInterrupt([&] {
            return at == kStreamOffset
                       ? ::read(fd, out + got, n - got)
                       : ::pread(fd, out + got, n - got, at + static_cast<off_t>(got));
        });
        if (r < 0) {
            // got still counts the earlier rounds, whose bytes are already in out.
            return ErrorFromErrno(errno);
        }
        // The end of the file is a success, told by got staying below n.
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

}  // namespace morva::layer
