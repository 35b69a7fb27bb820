#pragma once
// The command that writes a volume label with the system's own tools, so
// that a label reaches the volume as the system stores it, on a real device
// and on the simulated machine alike:
//   FAT  `fatlabel -- DEVICE LABEL` (`fatlabel -r -- DEVICE` for no label):
//        at most 11 characters of printable ASCII, no leading space, none of
//        the characters FAT reserves ("*+,./:;<=>?[\]|), stored in capitals;
//   NTFS `ntfslabel DEVICE LABEL`: at most 128 UTF-16 units; ntfslabel takes
//        no "--", so a label that begins with '-' is refused rather than
//        read as an option.
// Each argument is its own argv entry; nothing goes through a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

// `fileSystem` as the engines name it ("FAT32", "FAT", "NTFS"). nullopt and
// *error = EINVAL for a label the file system cannot store, EMEDIUMTYPE for
// another file system.
std::optional<std::vector<std::string>> LabelCommand(std::string_view fileSystem,
                                                     const std::string& device,
                                                     std::string_view label, int* error);

} // namespace linuxbackend
