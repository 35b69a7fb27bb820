#pragma once
// Benches for the window's tests, built from small descriptions: disks in
// physical-drive order, some of them presented by USB devices with a bridge
// and a drive on one root hub.

#include <cstdint>
#include <string>
#include <vector>

namespace apptest {

struct BenchPartition {
    std::uint64_t start = 2048;
    std::uint64_t sectors = 0;
    std::string type = "0x07";
    std::string letter; // "" : the lowest free letter
};

struct BenchDisk {
    std::string id;                  // disk id; a USB device gets id + "_usb"
    std::uint64_t sectors = 2097152; // 1 GiB of 512-byte sectors
    std::uint32_t sectorBytes = 512;
    std::string style = "mbr";
    std::vector<BenchPartition> partitions;
    // The USB device presenting it; none: a disk that is not on USB.
    bool usb = true;
    std::string product = "Portable Drive";
    std::string model = "HALVERN HDD 1GB";
    std::string serial; // "" : made from the id
    std::string chipTag = "j339";
    std::string dialects = "[2]";
    std::uint32_t logicalSectorBytes = 0; // 0: the disk's sector size
    std::uint32_t heads = 255;
    std::uint32_t sectorsPerTrack = 63;
    bool present = true; // attached at start
    std::string image;   // the image file (absolute); "" : the state folder's <id>.img
    std::string smart;   // the drive's `smart` object as JSON; "" : the drive has no SMART
};

// The bench text. `extraKeys` are top-level keys ending with a comma
// ("\"letterDelayMs\": 0, \"faults\": [...],").
std::string BenchJson(const std::vector<BenchDisk>& disks, const std::string& extraKeys = "");

// A vendor disk of 1 GiB with one partition of type `type` from `start` to
// the end of the disk.
BenchDisk VendorDisk(const std::string& id, std::uint64_t start = 2048,
                     const std::string& type = "0x07", std::uint32_t sectorBytes = 512);

} // namespace apptest
