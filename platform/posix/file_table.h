// The open files of the process: handle values, the sharing rule among this
// process's handles, and the one lock that every file call holds.
//
// Handles are keys into a table, never pointers, so a stale or made-up value
// is refused instead of dereferenced; values are never reused in a process.
// One mutex guards the table and every handle's state; each call takes it
// once, and holds it to its end. A handle's worker threads never take it (see
// buffered_file.h), so a call may wait for them while it holds it.
#pragma once

#include "platform/platform.h"
#include "platform/posix/buffered_file.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace morva::layer {

// Access and sharing reduced to two bits; a lookup may ask for neither.
constexpr unsigned kRead = 1;
constexpr unsigned kWrite = 2;
constexpr unsigned kAnyAccess = 0;

// The file of a handle, found for a call that needs access (kRead, kWrite or
// kAnyAccess), with the table's lock held for as long as this lives.
class Lookup {
public:
    Lookup(HANDLE handle, unsigned access);
    // False when the handle is not open (ERROR_INVALID_HANDLE) or not open for
    // that access (ERROR_ACCESS_DENIED); Error() tells which.
    explicit operator bool() const { return file_ != nullptr; }
    DWORD Error() const { return error_; }
    BufferedFile* operator->() const { return file_; }

private:
    std::unique_lock<std::mutex> lock_;
    BufferedFile* file_ = nullptr;
    DWORD error_ = 0;
};

// The table as an open or a close changes it, with its lock held for as long
// as this lives.
class FileTable {
public:
    FileTable();

    // The sharing rule, by the file's identity, so that one file under two
    // names is still one file: ERROR_SHARING_VIOLATION when another handle of
    // this process to the file st describes does not let others do what access
    // asks, or does what share does not let others do; 0 otherwise. Where a
    // writer is among the handles of the file, direct comes back true and
    // every other handle of it goes direct (BufferedFile::GoDirect).
    DWORD Admit(const struct stat& st, unsigned access, unsigned share, bool& direct);

    // A new handle of file, open for access and sharing share; null when the
    // table cannot grow.
    HANDLE Add(std::unique_ptr<BufferedFile> file, unsigned access, unsigned share,
               const struct stat& st);

    // Takes the handle out of the table; null when it is not open.
    std::unique_ptr<BufferedFile> Remove(HANDLE handle);

    std::size_t Size() const;

private:
    std::lock_guard<std::mutex> lock_;
};

}  // namespace morva::layer
