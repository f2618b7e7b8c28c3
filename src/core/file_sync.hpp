// Getting written bytes onto the disk itself, on each system the launcher
// runs on. Both answer like the system calls they stand for: 0, or -1 with
// errno set.
#pragma once

namespace core {

// The file's bytes (and the size needed to read them back) survive a power
// cut once this returns 0. On Linux that is fdatasync. On macOS fsync only
// hands the bytes to the drive, whose cache can still lose them, so the
// drive is asked to flush as well (F_FULLFSYNC); a volume that cannot do
// that gets a plain fsync.
int syncData(int fd);

// The same for everything about the file, its times included, or for a
// directory's entries after a rename into it (fsync on Linux).
int syncFile(int fd);

}  // namespace core
