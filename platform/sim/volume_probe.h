#pragma once
// Recognising the file system in a stretch of an image file with libblkid,
// as the system does when it mounts a volume.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sim {

struct ProbedFileSystem {
    std::string fileSystem; // "FAT32", "FAT", "NTFS", "exFAT"
    std::string label;
    std::uint32_t serial = 0;
};

// nullopt when nothing the system would mount is found there.
std::optional<ProbedFileSystem> ProbeFileSystem(const std::filesystem::path& image,
                                                std::uint64_t offset, std::uint64_t length);

} // namespace sim
