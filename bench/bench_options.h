#pragma once
// The command line of tarvo-bench.
//
//   tarvo-bench format --sectors T --start P --sector-bytes B --fs FAT32|NTFS
//                      [--full] [--image PATH] [--compare] [--runs N]
//   tarvo-bench format --device /dev/loopN [--fs FAT32|NTFS] [--full] [--compare] [--runs N]
//   tarvo-bench format --device /dev/sdX[N] --emulator-bench BENCH.json
//                      [--fs FAT32|NTFS] [--full] [--compare] [--runs N]
//   tarvo-bench verify --device /dev/loopN [--runs N]
//   tarvo-bench --help | --version
//
// Parsing only reads the arguments; whether a --device names a loop device
// is checked by CheckLoopDevice (loop_device.h) before anything is opened;
// with --emulator-bench the device must instead be a disk that the device
// emulator serves from that bench file in the rig's virtual machine
// (CheckEmulatedDisk, emulated_disk.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvo_bench {

enum class Command { Format, Verify };

struct Options {
    Command command = Command::Format;
    // Simulated bench (format without --device).
    std::uint64_t sectors = 0;
    std::uint64_t start = 0;
    std::uint32_t sectorBytes = 512;
    std::optional<std::filesystem::path> image;
    // A loop device formatted or verified through the Linux backend.
    std::optional<std::string> device;
    // The bench file the device emulator serves: --device is then one of its
    // disks inside the virtual machine, formatted through the SCSI path.
    std::optional<std::string> emulatorBench;
    bool fat32 = true;
    bool full = false;
    bool compare = false;
    int runs = 1; // with --compare or verify and no --runs: 5
};

struct ParsedCommandLine {
    std::optional<Options> options;
    std::string error;    // why the command line was refused (empty: show the usage only)
    bool help = false;    // --help or -h alone: the usage on standard output
    bool version = false; // --version or -v alone
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text, one line per form.
const char* UsageText();

} // namespace tarvo_bench
