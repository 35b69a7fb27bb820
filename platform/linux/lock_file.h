#pragma once
// Opens the file of a named mutex (an flock target). Anyone who can open
// the file can flock it and so hold every run that waits on it, so the file
// is made 0600 and lives in a folder only this user can write to
// (PrepareLockFolder: /run/tarvo, made 0700, for root).
//
// Whatever is found at the path never makes this hang, follow a link, or
// touch another file: a FIFO is opened without waiting (O_NONBLOCK) and
// refused, a symbolic link is not followed (O_NOFOLLOW), and anything but a
// regular file of this process's user with one name and no access for
// anyone else (a directory, a device, another user's file, a hard link to
// some other file, a file others may open) is refused. The file is opened
// for reading only: flock needs no more, and nothing is ever written
// through it.

#include <optional>
#include <string>

namespace linuxbackend {

// The descriptor (O_CLOEXEC), or -1 with *error set to an errno value:
// ENOENT when it is missing and `create` is false, ELOOP for a link, and
// EPERM for a file that is not a sound lock file. On failure `why`, when
// given, receives what was found at the path, in words that follow the path
// in a message: "is a FIFO, not a regular file of ours".
int OpenLockFile(const std::string& path, bool create, int* error, std::string* why = nullptr);

// Makes the lock folder (0700) when it is missing and checks it: a real
// folder (not a link) of this process's user that no one else may write to
// (so no one else can plant, replace or rename a lock file in it).
// nullopt when it is sound; otherwise what is wrong, in words that follow a
// lock file's path in a message: "its folder /run/tarvo is another user's
// (user 1000)".
std::optional<std::string> PrepareLockFolder(const std::string& folder);

} // namespace linuxbackend
