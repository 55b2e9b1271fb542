// Open-file-description locks that carry the sharing rule to other processes.
//
// Four ranges of bytes at the top of the off_t range, where no file's data
// can be, stand for four facts about an open:
//   READERS     it reads              DENY_READ   it does not share reading
//   WRITERS     it writes             DENY_WRITE  it does not share writing
// An open takes one byte in each range that applies to it, then asks the
// system (F_OFD_GETLK, which passes over the description's own locks)
// whether any other description holds a byte of a range it must find free:
// reading needs DENY_READ free, writing DENY_WRITE, not sharing reading
// READERS, not sharing writing WRITERS. Closing the descriptor drops the
// locks, also when the process is killed.
//
// The lock type must suit the descriptor: a read lock needs a readable one, a
// write lock a writable one. A handle that reads takes read locks, a handle
// that only writes takes write locks. Two write locks on one byte conflict,
// so each handle takes a byte chosen at random and tries another when it is
// taken. The check asks about write locks over the whole range, which any
// lock there conflicts with; the system answers that also on a read-only
// descriptor.
//
// Locks are only ever tried (F_OFD_SETLK), never waited for. Two opens that
// race may both see the other and both refuse, which is safe. Where the file
// system has no such locks (EINVAL, ENOLCK, EOPNOTSUPP), the rule holds only
// among the handles of this process (file_table.h) and the open goes on.
#include "platform/posix/share_locks.h"

#include "platform/posix/file_table.h"
#include "platform/posix/internal.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <unistd.h>

namespace morva::layer {
namespace {

enum Range { kReaders, kWriters, kDenyRead, kDenyWrite, kRanges };

constexpr off_t kRangeLength = off_t{1} << 16;
constexpr off_t kFirstRange = std::numeric_limits<off_t>::max() - kRanges * kRangeLength + 1;
// Bytes tried in a range before the open gives up as if refused; with 65536
// bytes and a handful of handles on a file, the second try almost never runs.
constexpr int kTries = 32;

off_t RangeStart(Range r) { return kFirstRange + r * kRangeLength; }

bool Unsupported(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; }

off_t RandomByte()
{
    thread_local std::minstd_rand next(static_cast<unsigned>(
        ::getpid() ^ std::hash<std::thread::id>()(std::this_thread::get_id()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())));
    return static_cast<off_t>(next() % static_cast<unsigned long>(kRangeLength));
}

// 0 with a byte of r locked, EAGAIN when every try found its byte taken, or
// the errno of another failure.
int TakeByte(int fd, short type, Range r)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = RangeStart(r) + RandomByte();
        fl.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            return errno;
        }
    }
    return EAGAIN;
}

// 0 with held telling whether another description holds any byte of r, or
// the errno of the failure.
int HeldByOthers(int fd, Range r, bool& held)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = RangeStart(r);
    fl.l_len = kRangeLength;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        return errno;
    }
    held = fl.l_type != F_UNLCK;
    return 0;
}

}  // namespace

DWORD TakeShareLocks(int fd, unsigned access, unsigned share)
{
    const short type = (access & kRead) ? F_RDLCK : F_WRLCK;
    const bool takes[kRanges] = {
        (access & kRead) != 0,
        (access & kWrite) != 0,
        (share & kRead) == 0,
        (share & kWrite) == 0,
    };
    // Each range that must be free of others, and the fact that needs it.
    const bool checks[kRanges] = {
        (share & kRead) == 0,
        (share & kWrite) == 0,
        (access & kRead) != 0,
        (access & kWrite) != 0,
    };
    for (int r = 0; r < kRanges; ++r) {
        if (!takes[r]) {
            continue;
        }
        const int err = TakeByte(fd, type, static_cast<Range>(r));
        if (Unsupported(err)) {
            return 0;
        }
        if (err == EAGAIN) {
            return ERROR_SHARING_VIOLATION;
        }
        if (err != 0) {
            return ErrorFromErrno(err);
        }
    }
    for (int r = 0; r < kRanges; ++r) {
        if (!checks[r]) {
            continue;
        }
        bool held = false;
        const int err = HeldByOthers(fd, static_cast<Range>(r), held);
        if (Unsupported(err)) {
            return 0;
        }
        if (err != 0) {
            return ErrorFromErrno(err);
        }
        if (held) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    return 0;
}

}  // namespace morva::layer
