#pragma once
// The simulated machine's core state: disks backed by sparse image files,
// their partitions and volumes with drive letters, the open handles, other
// programs holding volumes, scripted faults, plugged and unplugged devices,
// and the clock. The platform interfaces (sim_platform.h) are thin views over
// it; the emulations of the other parts (SCSI block commands, USB–ATA
// bridges, USB topology and device tree, format library) read and change it
// through the members below.
//
// Thread safety: every public member takes the machine's mutex; data I/O on
// an image runs outside it (pread/pwrite on the image's own descriptor).

#include "platform/sim/bench.h"
#include "platform/storage.h"
#include "platform/types.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct MachineOptions {
    std::filesystem::path stateDir; // where images (and the named-mutex lock files) live
    double timeScale = 1.0;         // multiplies every System::Sleep
};

// One disk of the bench with its image.
class Disk {
public:
    virtual ~Disk() = default;
    virtual const DiskDesc& desc() const = 0;
    const std::string& id() const { return desc().id; }
    std::uint32_t sectorBytes() const { return desc().sectorBytes; }
    std::uint64_t sectors() const { return desc().sectors; }
    virtual int physicalNumber() const = 0; // "\\.\PHYSICALDRIVE<n>"
    virtual bool present() const = 0;
    virtual const std::filesystem::path& imagePath() const = 0;

    // Block I/O on the image, bounds-checked; false past the end or on an I/O
    // error. Writing all-zero blocks punches holes so the image stays sparse.
    virtual bool ReadBlocks(std::uint64_t lba, std::span<std::uint8_t> out) = 0;
    virtual bool WriteBlocks(std::uint64_t lba, std::span<const std::uint8_t> data) = 0;
    // Zeroes `count` blocks from `lba` by punching a hole (no data moves).
    virtual bool ZeroBlocks(std::uint64_t lba, std::uint64_t count) = 0;
};

// One volume: a partition of a present disk that the mount manager knows.
struct VolumeState {
    char letter = 0; // 0 while waiting for a letter
    std::string diskId;
    std::uint32_t partitionNumber = 0; // 1..4 for MBR primaries
    std::uint64_t startSector = 0;
    std::uint64_t sectors = 0;
    std::uint8_t type = 0;
    bool mounted = true; // a file system is mounted (or would be on access)
    int holders = 0;     // other programs holding it open
    platform::Handle lockedBy = platform::kNullHandle;
    platform::DiskInstance diskInstance = 0; // the disk's instance (storage.h)
};

class Machine {
public:
    static std::unique_ptr<Machine> Create(const Bench& bench, const MachineOptions& options,
                                           std::string* error);
    virtual ~Machine() = default;

    virtual const Bench& bench() const = 0;
    virtual const MachineOptions& options() const = 0;

    // Disks, by id and by physical number. nullptr when unknown or unplugged.
    virtual Disk* FindDisk(const std::string& id) = 0;
    virtual Disk* DiskByNumber(int physicalNumber) = 0;
    virtual std::vector<Disk*> PresentDisks() = 0;

    // Volumes with letters, lowest letter first.
    virtual std::vector<VolumeState> Volumes() = 0;
    virtual std::optional<VolumeState> VolumeByLetter(char letter) = 0;

    // What a handle refers to. Disk handles and volume handles both reach a
    // disk; volume handles also carry the letter.
    struct HandleTarget {
        enum class Kind { Disk, Volume, Controller, Hub } kind = Kind::Disk;
        Disk* disk = nullptr; // for Disk and Volume
        char letter = 0;      // for Volume
        std::string usbName;  // controller id or hub name, for Controller and Hub
        platform::DiskInstance diskInstance = 0; // for Disk and Volume
    };
    virtual std::optional<HandleTarget> Resolve(platform::Handle handle) = 0;
    // Lets the USB part register its own openable names (controllers "HCD<n>",
    // interface paths, hub names): the open callback answers whether the name
    // is one of its own and still present.
    using UsbNameResolver = std::function<std::optional<HandleTarget>(const std::string& path)>;
    virtual void SetUsbNameResolver(UsbNameResolver resolver) = 0;

    // Scripted faults: true (and the fault) when one fires for this operation.
    virtual std::optional<FaultDesc> TakeFault(const std::string& target,
                                               const std::string& operation,
                                               std::optional<std::uint64_t> lba = {},
                                               std::uint64_t blocks = 1) = 0;
    virtual void AddFault(const FaultDesc& fault) = 0;
    // The fault that fires for a transfer on a disk's blocks (operations
    // "read", "write", "verify"), whoever sends it (SCSI block commands, the
    // format library): one of the volume whose extent the blocks overlap
    // (addresses relative to the volume) first, then one of the disk. A
    // "vanish" fault has unplugged the disk by the time it is returned. The
    // returned fault's lba counts from the disk's start.
    virtual std::optional<FaultDesc> TakeTransferFault(Disk& disk, const std::string& operation,
                                                       std::uint64_t lba, std::uint64_t blocks) = 0;

    // Devices coming and going at run time (a USB device id or a disk id).
    virtual bool Plug(const std::string& id) = 0;
    virtual bool Unplug(const std::string& id) = 0;
    virtual bool IsPresent(const std::string& usbDeviceOrDiskId) = 0;
    // Called after every change of the machine's devices or volumes.
    virtual void SetChangeListener(std::function<void(bool arrival)> listener) = 0;

    // Other programs holding a volume open.
    virtual void SetHolders(char letter, int holders) = 0;

    // Re-reads a disk's partition table from its image (what the system does
    // after a layout change); new volumes get their letters after the bench's
    // letter delay.
    virtual void RescanDisk(const std::string& diskId) = 0;

    // The program's waits, scaled.
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

} // namespace sim

namespace sim {
// The USB device (with its bridge and drive) that presents a disk; nullptr for
// SATA disks and unknown ids.
const UsbDeviceDesc* UsbDeviceOfDisk(const Bench& bench, const std::string& diskId);
} // namespace sim
