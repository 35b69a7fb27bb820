#pragma once
// One line of /proc/self/mountinfo:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// (mount id, parent id, major:minor, root, mount point, options, optional
// fields ended by "-", file system type, source, super options). The kernel
// writes blanks, tabs, line feeds and backslashes in paths as "\ooo" octal
// escapes.

#include <optional>
#include <string>
#include <string_view>

namespace linuxbackend {

struct MountinfoEntry {
    std::string deviceNumber; // "major:minor" as written
    std::string mountPoint;   // unescaped
    std::string source;       // unescaped; may be empty
};

// nullopt for a line without the fields above.
std::optional<MountinfoEntry> ParseMountinfoLine(std::string_view line);

// A mountinfo path with its "\ooo" escapes turned into the bytes they stand
// for; anything else (a backslash without three octal digits) is kept as is.
std::string UnescapeMountPath(std::string_view text);

} // namespace linuxbackend
