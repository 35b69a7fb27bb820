#pragma once
// The benchmark formats and reads the device it is given with our engine,
// mkfs.fat, mkntfs and dd. It must never reach a real disk by accident, so a
// --device is accepted only when it is an attached loop device (a block
// device of the loop driver, major 7 — not a partition of one) backed by a
// regular file, checked before anything opens it for writing.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo_bench {

struct LoopDevice {
    std::string node;               // canonical device node ("/dev/loop3"), handed to every tool
    std::string name;               // kernel name ("loop3")
    std::uint64_t bytes = 0;        // size of the device
    std::uint32_t blockBytes = 512; // logical block size
    std::string backingFile;        // the file behind it ("" when the kernel does not say)
    std::string partitionTable;     // "MBR" or "GPT" when the device holds one, else ""
};

// nullopt and *why when `path` is not an attached loop device backed by a
// regular file.
std::optional<LoopDevice> CheckLoopDevice(const std::string& path, std::string* why);

// Allocated size in KiB of the loop device's backing file; nullopt when it
// cannot be read (no file named, deleted, not reachable from here).
std::optional<std::uint64_t> BackingFileAllocatedKib(const LoopDevice& device);

} // namespace tarvo_bench
