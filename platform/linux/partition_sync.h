#pragma once
// Telling the kernel about a disk's partition table. The kernels this runs on
// may lack the MSDOS partition parser, so BLKRRPART would drop every partition;
// instead the table is read here and the kernel's partitions are brought in
// line with BLKPG (delete, resize, add: what `partx -u` does). BLKRRPART is
// used only where BLKPG is not offered, and for GPT disks (whose parser the
// kernel has).

#include "platform/linux/backend.h"
#include "platform/linux/mbr.h"

#include <cstdint>
#include <vector>

namespace linuxbackend {

struct PartitionChange {
    enum class Kind { Delete, Resize, Add } kind = Kind::Add;
    std::uint32_t number = 0;
    std::uint64_t start512 = 0;
    std::uint64_t size512 = 0;
};

// The changes that turn the kernel's partitions into the table's, deletions
// first, then resizes, then additions.
struct KernelPartitionView {
    std::uint32_t number = 0;
    std::uint64_t start512 = 0;
    std::uint64_t size512 = 0;
};
std::vector<PartitionChange> PlanPartitionChanges(const std::vector<KernelPartitionView>& current,
                                                  const std::vector<KernelPartitionView>& wanted);

// The MBR partitions of a disk of `diskSectors` logical sectors, read from its
// device node through a descriptor of its own (libblkid reads buffered).
MbrReading ReadDiskPartitions(const Backend& backend, const DiskEntry& disk,
                              std::uint64_t diskSectors);

// Reads the table of the disk (sector 0 through `directFd`, the whole disk
// with O_DIRECT; the partitions with ReadDiskPartitions) and applies it to the
// kernel. False with the platform error set when the table could not be read
// (nothing is changed then) or the kernel refused (EBUSY while a changed
// partition is in use).
bool SyncKernelPartitions(Backend& backend, const DiskEntry& disk, int directFd);

} // namespace linuxbackend
