#pragma once
// Opens the file of a named mutex (an flock target) in a folder that others
// may write to (/run/lock): whatever is planted at the path never makes this
// hang, follow a link, or touch another file. A FIFO is opened without
// waiting (O_NONBLOCK) and refused, a symbolic link is not followed
// (O_NOFOLLOW), and anything but a regular file of this process's user with
// one name (a directory, a device, another user's file, a hard link to some
// other file) is refused. The file is opened for reading only: flock needs
// no more, and nothing is ever written through it.

#include <string>

namespace linuxbackend {

// The descriptor (O_CLOEXEC), or -1 with *error set to an errno value:
// ENOENT when it is missing and `create` is false, ELOOP for a link, and
// EPERM for a file that is not a sound lock file. On failure `why`, when
// given, receives what was found at the path, in words that follow the path
// in a message: "is a FIFO, not a regular file of ours".
int OpenLockFile(const std::string& path, bool create, int* error, std::string* why = nullptr);

} // namespace linuxbackend
