/*
 * Benchmarks formatting and verifying a Linux block device against outside tools. The format paths
 * check the device, build callables for our run, the peer tool and, where a FAT32 plan exists, the
 * bare write floor, and hand them to RunFormatBench. Each run of ours creates a new backend inside
 * a new CountingPlatform, so its counters start at zero. The verify path has its own loop that
 * alternates our pass with dd and prints medians. A device that fails its check ends the command
 * with code 2 before any run starts.
 */
#include "bench/device_bench.h"

#include "bench/bench_measure.h"
#include "bench/counting_platform.h"
#ifdef TARVO_HAVE_EMULATED_DISK
#include "bench/emulated_disk.h"
#endif
#include "bench/floor_run.h"
#include "bench/format_bench.h"
#include "bench/loop_device.h"
#include "format/fat32_geometry.h"
#include "format/fat32_verify.h"
#include "format/format_runs.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarvo_bench {

namespace {

constexpr double kMib = 1024.0 * 1024.0;

// o.device must hold a value, since it is dereferenced without a test. A refused device gives
// nullopt after its reason is printed; a partition table only draws a warning, and the device is
// still returned.
std::optional<LoopDevice> CheckedDevice(const Options& o) {
    std::string why;
    auto device = CheckLoopDevice(*o.device, &why);
    if (!device) {
        std::fprintf(stderr, "tarvo-bench: %s\n", why.c_str());
    } else if (!device->partitionTable.empty()) {
        std::fprintf(stderr,
                     "tarvo-bench: %s holds a partition table (%s); the whole device is "
                     "formatted and the table is lost\n",
                     device->node.c_str(), device->partitionTable.c_str());
    }
    return device;
}

// A fresh backend in which the loop device is a USB disk's whole-device
// volume, wrapped to count device commands.
std::shared_ptr<CountingPlatform> LoopVolumePlatform(const LoopDevice& device, char* letter,
                                                     std::string* error) {
    // The letter and the error text are out parameters: the caller needs the letter to address the
    // volume, and the error when the result is null. The backend's ownership passes to the
    // counting wrapper.
    auto backend = linuxbackend::CreatePlatformForLoopVolume(device.node, letter, error);
    if (!backend) {
        return nullptr;
    }
    return std::make_shared<CountingPlatform>(std::move(backend));
}

// Records each SCSI request of `counting` into `stats`: its kind, the bytes
// it moved when it completed, its time.
void TimeCommands(CountingPlatform& counting, CommandStats* stats) {
    // A null pointer removes the hook. The hook stores the raw pointer, so callers must remove it
    // before the stats object is moved from or destroyed.
    if (stats == nullptr) {
        counting.onScsiTimed = nullptr;
        return;
    }
    counting.onScsiTimed = [stats](const platform::ScsiRequest& request,
                                   const platform::ScsiResult& result, double seconds) {
        const CommandFlow flow =
            request.direction == platform::DataDirection::Out  ? CommandFlow::Out
            : request.direction == platform::DataDirection::In ? CommandFlow::In
                                                               : CommandFlow::None;
        // The first byte of a CDB is the operation code, and an empty CDB has none to read, so it
        // gets a name of its own. A request that did not complete adds 0 bytes, but its time is
        // still recorded.
        stats->Add(request.cdb.empty() ? std::string("empty") : ScsiCommandName(request.cdb[0]),
                   flow, result.completed ? result.transferred : 0, seconds);
    };
}

std::vector<std::string> PeerFormatCommand(const Options& o, const LoopDevice& device) {
    if (o.fat32) {
        // The cluster size comes from the engine's own function, so the peer lays out the volume
        // with the same clusters and the two runs stay comparable. mkfs.fat counts -s in sectors
        // of the size given by -S.
        const auto length = static_cast<std::int64_t>(device.bytes);
        return {FindTool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}),
                "-F",
                "32",
                "-S",
                std::to_string(device.blockBytes),
                "-s",
                std::to_string(getSectorsPerCluster(length, device.blockBytes)),
                device.node};
    }
    // The cluster size is fixed at 4096 bytes whatever the block size. The -p value is the
    // volume's start sector, which is 0 because the file system begins at the first block of the
    // device.
    std::vector<std::string> args = {FindTool({"/usr/sbin/mkntfs", "/sbin/mkntfs"}),
                                     "-F",
                                     "-c",
                                     "4096",
                                     "-s",
                                     std::to_string(device.blockBytes),
                                     "-p",
                                     "0"};
    // Without -Q, mkntfs also zeroes the volume and looks for bad sectors, which is the
    // counterpart of a full format.
    if (!o.full) {
        args.push_back("-Q");
    }
    args.push_back(device.node);
    return args;
}

// The peer tool on `node`, the device our run formats. mkntfs does not open
// the device exclusively, so the peer is first held to what our run needs:
// refused (and not started) while the device is mounted or another program
// holds it.
PeerFormatRun RunPeerOn(const std::string& node, std::vector<std::string> args) {
    PeerFormatRun run;
    // An empty string means that the device is free. Otherwise the reason is printed and the run
    // goes back as it was constructed, with no tool started.
    if (const std::string busy = DeviceInUse(node); !busy.empty()) {
        std::fprintf(stderr, "tarvo-bench: peer: %s\n", busy.c_str());
        return run;
    }
    const ToolRun tool = RunTool(std::move(args));
    run.ok = tool.ok;
    run.seconds = tool.seconds;
    run.peakRssKib = tool.peakRssKib;
    return run;
}

// The copy time dd reports itself ("… bytes (…) copied, 0.406 s, …" on its
// standard error), which leaves out starting the program and opening the
// device; nullopt when the report is not there.
std::optional<double> DdOwnSeconds(const std::filesystem::path& report) {
    std::ifstream file(report);
    std::string line;
    while (std::getline(file, line)) {
        // For "400 MiB) copied, 0.406 s, 1.0 GB/s" the match begins at the space before "copied".
        // The 9 added below is the length of " copied, ", so parsing starts at "0.406" and stops
        // before " s".
        const std::size_t at = line.find(" copied, ");
        if (at == std::string::npos) {
            continue;
        }
        const char* text = line.c_str() + at + 9;
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        // An unmoved end pointer means that no number was there. Zero is rejected too, as it gives
        // no usable rate; the search then goes on with the next line.
        if (end != text && seconds > 0) {
            return seconds;
        }
    }
    return std::nullopt;
}

} // namespace

#ifdef TARVO_HAVE_EMULATED_DISK
namespace {

// A disk the device emulator serves in the rig's virtual machine: the
// backend as the program creates it takes the disk's lettered partition, and
// every command goes through SG_IO to the bridge. The peer formats the same
// partition; the floor sends the engine's WRITE (10) and READ (10) pieces
// straight to the disk through SG_IO.
int RunEmulatedDiskFormat(const Options& o) {
    std::string why;
    // o.emulatorBench must be set here; RunDeviceFormat tests it before taking this path.
    const std::optional<EmulatedDisk> disk = CheckEmulatedDisk(*o.device, *o.emulatorBench, &why);
    if (!disk) {
        std::fprintf(stderr, "tarvo-bench: %s\n", why.c_str());
        return 2;
    }
    const auto length = static_cast<std::int64_t>(disk->partitionSize512 * 512);
    const auto offset = static_cast<std::int64_t>(disk->partitionStart512 * 512);
    // The partition's place is held in units of 512 bytes, but the tools want it in device blocks.
    // A start of 2048 is byte offset 1048576, which is block 2048 on a disk with 512-byte blocks
    // and block 256 on one with 4096-byte blocks.
    const std::uint64_t hidden = disk->partitionStart512 * 512 / disk->blockBytes;
    std::printf("device: %s on %s (the emulator's device %s)\n", disk->partitionNode.c_str(),
                disk->diskNode.c_str(), disk->deviceId.c_str());
    std::printf("transport: %s\n",
                disk->transport == "uas" ? "uas (USB Attached SCSI)" : "usb-storage (bulk-only)");
    // Builds the backend anew for each run, so no counter or hook carries over from an earlier
    // one. When that fails, nullopt goes back and the reason is in the error string.
    const OurFormat ours = [&](std::string* error) -> std::optional<FormatRun> {
        char letter = 0;
        auto backend =
            linuxbackend::CreatePlatformForUsbPartition(disk->partitionName, &letter, error);
        if (!backend) {
            return std::nullopt;
        }
        auto counting = std::make_shared<CountingPlatform>(std::move(backend));
        CommandStats stats;
        TimeCommands(*counting, &stats);
        FormatRun run = FormatThroughPlatform(counting, letter, o.fat32, !o.full);
        // The hook points at the local stats, which are moved out on the next line and end with
        // this lambda. It is removed first so that a later request through the same platform
        // cannot write to them.
        TimeCommands(*counting, nullptr);
        run.commandStats = std::move(stats);
        return run;
    };
    const PeerFormat peer = [&]() {
        // Unlike on a loop device, the volume does not start at block 0. Both tools are therefore
        // told the partition's start, mkfs.fat with -h and mkntfs with -p.
        std::vector<std::string> args;
        if (o.fat32) {
            args = {FindTool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}),
                    "-F",
                    "32",
                    "-S",
                    std::to_string(disk->blockBytes),
                    "-s",
                    std::to_string(getSectorsPerCluster(length, disk->blockBytes)),
                    "-h",
                    std::to_string(hidden),
                    disk->partitionNode};
        } else {
            args = {FindTool({"/usr/sbin/mkntfs", "/sbin/mkntfs"}),
                    "-F",
                    "-c",
                    "4096",
                    "-s",
                    std::to_string(disk->blockBytes),
                    "-p",
                    std::to_string(hidden)};
            if (!o.full) {
                args.push_back("-Q");
            }
            args.push_back(disk->partitionNode);
        }
        return RunPeerOn(disk->partitionNode, std::move(args));
    };
    // Stays empty for NTFS and when the FAT32 plan fails, and is passed on in that state.
    FloorFormat floor;
    const Fat32Plan plan = planFat32Volume(length, offset, disk->blockBytes);
    if (o.fat32 && plan.status == Fat32Status::Ok) {
        const std::uint64_t first = plan.geometry.partitionStart;
        const std::uint64_t clear = plan.geometry.sectorsToClear;
        // The two numbers are captured by value because they end with the enclosing if block,
        // while the floor is called later. The disk lives until the function returns, so a
        // reference is enough for it.
        floor = [&disk, first, clear]() {
            const FloorRun run =
                RunScsiFloor(disk->diskNode, disk->partitionNode, disk->blockBytes, first, clear);
            if (!run.ok) {
                std::fprintf(stderr, "tarvo-bench: floor: %s\n", run.error.c_str());
            }
            return FloorFormatRun{run.ok, run.seconds, run.commands};
        };
    }
    // The callables refer to locals of this function, so they must not be kept beyond this call.
    return RunFormatBench(o, ours, peer, floor);
}

} // namespace
#endif

int RunDeviceFormat(const Options& o) {
    // Decided before the loop device check, because with this option o.device names a disk of the
    // emulator and is judged by other rules.
    if (o.emulatorBench) {
#ifdef TARVO_HAVE_EMULATED_DISK
        return RunEmulatedDiskFormat(o);
#else
        std::fputs("tarvo-bench: --emulator-bench is not available: this build has no device "
                   "emulator (libusbredirparser)\n",
                   stderr);
        return 2;
#endif
    }
    const std::optional<LoopDevice> device = CheckedDevice(o);
    if (!device) {
        return 2;
    }
    // Shared by all runs of ours. The figure is taken once, after the first run, and repeated in
    // later ones: if the first run leaves 5120 KiB allocated, the third reports 5120 as well,
    // whatever has been written since.
    std::optional<std::uint64_t> firstAllocation;
    bool first = true;
    const OurFormat ours = [&](std::string* error) -> std::optional<FormatRun> {
        char letter = 0;
        auto counting = LoopVolumePlatform(*device, &letter, error);
        if (!counting) {
            return std::nullopt;
        }
        CommandStats stats;
        TimeCommands(*counting, &stats);
        FormatRun run = FormatThroughPlatform(counting, letter, o.fat32, !o.full);
        TimeCommands(*counting, nullptr);
        run.commandStats = std::move(stats);
        // A separate flag is needed because the figure itself may be nullopt. Testing the optional
        // instead would let a later run fill it in after the peer had written to the same file.
        if (first) {
            firstAllocation = BackingFileAllocatedKib(*device);
            first = false;
        }
        run.allocatedKib = firstAllocation;
        return run;
    };
    const PeerFormat peer = [&]() {
        return RunPeerOn(device->node, PeerFormatCommand(o, *device));
    };
    // The floor clears what a quick FAT32 format clears on this device (the
    // whole device is the volume: from block 0) in the engine's pieces.
    FloorFormat floor;
    // The offset is 0 because the volume is the whole device; the plan supplies the number of
    // sectors that a quick format clears.
    const Fat32Plan plan =
        planFat32Volume(static_cast<std::int64_t>(device->bytes), 0, device->blockBytes);
    if (o.fat32 && plan.status == Fat32Status::Ok) {
        const std::uint64_t clear = plan.geometry.sectorsToClear;
        // As for the emulated disk, the count is copied because it ends with this if block before
        // the floor is called.
        floor = [&device, clear]() {
            const FloorRun run = RunFloor(device->node, device->blockBytes, 0, clear);
            if (!run.ok) {
                std::fprintf(stderr, "tarvo-bench: floor: %s\n", run.error.c_str());
            }
            return FloorFormatRun{run.ok, run.seconds, run.commands};
        };
    }
    return RunFormatBench(o, ours, peer, floor);
}

int RunDeviceVerify(const Options& o) {
    const std::optional<LoopDevice> device = CheckedDevice(o);
    if (!device) {
        return 2;
    }
    const std::string dd = FindTool({"/usr/bin/dd", "/bin/dd"});
    TempFolder folder;
    // An empty path is how a folder that could not be created shows itself.
    if (folder.path().empty()) {
        std::fprintf(stderr, "tarvo-bench: cannot create a temporary folder\n");
        return 2;
    }
    const std::filesystem::path ddReport = folder.path() / "dd-report.txt";
    std::vector<double> ourSeconds, ddSeconds, ddWallSeconds;
    std::uint64_t length = 0, commands = 0, failures = 0, ddPeak = 0;
    bool ddOk = true;
    // One round is a pass of ours followed by one of dd. Times and failures add up over the
    // rounds, while the length and the command count are those of the last round.
    for (int i = 0; i < o.runs; ++i) {
        std::string error;
        char letter = 0;
        auto counting = LoopVolumePlatform(*device, &letter, &error);
        if (!counting) {
            std::fprintf(stderr, "tarvo-bench: %s\n", error.c_str());
            return 2;
        }
        std::atomic<std::uint64_t> failed{0};
        // The hook refers to this round's own counter, so it is cleared after the pass, before the
        // counter goes out of scope.
        counting->onVerify = [&failed](std::uint64_t, std::uint64_t, bool ok) {
            if (!ok) {
                ++failed;
            }
        };
        // VerifyWholeVolume is given a handle but no platform, so the counting platform has to be
        // installed before the pass for its Verify calls to be counted.
        platform::Install(counting);
        platform::Storage& storage = counting->storage();
        // Opened as the writer opens the volume it formats.
        platform::OpenOptions options;
        options.noBuffering = true;
        // The Windows form of a volume path: the letter E gives \\.\E: as the text.
        const std::string path = std::string("\\\\.\\") + letter + ":";
        const platform::Handle volume = storage.Open(path, options);
        if (volume == platform::kNullHandle) {
            std::fprintf(stderr, "tarvo-bench: cannot open the volume of %s (error %u)\n",
                         device->node.c_str(), platform::LastError());
            return 2;
        }
        const auto partition = storage.GetPartitionInfo(volume);
        const auto geometry = storage.GetGeometry(volume);
        // The partition length is signed, so zero and negative values are both refused here,
        // before the length is cast to unsigned and used for the rate.
        if (!partition || !geometry || partition->length <= 0 || geometry->bytesPerSector == 0) {
            storage.Close(volume);
            std::fprintf(stderr, "tarvo-bench: cannot read the size of %s\n", device->node.c_str());
            return 2;
        }
        // Only the pass is timed. Opening, the size queries and closing stay outside, which
        // matches the time dd reports for its copy alone.
        const auto begin = std::chrono::steady_clock::now();
        VerifyWholeVolume(volume, partition->length, geometry->bytesPerSector);
        const auto end = std::chrono::steady_clock::now();
        storage.Close(volume);
        counting->onVerify = nullptr;
        ourSeconds.push_back(std::chrono::duration<double>(end - begin).count());
        length = static_cast<std::uint64_t>(partition->length);
        // The platform is new in this round, so its total is the number of Verify calls in one
        // pass.
        commands = counting->verifyCommands();
        failures += failed;

        // Direct input keeps dd from being served out of the page cache, which would measure
        // memory instead of the device.
        const ToolRun tool =
            RunTool({dd, "if=" + device->node, "of=/dev/null", "iflag=direct", "bs=16M"}, ddReport);
        const std::optional<double> own = DdOwnSeconds(ddReport);
        // Once false it stays false. A dd run that succeeds but gives no readable time also counts
        // as a failure here, and its wall time stands in for the missing figure.
        ddOk = ddOk && tool.ok && own.has_value();
        ddSeconds.push_back(own.value_or(tool.seconds));
        ddWallSeconds.push_back(tool.seconds);
        ddPeak = std::max(ddPeak, tool.peakRssKib);
    }
    // Takes the last round's platform out of use once no pass is left to run.
    platform::Install(nullptr);

    const double ours = Median(ourSeconds);
    const double theirs = Median(ddSeconds);
    // A length of 419430400 bytes is 400 MiB, and in 0.5 s that is 800 MiB/s. A median of zero
    // gives a rate of 0 instead of a division by zero.
    const double ourRate = ours > 0 ? static_cast<double>(length) / kMib / ours : 0;
    // Uses the size of the device, as dd reads all of it, while our rate uses the length of the
    // partition that was verified.
    const double ddRate = theirs > 0 ? static_cast<double>(device->bytes) / kMib / theirs : 0;
    std::printf("outcome: %s\n", failures == 0 ? "success" : "failure");
    if (failures != 0) {
        std::printf("verify-failures: %llu\n", static_cast<unsigned long long>(failures));
    }
    std::printf("bytes: %llu\n", static_cast<unsigned long long>(length));
    std::printf("seconds: %.3f\n", ours);
    std::printf("rate-mib-s: %.1f\n", ourRate);
    std::printf("commands: %llu\n", static_cast<unsigned long long>(commands));
    std::printf("peak-rss-kib: %llu\n", static_cast<unsigned long long>(PeakRssKib()));
    if (!ddOk) {
        std::printf("peer-outcome: failure\n");
    }
    std::printf("peer-seconds: %.3f\n", theirs);
    std::printf("peer-wall-seconds: %.3f\n", Median(ddWallSeconds));
    std::printf("peer-rate-mib-s: %.1f\n", ddRate);
    std::printf("peer-peak-rss-kib: %llu\n", static_cast<unsigned long long>(ddPeak));
    // Above 1 means that our pass was faster: 800 against 640 MiB/s prints 1.250. Without a rate
    // for dd the line shows 0.
    std::printf("ratio: %.3f\n", ddRate > 0 ? ourRate / ddRate : 0.0);
    // Only our own verify failures set the exit code; a failed dd run is printed but still leaves
    // 0.
    return failures == 0 ? 0 : 1;
}

} // namespace tarvo_bench
