/*
 * Finds out which file system lies in a byte range of an image file, using libblkid's superblock
 * probing. ProbeFileSystem ties a probe to the range, and the helpers copy values out of it and
 * shorten the UUID to a 32-bit serial. Only FAT, NTFS and exFAT give a result; other content and
 * failures give nullopt.
 */
#include "platform/sim/volume_probe.h"

#include <blkid/blkid.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {
namespace {

// Returns a copy, because the data belongs to the probe, which is freed before the caller uses the
// result.
std::optional<std::string> Value(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) {
        return std::nullopt;
    }
    // The length counts the terminating zero.
    return std::string(data, ::strnlen(data, length));
}

// The volume serial from blkid's UUID text: "ABCD-1234" (FAT) or 16 hex
// digits (NTFS, whose 64-bit serial the system shows by its low half).
std::uint32_t SerialFromUuid(const std::string& uuid) {
    std::string hex;
    for (char c : uuid) {
        if (c != '-') {
            hex += c;
        }
    }
    // "0123456789ABCDEF" is cut to "89ABCDEF". At most eight digits remain, which just fit 32
    // bits.
    if (hex.size() > 8) {
        hex = hex.substr(hex.size() - 8);
    }
    std::uint32_t serial = 0;
    for (char c : hex) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            // One character that is not a hex digit voids the whole serial. An empty text also
            // ends as 0.
            return 0;
        }
        // Each digit pushes the earlier ones up four bits, so "ABCD-1234" becomes 0xABCD1234.
        serial = (serial << 4) | digit;
    }
    return serial;
}

} // namespace

std::optional<ProbedFileSystem> ProbeFileSystem(const std::filesystem::path& image,
                                                std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<ProbedFileSystem> found;
    blkid_probe probe = blkid_new_probe();
    if (probe != nullptr && blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(offset),
                                                   static_cast<blkid_loff_t>(length)) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        // VERSION is requested because it alone separates FAT32 from the smaller FAT types, all
        // reported as "vfat".
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL |
                                                     BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(probe, 0);
        // Returns 0 only for a single clear match; nothing found, conflicting signatures and
        // errors give other values and leave the result empty.
        if (blkid_do_safeprobe(probe) == 0) {
            const std::string type = Value(probe, "TYPE").value_or("");
            const std::string version = Value(probe, "VERSION").value_or("");
            ProbedFileSystem fs;
            if (type == "vfat") {
                fs.fileSystem = version == "FAT32" ? "FAT32" : "FAT";
            } else if (type == "ntfs") {
                fs.fileSystem = "NTFS";
            } else if (type == "exfat") {
                fs.fileSystem = "exFAT";
            }
            // Still empty for a type not listed above, which then counts as not found.
            if (!fs.fileSystem.empty()) {
                fs.label = Value(probe, "LABEL").value_or("");
                fs.serial = SerialFromUuid(Value(probe, "UUID").value_or(""));
                found = fs;
            }
        }
    }
    // The probe does not close a descriptor it was handed, so both are released here, the probe
    // first as it still refers to the descriptor.
    if (probe != nullptr) {
        blkid_free_probe(probe);
    }
    ::close(fd);
    return found;
}

} // namespace sim
