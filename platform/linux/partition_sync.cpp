/*
 * Brings the kernel's partitions of a disk in line with the table on it. SyncKernelPartitions
 * reads the table, lists what the kernel has now, lets PlanPartitionChanges work out the
 * difference and applies it one BLKPG request at a time, so partitions that did not change are
 * left alone. For a GPT disk, or a device without BLKPG, the kernel is asked to read the table
 * itself. When a request fails, the changes already made stay in place.
 */
#include "platform/linux/partition_sync.h"

#include "platform/linux/handles.h"
#include "platform/linux/scsi_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <thread>

namespace linuxbackend {

namespace {

// One BLKPG request; EBUSY (someone probing the partition for a moment) is
// retried for up to a second.
int Blkpg(int fd, int op, std::uint32_t number, std::uint64_t start512, std::uint64_t size512) {
    blkpg_partition partition{};
    partition.pno = static_cast<int>(number);
    // BLKPG counts in bytes, whatever the disk's sector size: a start512 of 2048 becomes 1048576.
    partition.start = static_cast<long long>(start512 * 512);
    partition.length = static_cast<long long>(size512 * 512);
    blkpg_ioctl_arg argument{};
    argument.op = op;
    argument.datalen = sizeof partition;
    argument.data = &partition;
    for (int attempt = 0;; ++attempt) {
        if (::ioctl(fd, BLKPG, &argument) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        // 20 pauses of 50 ms make up the second; after that EBUSY is returned like any other
        // error.
        if (error != EBUSY || attempt >= 20) {
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Makes the kernel drop and reread all partitions of the disk, so it fails with EBUSY while one of
// them is in use. It is therefore the fallback and not the usual way.
int RereadTable(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::ioctl(fd, BLKRRPART) == 0) {
            return 0;
        }
        const int error = errno;
        if (error != EBUSY || attempt >= 20) {
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// Matches partitions by number. Take 1 at 2048 with size 1000 and 2 at 4096 as current, and 1 at
// 2048 with size 5000 and 2 at 8192 as wanted: 1 keeps its start and is resized, 2 has moved and
// is both deleted and added. The plan is delete 2, resize 1, add 2.
std::vector<PartitionChange> PlanPartitionChanges(const std::vector<KernelPartitionView>& current,
                                                  const std::vector<KernelPartitionView>& wanted) {
    std::vector<PartitionChange> deletes, resizes, adds;
    auto find = [](const std::vector<KernelPartitionView>& list,
                   std::uint32_t number) -> const KernelPartitionView* {
        for (const auto& entry : list) {
            if (entry.number == number) {
                return &entry;
            }
        }
        return nullptr;
    };
    for (const KernelPartitionView& have : current) {
        const KernelPartitionView* want = find(wanted, have.number);
        // A resize cannot move a start, so a moved partition is deleted here and added again by
        // the loop below, which tests for the same difference.
        if (want == nullptr || want->start512 != have.start512) {
            deletes.push_back(
                {PartitionChange::Kind::Delete, have.number, have.start512, have.size512});
        } else if (want->size512 != have.size512) {
            resizes.push_back(
                {PartitionChange::Kind::Resize, want->number, want->start512, want->size512});
        }
    }
    for (const KernelPartitionView& want : wanted) {
        const KernelPartitionView* have = find(current, want.number);
        if (have == nullptr || have->start512 != want.start512) {
            adds.push_back({PartitionChange::Kind::Add, want.number, want.start512, want.size512});
        }
    }
    // Deletes go first because the kernel refuses overlapping partitions: in the example above, 1
    // grows to 7048, across the old place of 2 at 4096. Adds go last, when the space they need has
    // been given up.
    std::vector<PartitionChange> plan = std::move(deletes);
    plan.insert(plan.end(), resizes.begin(), resizes.end());
    plan.insert(plan.end(), adds.begin(), adds.end());
    return plan;
}

MbrReading ReadDiskPartitions(const Backend& backend, const DiskEntry& disk,
                              std::uint64_t diskSectors) {
    const UniqueFd fd(
        ::open(backend.DevicePath(disk.devNode).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        // The open error travels in the reading, so the caller can tell an unreadable disk from
        // one without a table.
        MbrReading reading;
        reading.error = errno;
        return reading;
    }
    return ReadKernelPartitions(fd.Get(), disk.logicalBlock, diskSectors);
}

bool SyncKernelPartitions(Backend& backend, const DiskEntry& disk, int directFd) {
    const std::uint32_t sectorSize = disk.logicalBlock;
    AlignedScratch scratch;
    std::uint8_t* sector = scratch.Get(sectorSize);
    if (sector == nullptr) {
        return Fail(ENOMEM);
    }
    if (!DirectRead(directFd, 0, {sector, sectorSize})) {
        return Fail(errno);
    }
    // Converts 512-byte units to logical sectors: 8000000 units on a disk with 4096-byte sectors
    // are 1000000 sectors.
    const std::uint64_t diskSectors = disk.size512 * 512 / sectorSize;
    const MbrReading table = ReadDiskPartitions(backend, disk, diskSectors);
    if (table.error != 0) {
        return Fail(table.error); // nothing is dropped for a table that could not be read
    }
    const std::span<const std::uint8_t> sector0(sector, sectorSize);
    // A GPT disk also reads as having no MBR partitions. Without this branch wanted would stay
    // empty and the plan would delete the partitions the kernel has.
    if (!table.partitions && StyleOf(sector0) == platform::PartitionStyle::Gpt) {
        const int error = RereadTable(directFd);
        return error == 0 ? true : Fail(error);
    }

    // Stays empty for a disk without a table, which makes the plan delete whatever partitions the
    // kernel still shows.
    std::vector<KernelPartitionView> wanted;
    if (table.partitions) {
        for (const KernelPartition& partition : *table.partitions) {
            wanted.push_back({partition.number, partition.start512, partition.size512});
        }
    }
    std::vector<KernelPartitionView> current;
    const auto blocks = backend.Blocks();
    if (const DiskEntry* present = blocks->DiskByName(disk.name)) {
        for (const PartitionEntry& partition : present->partitions) {
            current.push_back({partition.number, partition.start512, partition.size512});
        }
    }
    for (const PartitionChange& change : PlanPartitionChanges(current, wanted)) {
        const int op = change.kind == PartitionChange::Kind::Delete   ? BLKPG_DEL_PARTITION
                       : change.kind == PartitionChange::Kind::Resize ? BLKPG_RESIZE_PARTITION
                                                                      : BLKPG_ADD_PARTITION;
        const int error = Blkpg(directFd, op, change.number, change.start512, change.size512);
        // The reread covers the whole table, so the rest of the plan is dropped and its result is
        // the final one.
        if (error == ENOTTY || error == EOPNOTSUPP) {
            // No BLKPG on this device: let the kernel read the table itself.
            const int reread = RereadTable(directFd);
            return reread == 0 ? true : Fail(reread);
        }
        if (error != 0) {
            return Fail(error);
        }
    }
    backend.Blocks(); // new partitions get their letters now
    return true;
}

} // namespace linuxbackend
