// UShareLock: the sharing modes of UFileSys::Open on a system without mandatory locks.
//
// Each open holds shared open-file-description locks (fcntl F_OFD_SETLK) on four bytes far
// past any real data: one byte for what it does (reads, writes) and one for what it denies
// others (reading, writing). An open conflicts when another description holds a byte that its
// own doing or denying excludes. The locks are advisory: they stop the server's own second
// writer (kErrItemInUse), not other programs. They go with the descriptor.
#pragma once

#include <cstdint>

namespace UShareLock {

// Takes the locks of the mode (UFileSys open modes: access in the low four bits, sharing in
// the next four) on the descriptor; false when the locks of other opens exclude this one.
// A file system without these locks takes nothing and refuses nothing.
bool Take(int fd, uint32_t mode);

}  // namespace UShareLock
