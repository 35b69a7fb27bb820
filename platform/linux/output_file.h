#pragma once
// Writes a file the user named on the command line (a bench file, a
// screenshot) without trusting whatever is at that path already. The program
// often runs as root while the folder belongs to someone else (/tmp, a user's
// home), so a name planted there must not make it write somewhere else or
// wait forever:
// - what is at the path is looked at without following it (lstat): a
//   symbolic link (dangling or not), a FIFO, a device, a socket or a
//   directory is refused, and the message says which;
// - the content goes to a new file created next to it with O_CREAT|O_EXCL|
//   O_NOFOLLOW (a random name, mode 0644 less the umask), which is then
//   renamed over the path. A regular file at the path is replaced, never
//   written through: its other hard links, and anything swapped in at the
//   path meanwhile, keep their content.

#include <filesystem>
#include <span>
#include <string>

namespace linuxbackend {

// Writes `content` to `path` as above. false and, in *why, the reason in
// words that follow the path in a message ("is a symbolic link; …").
bool WriteOutputFile(const std::filesystem::path& path, std::span<const char> content,
                     std::string* why);

} // namespace linuxbackend
