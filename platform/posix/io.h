// Small POSIX I/O helpers of the layer: system calls retried when a signal
// interrupts them, and transfers that loop until every byte is through.
// Their errors come back as the platform's codes, 0 meaning success.
#pragma once

#include "platform/platform.h"

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace morva::layer {

// Runs call, a system call that fails with -1 and errno, again for as long as
// a signal interrupts it; gives what the last run returned.
template <class Call>
auto RetryOnInterrupt(Call call) -> decltype(call())
{
    for (;;) {
        const auto r = call();
        if (r != -1 || errno != EINTR) {
            return r;
        }
    }
}

// The offset of a stream's transfers: wherever the descriptor's own offset is,
// in order (read and write rather than pread and pwrite, which a pipe or a
// terminal refuses).
constexpr off_t kStreamOffset = -1;

// Writes n bytes of in at the offset at (or kStreamOffset), from done on, looping over short
// writes and interruptions; done counts what reached the file.
DWORD WriteAt(int fd, const unsigned char* in, std::size_t n, off_t at, std::size_t& done);

// Reads up to n bytes at the offset at (or kStreamOffset) into out, looping over short reads and
// interruptions until n bytes or the end of the file; got counts them.
DWORD ReadAt(int fd, unsigned char* out, std::size_t n, off_t at, std::size_t& got);

}  // namespace morva::layer
