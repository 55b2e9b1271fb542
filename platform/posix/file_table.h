// The open files of the process: handle values, the sharing rule among this
// process's handles, and the locks that keep calls on them apart.
//
// Handles name slots of a table (slots.h), never memory, so a stale or
// made-up value is refused instead of dereferenced; values are never reused in
// a process. A call finds its handle's slot without the table's lock.
//
// Lock rules:
// - The table's lock guards the table alone: which handles exist, the state
//   of each (opening, open, closing) and the facts the sharing rule reads
//   (access, sharing, the file's identity), which never change once a handle
//   is in the table. It is held only to add, mark or remove an entry and for
//   the sharing check of an open; never across a system call that may wait on
//   a device, never while waiting for a handle, and never by a call on an
//   open handle (Lookup), which reads the handle's state and access from its
//   slot's stamp.
// - Each handle has a lock of its own, its slot's, which a call holds while
//   it works on the handle's file (Lookup): the calls on one handle come one
//   at a time, as BufferedFile needs, and may wait on the device or on the
//   handle's worker threads without holding up any other handle.
// - No code holds both. A handle's lock is taken after the table's lock has
//   been let go, so a call that waits for a handle never blocks the table.
// - A handle's worker threads take neither lock (see buffered_file.h).
// - Closing marks the handle closing under the table's lock, so that calls
//   that come later are refused at once; it then takes the handle's lock,
//   which waits for the one call that may be in flight, closes the file, and
//   only then takes the entry out of the table. Until then the entry still
//   counts for the sharing rule, since its bytes are still on their way.
// - An open adds its handle under the table's lock in the same step as its
//   sharing check, in the opening state, which no call can find. When a
//   writer is among the handles of the file it sends the others direct, each
//   under that handle's own lock, and only then publishes its handle.
#pragma once

#include "platform/platform.h"
#include "platform/posix/buffered_file.h"
#include "platform/posix/slots.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace morva::layer {

// Access and sharing reduced to two bits; a lookup may ask for neither.
constexpr unsigned kRead = 1;
constexpr unsigned kWrite = 2;
constexpr unsigned kAnyAccess = 0;

// One handle's entry in the table: the item of its slot, whose lock is the
// handle's own (see the lock rules above).
struct OpenFile {
    // Null once the handle is closed. Guarded by the handle's lock; set while
    // the handle is opening.
    std::unique_ptr<BufferedFile> file;
    // Fixed from the open on; the table's lock guards them while the slot is
    // claimed. A freed slot's are never read: the sharing rule looks only at
    // slots in use, and the next claim sets them all anew.
    unsigned access = 0;  // kRead | kWrite
    unsigned share = 0;   // kRead | kWrite: what this handle lets others do
    dev_t dev = 0;
    ino_t ino = 0;
    // The file's size and modification time as the open saw them, against
    // which a read that reaches the end tells a source changed by another
    // program (see ReadFile).
    off_t openSize = 0;
    struct timespec openModified {};
    // Bytes the handle's reads delivered, so far. Guarded by the handle's lock.
    std::uint64_t bytesRead = 0;
    // The folder that holds the name of the file this handle writes, open
    // until a flush has put that name on the device too; -1 otherwise.
    // Guarded by the handle's lock.
    int newNameFolder = -1;
};
using FileSlot = SlotTable<OpenFile>::Slot;

// The file of a handle, found for a call that needs access (kRead, kWrite or
// kAnyAccess), with the handle's own lock held for as long as this lives.
class Lookup {
public:
    Lookup(HANDLE handle, unsigned access);
    // False when the handle is not open (ERROR_INVALID_HANDLE) or not open for
    // that access (ERROR_ACCESS_DENIED); Error() tells which.
    explicit operator bool() const { return m_file != nullptr; }
    DWORD Error() const { return m_error; }
    BufferedFile* operator->() const { return m_file; }
    OpenFile& Entry() const { return *m_entry; }

private:
    OpenFile* m_entry = nullptr;
    std::unique_lock<std::mutex> m_lock;
    BufferedFile* m_file = nullptr;
    DWORD m_error = 0;
};

// An open on its way into the table. A handle that is never published is
// taken out of the table again when this goes.
class Opening {
public:
    Opening();
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    // The sharing rule, by the file's identity st, so that one file under two
    // names is still one file: ERROR_SHARING_VIOLATION when another handle of
    // this process to the file does not let others do what access asks, or
    // does what share does not let others do; ERROR_NOT_ENOUGH_MEMORY when the
    // table cannot grow; 0 otherwise, with file in the table under a handle
    // that calls cannot find yet. Where a writer is among the handles of the
    // file, this one and every other handle of it go direct
    // (BufferedFile::GoDirect) before it returns.
    DWORD Admit(std::unique_ptr<BufferedFile> file, unsigned access, unsigned share,
                const struct stat& st);

    // After Admit: the folder (a descriptor it now owns) whose entry for the
    // file a flush puts on the device.
    void SyncFolderAtFlush(int folder);

    // The handle, from now on found by calls.
    HANDLE Publish();

private:
    FileSlot* m_slot = nullptr;
    HANDLE m_handle = nullptr;
    bool m_published = false;
};

// Closes a handle: refuses every call that comes after it, waits for one in
// flight, closes the file and takes the handle out of the table. False when
// the handle is not open; true otherwise, with the result of
// BufferedFile::Close in error.
bool CloseFile(HANDLE handle, DWORD& error);

}  // namespace morva::layer
