// The sharing rule across processes: each open states its access and its
// sharing mode in open-file-description locks on bytes far beyond any data,
// and checks that no other open of the file, in any process, conflicts.
#pragma once

#include "platform/platform.h"

namespace morva::layer {

// Takes the locks of an open of fd for access, sharing share (kRead, kWrite
// bits of file_table.h), and checks every other open description of the
// file. 0 when the open may go on; ERROR_SHARING_VIOLATION when another
// description conflicts (its locks then stay until fd is closed, which the
// caller does); another code when the system fails otherwise. Never waits.
DWORD TakeShareLocks(int fd, unsigned access, unsigned share);

}  // namespace morva::layer
