#pragma once
// Open objects behind platform handles: disks and volumes (with their file
// descriptors), USB host controllers and hubs (names only). Handles are
// numbers given out once; the table maps them to shared objects, so a handle
// closed on one thread while another still uses it stays valid for the user
// until that call returns.

#include "platform/device_tree.h"
#include "platform/linux/block_model.h"
#include "platform/linux/scsi_io.h"
#include "platform/linux/unique_fd.h"
#include "platform/storage.h"
#include "platform/types.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace linuxbackend {

enum class HandleKind { Disk, Volume, Controller, Hub };

// How SCSI requests on a disk or volume handle reach the device, decided at
// the handle's first request and kept: SG_IO, or block I/O on the device for
// the block commands (loop, NVMe and virtio disks refuse SG_IO).
enum class CommandPath { Undecided, SgIo, BlockIo };

// The sysfs numbers a disk or volume handle works with, read at first use and
// again only after the backend heard of a change to the block devices.
struct BlockFacts {
    std::uint64_t generation = 0; // the backend's change count when read
    bool valid = false;
    std::uint64_t volumeStart512 = 0; // the partition's start (0 for disks)
    std::uint64_t volumeSize512 = 0;  // the partition's size, or the disk's
    std::uint64_t diskSize512 = 0;    // the whole disk's size
};

struct OpenObject {
    HandleKind kind = HandleKind::Disk;
    platform::OpenOptions options;

    // Disks and volumes: what was opened, as it was at the open.
    DiskEntry disk;
    std::optional<PartitionEntry> partition; // volumes on a partition
    char letter = 0;                         // volumes
    UniqueFd fd;                             // the disk or the partition
    // The kernel's diskseq of the disk as opened (0 where the kernel has
    // none): a descriptor opened later by the disk's name must show the same.
    std::uint64_t diskSeq = 0;

    // Guards the descriptors opened later and the lock state.
    std::mutex mutex;
    UniqueFd diskFd;   // the whole disk (volumes); for disks `fd` serves
    UniqueFd directFd; // the whole disk with O_DIRECT, for emulated commands and verify
    UniqueFd lockFd;   // the exclusive descriptor while the volume is locked
    bool locked = false;
    AlignedScratch scratch;

    UniqueFd lockDiskFd; // the whole disk, flocked exclusively while locked

    CommandPath path = CommandPath::Undecided;
    int refusal = 0;              // the error SG_IO gave when the path is BlockIo
    bool verifyByReading = false; // the device refused VERIFY: read instead
    BlockFacts facts;

    // Controllers and hubs.
    platform::DevNode controllerNode = 0;
    std::string hubName;

    bool IsVolume() const { return kind == HandleKind::Volume; }
};

class HandleTable {
public:
    platform::Handle Add(std::shared_ptr<OpenObject> object);
    std::shared_ptr<OpenObject> Get(platform::Handle handle) const;
    std::shared_ptr<OpenObject> Remove(platform::Handle handle);

private:
    mutable std::mutex mutex_;
    std::map<platform::Handle, std::shared_ptr<OpenObject>> objects_;
    platform::Handle next_ = 0x1000;
};

} // namespace linuxbackend
