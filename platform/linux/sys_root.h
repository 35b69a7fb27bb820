#pragma once
// The one root-prefixed view of the system's tables: every sysfs and device
// node path the backend touches ("/sys/...", "/dev/...") goes through it, so
// that tests can point it at a hand-built or dumped tree. On a real machine
// the root is "/".
//
// Paths handed in and out are "logical": absolute paths as they would be on
// the machine ("/sys/class/block/sdb"). Symbolic links are followed inside the
// root, also absolute ones, so a dumped tree never leads out of itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

class SysRoot {
public:
    explicit SysRoot(std::string root = "/");

    bool IsRealRoot() const { return root_.empty(); }
    // The host path of a logical path.
    std::string Host(std::string_view logical) const;

    bool Exists(std::string_view logical) const;
    bool IsDirectory(std::string_view logical) const;
    // The logical path with every link resolved; nullopt when a component is
    // missing.
    std::optional<std::string> Canonical(std::string_view logical) const;
    // The target's last component of a link ("usb-storage" for a driver
    // link); nullopt when it is not a link.
    std::optional<std::string> LinkName(std::string_view logical) const;
    // Entries of a directory (names only, sorted, without "." and "..").
    std::vector<std::string> List(std::string_view logical) const;

    // A text attribute with trailing line feeds and blanks removed; nullopt
    // when it cannot be read. At most `limit` bytes are read.
    std::optional<std::string> ReadText(std::string_view logical, std::size_t limit = 4096) const;
    // A text attribute with only the final line feed removed (INQUIRY strings
    // keep their own trailing blanks until the caller trims them).
    std::optional<std::string> ReadRaw(std::string_view logical, std::size_t limit = 65536) const;
    // A binary attribute (the kernel's cached USB descriptors), unchanged.
    std::optional<std::vector<std::uint8_t>> ReadBinary(std::string_view logical,
                                                        std::size_t limit = 65536) const;
    std::optional<std::uint64_t> ReadNumber(std::string_view logical) const;
    std::optional<std::uint32_t> ReadHexNumber(std::string_view logical) const;
    // Writes a text to an attribute (the kernel's safe removal).
    bool WriteText(std::string_view logical, std::string_view text) const;

private:
    std::string root_; // "" for the real root, else the prefix without trailing '/'
};

// The parent directory and the last component of a logical path.
std::string ParentPath(std::string_view path);
std::string BaseName(std::string_view path);

} // namespace linuxbackend
