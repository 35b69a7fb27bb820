// Storage and pass-through of the Linux backend on real kernel block devices:
// a loop device taken for a USB disk gets an MBR (and the kernel is told with
// BLKPG), its volume is locked, verified, dismounted, reached with block
// commands, formatted with mkntfs and labelled with fatlabel/ntfslabel.

#include "platform/linux/linux_storage.h"
#include "platform/linux/mbr.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include "tests/linux/loop_disk_fixture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace looptest {
namespace {

// Must agree with kDiskBytes of the fixture: 64 * 1048576 / 512 = 131072.
constexpr std::uint32_t kSectors = 131072; // 64 MiB of 512-byte sectors

// Reads four bytes, lowest first, so 00 08 00 00 gives 2048. The top byte is widened to unsigned
// before its shift, because a value of 0x80 or more shifted by 24 would reach the sign bit of an
// int. The caller must make sure that at + 3 is inside the vector.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

using LoopDisk = LoopDiskTest;

TEST_F(LoopDisk, GeometryOfTheWholeDisk) {
    const auto disk = OpenDisk();
    ASSERT_NE(disk, platform::kNullHandle);
    const auto geometry = storage().GetGeometry(disk);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->bytesPerSector, 512u);
    EXPECT_EQ(geometry->tracksPerCylinder, 255u) << "loop gives no CHS: 255 heads are made up";
    EXPECT_EQ(geometry->sectorsPerTrack, 63u);
    // 131072 / 16065 gives 8 whole cylinders. The 2552 sectors left over are not in the cylinder
    // count, which is why the size in bytes is checked separately.
    EXPECT_EQ(geometry->cylinders, kSectors / (255 * 63));
    EXPECT_EQ(geometry->diskSizeBytes, static_cast<std::int64_t>(kDiskBytes));
    EXPECT_EQ(geometry->mediaType, platform::MediaType::Fixed);
    const auto info = storage().GetPartitionInfo(disk);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Raw);
    EXPECT_EQ(info->number, 0u);
    EXPECT_EQ(info->length, static_cast<std::int64_t>(kDiskBytes));
    EXPECT_FALSE(storage().GetVolumeDiskExtents(disk)) << "a disk handle is no volume";
    storage().Close(disk);
}

TEST_F(LoopDisk, LayoutIsWrittenAndTheKernelTold) {
    // The partition runs to the very end of the disk: 2048 + 129024 = 131072, the largest count
    // that fits from this start.
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x0B)) << platform::LastError();
    const std::string partition = loop->Name() + "p1";
    EXPECT_EQ(Sysfs(partition, "start"), 2048);
    EXPECT_EQ(Sysfs(partition, "size"), kSectors - 2048);
    EXPECT_TRUE(std::filesystem::exists(loop->PartitionPath(1)));

    const auto sector = DiskBytes(0, 512);
    ASSERT_EQ(sector.size(), 512u);
    // The disk signature sits at byte 440, just before the four 16-byte slots that start at 446.
    EXPECT_EQ(Le32(sector, 440), 0xDEADBEAFu);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    // Sectors count from 1 within a track and heads from 0. 2048 = 32 * 63 + 32 gives head 32,
    // sector 33. 131071 less 8 * 16065 is 2551 = 40 * 63 + 31, giving cylinder 8, head 40, sector
    // 32. The count 129024 is 0x1F800, stored lowest byte first.
    const std::vector<std::uint8_t> entry(sector.begin() + 446, sector.begin() + 462);
    // boot, CHS of 2048 (head 32, sector 33, cylinder 0), type, CHS of the
    // last sector 131071 (head 40, sector 32, cylinder 8), LBA, count.
    EXPECT_EQ(entry, (std::vector<std::uint8_t>{0x00, 32, 33, 0, 0x0B, 40, 32, 8, 0x00, 0x08, 0, 0,
                                                0x00, 0xF8, 0x01, 0x00}));
    for (std::size_t at = 462; at < 510; ++at) {
        EXPECT_EQ(sector[at], 0) << "slot byte " << at;
    }

    // The number is asked of the disk handle so that the extent reported by the volume handle can
    // be compared with it below.
    const auto disk = OpenDisk();
    const auto number = storage().GetDeviceNumber(disk);
    ASSERT_TRUE(number);
    storage().Close(disk);
    const auto volume = storage().Open("\\\\.\\C:", {});
    ASSERT_NE(volume, platform::kNullHandle) << "the USB disk's partition gets the lowest letter";
    const auto info = storage().GetPartitionInfo(volume);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Mbr);
    EXPECT_EQ(info->number, 1u);
    EXPECT_EQ(info->startingOffset, 2048LL * 512);
    EXPECT_EQ(info->length, (kSectors - 2048LL) * 512);
    EXPECT_EQ(info->type, 0x0B);
    EXPECT_EQ(info->hiddenSectors, 2048u);
    EXPECT_FALSE(info->bootIndicator);
    const auto extents = storage().GetVolumeDiskExtents(volume);
    ASSERT_TRUE(extents);
    ASSERT_EQ(extents->size(), 1u);
    EXPECT_EQ((*extents)[0].diskNumber, *number);
    EXPECT_EQ((*extents)[0].startingOffset, 2048LL * 512);
    EXPECT_EQ(storage().GetDriveType("C:\\"), platform::DriveType::Fixed);

    // The type byte is rewritten in place.
    ASSERT_TRUE(storage().SetPartitionType(volume, 0x0C));
    // Slot 0 starts at 446 and keeps its type at offset 4. Reading the backing file shows that the
    // change reached the disk and not just the backend's answer.
    EXPECT_EQ(DiskBytes(446 + 4, 1)[0], 0x0C);
    EXPECT_EQ(storage().GetPartitionInfo(volume)->type, 0x0C);
    storage().Close(volume);
}

TEST_F(LoopDisk, UpdatePropertiesFollowsAStartMovedInSectorZero) {
    ASSERT_TRUE(WriteLayout(63, 100000, 0x07));
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 63);
    // What the format job does to align a partition: sector 0 read, the
    // entry moved to the next multiple of 8, written back, the kernel told.
    const auto disk = OpenDisk();
    std::vector<std::uint8_t> sector(512);
    ASSERT_EQ(storage().ReadAt(disk, 0, sector), 512u);
    // In slot 0 the start is at 446 + 8 and the count at 446 + 12. Moving the start from 63 to 64
    // and cutting the count from 100000 to 99999 keeps the end at sector 100063.
    const std::uint32_t start = Le32(sector, 454) + 1;
    const std::uint32_t count = Le32(sector, 458) - 1;
    // Only the eight bytes of start and count change, lowest byte first. Type 0x07 stays, as
    // checked at the end.
    for (int i = 0; i < 4; ++i) {
        sector[454 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        sector[458 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    // The order matters: the new sector must be on the disk before the kernel is told about it.
    ASSERT_EQ(storage().WriteAt(disk, 0, sector), 512u);
    ASSERT_TRUE(storage().Flush(disk));
    ASSERT_TRUE(storage().UpdateProperties(disk)) << platform::LastError();
    storage().Close(disk);
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 64);
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "size"), 99999);
    const auto volume = storage().Open("\\\\.\\C:", {});
    ASSERT_NE(volume, platform::kNullHandle);
    EXPECT_EQ(storage().GetPartitionInfo(volume)->startingOffset, 64LL * 512);
    EXPECT_EQ(storage().GetPartitionInfo(volume)->type, 0x07);
    EXPECT_EQ(storage().GetDriveType("C:\\"), platform::DriveType::Fixed);
    storage().Close(volume);
}

TEST_F(LoopDisk, LayoutRefusedOutsideTheDiskAndUnderABusyPartition) {
    // Kept so that a refused layout can be shown to have left sector 0 byte for byte as it was.
    const auto before = DiskBytes(0, 512);
    // 2048 + 131072 = 133120, which is 2048 sectors more than the disk has.
    EXPECT_FALSE(WriteLayout(2048, kSectors, 0x0B)) << "runs past the end of the disk";
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(DiskBytes(0, 512), before) << "nothing written";

    ASSERT_TRUE(WriteLayout(2048, 40000, 0x0B));
    const auto written = DiskBytes(0, 512);
    {
        // Another program holds the partition: the table under it stays.
        const int holder = ::open(loop->PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        // On a block device O_EXCL without O_CREAT claims the device, so the kernel will not give
        // up p1 while holder is open. The checks below cover both sides: the sector on disk and
        // the kernel's start must still agree on 2048.
        EXPECT_FALSE(WriteLayout(4096, 40000, 0x0B));
        EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EBUSY));
        EXPECT_EQ(DiskBytes(0, 512), written);
        EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 2048);
        ::close(holder);
    }
    // The same layout goes through once the holder is closed, so the hold alone caused the
    // refusal.
    EXPECT_TRUE(WriteLayout(4096, 40000, 0x0B));
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 4096);
}

// A disk formatted as one whole-device file system (no table: the boot
// sector's slot bytes are zero, so on its bytes alone it passes for an MBR)
// gets a table that reads as a table, not as that file system any more.
TEST_F(LoopDisk, LayoutOverAWholeDeviceFileSystemReadsAsATable) {
    // mkfs.fat needs -I to format a device as a whole, and for mkntfs -F forces the same. -Q skips
    // the zeroing to keep the test short.
    const std::vector<std::vector<std::string>> formats = {
        {"mkfs.fat", "-I", "-F", "32", loop->Path()},
        {"mkntfs", "-Q", "-F", loop->Path()},
    };
    for (const auto& format : formats) {
        ASSERT_EQ(RunCommand(format).status, 0) << format[0];
        const auto before = DiskBytes(0, 512);
        // These two checks secure the premise: the signature is there and the first slot byte is
        // zero, so the sector could be mistaken for an MBR with empty slots.
        ASSERT_EQ(before[510], 0x55);
        ASSERT_EQ(before[446], 0) << "the slots of " << format[0] << "'s boot sector are zero";

        ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x0C)) << format[0];
        EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 2048) << format[0];
        // With -p blkid probes the device itself instead of using its cache. The output has lines
        // of the form KEY=value, and PTTYPE=dos cannot match the two searches below, since they
        // include the file system's name.
        const auto probe = RunCommand({"blkid", "-p", "-o", "export", loop->Path()});
        EXPECT_NE(probe.output.find("PTTYPE=dos"), std::string::npos) << probe.output;
        EXPECT_EQ(probe.output.find("TYPE=vfat"), std::string::npos) << probe.output;
        EXPECT_EQ(probe.output.find("TYPE=ntfs"), std::string::npos) << probe.output;
        const auto after = DiskBytes(0, 512);
        // The bytes before the signature at 440 held the file system's own parameters and code.
        // Left in place, they could still make the disk look formatted.
        EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 440, [](int b) { return b == 0; }))
            << format[0] << ": its boot code is gone";

        // Back to a disk without a table for the next file system.
        const auto disk = OpenDisk();
        // An all-zero sector has neither slots nor the 0x55 0xAA mark, so UpdateProperties has to
        // drop p1 from the kernel, seen as -1 below. The next round then starts without an old
        // partition.
        std::vector<std::uint8_t> zeros(512, 0);
        ASSERT_EQ(storage().WriteAt(disk, 0, zeros), 512u);
        ASSERT_TRUE(storage().Flush(disk));
        ASSERT_TRUE(storage().UpdateProperties(disk)) << platform::LastError();
        storage().Close(disk);
        EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), -1);
    }
}

// An extended partition with two logical partitions, written as another tool
// would write it: the kernel is told about all of them, a logical partition's
// type byte is rewritten in its extended boot record, and a layout that keeps
// the extended partition keeps its logical partitions (in use or not).
TEST_F(LoopDisk, LogicalPartitionsAreReadTypedAndKept) {
    // Builds one table sector from triples of type, start and count. The starts are stored as
    // given, so the caller decides what they are relative to.
    auto table = [](std::vector<std::array<std::uint32_t, 3>> entries) {
        std::vector<std::uint8_t> sector(512, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            linuxbackend::WriteSlot(
                sector, static_cast<int>(i),
                {0, static_cast<std::uint8_t>(entries[i][0]), entries[i][1], entries[i][2]}, 255,
                63);
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        return sector;
    };
    {
        // A logical partition's start is relative to its own extended boot record, the link to the
        // next record relative to the whole extended partition. So 8192 + 2048 = 10240 for the
        // first, the second record lies at 8192 + 24576 = 32768, and its partition at 32768 + 2048
        // = 34816.
        const auto disk = OpenDisk();
        // Slot 0 empty, slot 1 extended from 8192; logicals at 10240 and 34816.
        const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> sectors = {
            {0, table({{0, 0, 0}, {0x05, 8192, 65536}})},
            {8192, table({{0x07, 2048, 16384}, {0x05, 24576, 16384}})},
            {32768, table({{0x0B, 2048, 8192}})},
        };
        for (const auto& [lba, bytes] : sectors) {
            ASSERT_EQ(storage().WriteAt(disk, lba * 512, bytes), 512u);
        }
        ASSERT_TRUE(storage().Flush(disk));
        ASSERT_TRUE(storage().UpdateProperties(disk)) << platform::LastError();
        storage().Close(disk);
    }
    EXPECT_EQ(Sysfs(loop->Name() + "p2", "start"), 8192);
    // The kernel shows an extended partition as a stub of two sectors, not as the 65536 in the
    // table, which keeps it from covering the logical ones. Logical partitions are numbered from 5
    // however few primaries there are.
    EXPECT_EQ(Sysfs(loop->Name() + "p2", "size"), 2);
    EXPECT_EQ(Sysfs(loop->Name() + "p5", "start"), 10240);
    EXPECT_EQ(Sysfs(loop->Name() + "p5", "size"), 16384);
    EXPECT_EQ(Sysfs(loop->Name() + "p6", "start"), 34816);
    EXPECT_EQ(Sysfs(loop->Name() + "p6", "size"), 8192);

    // Letters in partition order: C: the stub, D: p5, E: p6.
    const auto volume = storage().Open("\\\\.\\E:", {});
    ASSERT_NE(volume, platform::kNullHandle);
    const auto info = storage().GetPartitionInfo(volume);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->number, 6u);
    EXPECT_EQ(info->type, 0x0B);
    ASSERT_TRUE(storage().SetPartitionType(volume, 0x0C)) << platform::LastError();
    // p6 is described by slot 0 of the record at sector 32768. The next two checks read the other
    // places where a wrong write could land: the record of p5 and slot 1 of sector 0.
    EXPECT_EQ(DiskBytes(32768ull * 512 + 446 + 4, 1)[0], 0x0C) << "in its extended boot record";
    EXPECT_EQ(DiskBytes(8192ull * 512 + 446 + 4, 1)[0], 0x07) << "the other logical's stays";
    EXPECT_EQ(DiskBytes(446 + 16 + 4, 1)[0], 0x05) << "sector 0 stays";
    EXPECT_EQ(storage().GetPartitionInfo(volume)->type, 0x0C);
    storage().Close(volume);

    // A primary added in slot 0 beside the kept extended partition, while
    // both logical partitions are held: nothing of theirs moves.
    const int holder = ::open(loop->PartitionPath(5).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // While p5 is claimed, dropping and making it again would fail as busy, so success below shows
    // that it was left in place.
    ASSERT_GE(holder, 0);
    const auto disk = OpenDisk();
    platform::DriveLayout layout;
    layout.signature = 0x1234;
    layout.entries[0].startingOffset = 2048LL * 512;
    layout.entries[0].length = 4096LL * 512;
    layout.entries[0].type = 0x0C;
    // Only slot 0 is marked, unlike in WriteLayout, which marks each slot. The extended entry in
    // slot 1 is therefore kept along with its logical partitions.
    layout.entries[0].rewrite = true;
    // UpdateProperties is not called here, so p1 appearing below shows that SetDriveLayout itself
    // tells the kernel.
    EXPECT_TRUE(storage().SetDriveLayout(disk, layout)) << platform::LastError();
    storage().Close(disk);
    ::close(holder);
    EXPECT_EQ(Sysfs(loop->Name() + "p1", "start"), 2048);
    EXPECT_EQ(Sysfs(loop->Name() + "p5", "start"), 10240);
    EXPECT_EQ(Sysfs(loop->Name() + "p6", "start"), 34816);
}

TEST_F(LoopDisk, LockVerifyAndDismount) {
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x0C));
    platform::OpenOptions direct;
    direct.noBuffering = true;
    // Both prefixes name the same volume. Two handles are needed because the lock belongs to one
    // handle and has to shut the other out.
    const auto first = storage().Open("\\\\.\\C:", direct);
    const auto second = storage().Open("\\\\?\\C:", direct);
    ASSERT_NE(first, platform::kNullHandle);
    ASSERT_NE(second, platform::kNullHandle);

    ASSERT_TRUE(storage().LockVolume(first)) << platform::LastError();
    EXPECT_FALSE(storage().LockVolume(second));
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EBUSY));
    {
        // udev takes a shared lock before it probes; the disk refuses it.
        const int probe = ::open(loop->Path().c_str(), O_RDONLY | O_CLOEXEC);
        // flock works per open file, so a second open conflicts even inside one process. LOCK_NB
        // makes the call fail at once instead of waiting for a lock that this same test holds.
        EXPECT_NE(::flock(probe, LOCK_SH | LOCK_NB), 0);
        ::close(probe);
    }
    EXPECT_TRUE(storage().UnlockVolume(first));
    EXPECT_FALSE(storage().UnlockVolume(first)) << "not locked any more";
    {
        const int holder = ::open(loop->PartitionPath(1).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        // A claim on the partition by someone else blocks the lock too, although no other handle
        // of the backend has it locked.
        EXPECT_FALSE(storage().LockVolume(first));
        ::close(holder);
    }
    ASSERT_TRUE(storage().LockVolume(first));
    storage().Close(first); // closing releases the lock
    // This could not succeed if the first handle's lock had outlived its closing.
    ASSERT_TRUE(storage().LockVolume(second));

    // 129024 * 512 = 66060288 bytes. The calls below try the edges: the last sector at length -
    // 512 is inside, and one sector more than the length is refused.
    const std::uint64_t length = (kSectors - 2048ull) * 512;
    EXPECT_TRUE(storage().Verify(second, 0, length));
    EXPECT_TRUE(storage().Verify(second, 512, 16 << 20));
    EXPECT_TRUE(storage().Verify(second, length - 512, 512));
    EXPECT_FALSE(storage().Verify(second, 0, length + 512));
    EXPECT_FALSE(storage().Verify(second, 100, 512)) << "not on a sector";
    EXPECT_TRUE(storage().DismountVolume(second));
    // The lock outlasts the dismount, so it still has to be given back here.
    EXPECT_TRUE(storage().UnlockVolume(second));
    storage().Close(second);
}

TEST_F(LoopDisk, BlockCommandsAreCarriedOutAndKeptInsideTheVolume) {
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x0C));
    auto& pass = backend->passThrough();
    platform::OpenOptions direct;
    direct.noBuffering = true;
    const auto volume = storage().Open("\\\\.\\C:", direct);
    ASSERT_NE(volume, platform::kNullHandle);

    // Sends one command through the volume handle. The vectors for command and data both live
    // until Scsi returns, so the request may refer to them.
    auto scsi = [&](std::vector<std::uint8_t> cdb, platform::DataDirection direction,
                    std::span<std::uint8_t> data) {
        platform::ScsiRequest request;
        request.cdb = cdb;
        request.direction = direction;
        request.data = data;
        request.timeoutSeconds = 10;
        return pass.Scsi(volume, request);
    };
    std::vector<std::uint8_t> capacity(8);
    auto result = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, platform::DataDirection::In, capacity);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    // The answer is highest byte first: 0x0001FFFF = 131071 is the last block and 0x200 = 512 the
    // block size. It speaks of the whole disk, not of the volume, which matches the absolute block
    // numbers used below.
    EXPECT_EQ(capacity, (std::vector<std::uint8_t>{0, 1, 0xFF, 0xFF, 0, 0, 2, 0}))
        << "the disk's last block";

    std::vector<std::uint8_t> pattern(1024);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The bytes vary and are mostly not zero, so the data can be told from an untouched part
        // of the sparse file and is not taken for the zero case tested later.
        pattern[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    }
    // Absolute block 2053: the volume's sixth sector.
    result = scsi({0x2A, 0, 0, 0, 0x08, 0x05, 0, 0, 2, 0}, platform::DataDirection::Out, pattern);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    // Found at the absolute offset in the backing file. Had the block number been taken as
    // relative to the volume, the data would lie 2048 sectors further on.
    EXPECT_EQ(DiskBytes(2053ull * 512, 1024), pattern);
    std::vector<std::uint8_t> back(1024);
    // Bytes 2 to 5 hold the block, highest first: 0x00000805 = 2053, which is 2053 - 2048 = 5
    // sectors into the volume. Bytes 7 and 8 hold the count of 2, which fits the 1024-byte buffer.
    result = scsi({0x28, 0, 0, 0, 0x08, 0x05, 0, 0, 2, 0}, platform::DataDirection::In, back);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(back, pattern);

    // Zeros (sent as a write-zeroes request) read back as zeros.
    std::vector<std::uint8_t> cleared(1024, 0);
    // This goes over the pattern just written, so zeros read back below come from this command and
    // not from a hole in the file.
    result = scsi({0x2A, 0, 0, 0, 0x08, 0x05, 0, 0, 2, 0}, platform::DataDirection::Out, cleared);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    EXPECT_EQ(DiskBytes(2053ull * 512, 1024), cleared);
    result = scsi({0x28, 0, 0, 0, 0x08, 0x05, 0, 0, 2, 0}, platform::DataDirection::In, back);
    EXPECT_EQ(back, cleared);

    // Sector 0 lies outside the volume: a volume handle does not write there.
    const auto sector0 = DiskBytes(0, 512);
    std::vector<std::uint8_t> zeros(512);
    // Block 0 holds the partition table, which these zeros would wipe out. The comparison below
    // shows that the write stopped before the disk, besides being reported as failed.
    result = scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, platform::DataDirection::Out, zeros);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error.code, static_cast<std::uint32_t>(EPERM));
    EXPECT_EQ(DiskBytes(0, 512), sector0);

    // Commands other than the block set are refused as the kernel refuses them.
    std::vector<std::uint8_t> inquiry(40);
    EXPECT_FALSE(scsi({0x12, 0, 0, 0, 40, 0}, platform::DataDirection::In, inquiry).completed);
    platform::AtaRequest identify;
    std::vector<std::uint8_t> block(512);
    identify.ataFlags = platform::kAtaFlagsDataIn;
    // Asks the drive to identify itself (0xEC) with a single sector of 512 bytes in return, the
    // size of the buffer.
    identify.current = {0, 1, 0, 0, 0, 0xA0, 0xEC, 0};
    identify.data = block;
    identify.timeoutSeconds = 3;
    EXPECT_FALSE(pass.Ata(volume, identify).completed);
    storage().Close(volume);
}

// Records the format library's callback commands (the callback is a plain
// function, so the record is process-wide).
struct CallbackRecord {
    // Held while the callback or ResetRecord touches the fields. The tests read them after
    // FormatEx has returned.
    std::mutex mutex;
    std::vector<std::uint32_t> percents;
    int structures = 0;
    int done = 0;
    // -1 means that no done command came, which keeps it apart from a reported failure (0) or
    // success (1).
    int success = -1;
};
CallbackRecord g_record;

// What data points to depends on the command: a 32-bit percentage for progress, a single byte for
// done. For other commands it is not touched. Done is counted rather than flagged, so a second one
// would show.
bool RecordCallback(std::uint32_t command, std::uint32_t, void* data) {
    std::lock_guard lock(g_record.mutex);
    if (command == platform::kFormatProgress) {
        g_record.percents.push_back(*static_cast<std::uint32_t*>(data));
    } else if (command == platform::kFormatStructureProgress) {
        ++g_record.structures;
    } else if (command == platform::kFormatDone) {
        ++g_record.done;
        g_record.success = *static_cast<std::uint8_t*>(data);
    }
    return true;
}

// Has to run before each FormatEx, since the counts would otherwise add up and the checks for
// exactly one done command would fail.
void ResetRecord() {
    std::lock_guard lock(g_record.mutex);
    g_record.percents.clear();
    g_record.structures = 0;
    g_record.done = 0;
    g_record.success = -1;
}

TEST_F(LoopDisk, MkntfsFormatsTheVolumeWithProgressAndLabel) {
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x07));
    auto library = backend->system().LoadFormatLibrary();
    ASSERT_TRUE(library) << "mkntfs is installed by the setup script";

    ResetRecord();
    // The true asks for a quick format; the later call with false asks for a full one, which
    // zeroes the volume first.
    library->FormatEx("C:\\", platform::MediaType::Fixed, "NTFS", "", true, 4096, RecordCallback);
    EXPECT_EQ(g_record.done, 1);
    EXPECT_EQ(g_record.success, 1);
    EXPECT_GE(g_record.structures, 1) << "a quick format reports its structures";
    auto info = backend->system().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "NTFS");
    // The boot sector knows where the partition lies.
    const auto boot = DiskBytes(2048ull * 512, 512);
    // The partition's boot sector is the disk's sector 2048, so the value stored at 0x1C must be
    // that same number.
    EXPECT_EQ(Le32(boot, 0x1C), 2048u) << "hidden sectors";

    EXPECT_FALSE(backend->system().SetVolumeLabel("C:", "-f"))
        << "ntfslabel would take it for options";
    ASSERT_TRUE(backend->system().SetVolumeLabel("C:", "Halvern Drive"));
    info = backend->system().GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "Halvern Drive");
    // A second reader that does not go through the backend: blkid with -p probes the partition
    // itself and prints the bare label with a line end.
    const auto blkid =
        RunCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", loop->PartitionPath(1)});
    EXPECT_EQ(blkid.output, "Halvern Drive\n");
    // Once the job is asked to stop, the label step runs no tool.
    platform::RequestStop();
    EXPECT_FALSE(backend->system().SetVolumeLabel("C:", "Stopped"));
    // The request would otherwise still stand and could stop the formats that follow.
    platform::ClearStop();
    EXPECT_EQ(backend->system().GetVolumeInformation("C:\\")->label, "Halvern Drive");

    ResetRecord();
    library->FormatEx("C:\\", platform::MediaType::Fixed, "NTFS", "", false, 4096, RecordCallback);
    EXPECT_EQ(g_record.done, 1);
    EXPECT_EQ(g_record.success, 1);
    ASSERT_FALSE(g_record.percents.empty()) << "a full format reports the zeroing";
    // Equal neighbours pass, so a percentage may be repeated but must not fall. The last one has
    // to be 100.
    EXPECT_TRUE(std::is_sorted(g_record.percents.begin(), g_record.percents.end()));
    EXPECT_EQ(g_record.percents.back(), 100u);

    // Failures still end with exactly one done command.
    ResetRecord();
    // No volume has the letter Q here. Even so the caller is told through the callback, with
    // success 0, rather than left waiting for an end.
    library->FormatEx("Q:\\", platform::MediaType::Fixed, "NTFS", "", true, 4096, RecordCallback);
    EXPECT_EQ(g_record.done, 1);
    EXPECT_EQ(g_record.success, 0);
    ResetRecord();
    // The volume exists this time, but this library refuses the file system.
    library->FormatEx("C:\\", platform::MediaType::Fixed, "FAT32", "", true, 4096, RecordCallback);
    EXPECT_EQ(g_record.done, 1);
    EXPECT_EQ(g_record.success, 0);
}

TEST_F(LoopDisk, FatLabelsGoAsArgumentsOfTheirOwn) {
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x0C));
    // One sector per cluster gives this small volume enough clusters for FAT32, which needs at
    // least 65525: 129024 sectors make nearly that many clusters, while two per cluster would give
    // under 64512. The number after -i is hexadecimal, hence 0x12345678 below.
    ASSERT_EQ(
        RunCommand({"mkfs.fat", "-F", "32", "-s", "1", "-i", "12345678", loop->PartitionPath(1)})
            .status,
        0);
    auto& system = backend->system();
    auto info = system.GetVolumeInformation("C:\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystem, "FAT32");
    EXPECT_EQ(info->serialNumber, 0x12345678u);

    // Reads the label from the volume anew on each call. The "?" for a failed read equals none of
    // the labels expected below, so such a failure cannot pass unseen.
    auto label = [&] {
        auto read = system.GetVolumeInformation("C:\\");
        return read ? read->label : std::string("?");
    };
    ASSERT_TRUE(system.SetVolumeLabel("C:", "my disk"));
    EXPECT_EQ(label(), "MY DISK") << "FAT labels are kept in capitals";
    ASSERT_TRUE(system.SetVolumeLabel("C:", "$(reboot)")) << "no shell: the text is the label";
    EXPECT_EQ(label(), "$(REBOOT)");
    ASSERT_TRUE(system.SetVolumeLabel("C:", "-r"))
        << "a label that looks like an option is a label";
    EXPECT_EQ(label(), "-R");
    // A semicolon is not allowed in a FAT label, and the next text has 12 characters where 11 fit.
    // Both must be refused without touching the label set before.
    EXPECT_FALSE(system.SetVolumeLabel("C:", "a;b"));
    EXPECT_FALSE(system.SetVolumeLabel("C:", "twelve chars"));
    EXPECT_EQ(label(), "-R");
    // An empty text is valid and takes the label away.
    ASSERT_TRUE(system.SetVolumeLabel("C:", ""));
    EXPECT_EQ(label(), "");
    // With -n fsck.fat changes nothing, and it exits with 0 if it finds no errors, so the label
    // changes left the file system consistent.
    EXPECT_EQ(RunCommand({"fsck.fat", "-n", loop->PartitionPath(1)}).status, 0);
    EXPECT_FALSE(system.SetVolumeLabel("Q:", "X")) << "no such volume";
}

TEST_F(LoopDisk, DismountTakesAMountedFileSystemOff) {
    ASSERT_TRUE(WriteLayout(2048, kSectors - 2048, 0x07));
    ASSERT_EQ(RunCommand({"mkntfs", "-Q", "-F", loop->PartitionPath(1)}).status, 0);
    // The folder is deleted with everything below it at the end of the test, so the mount has to
    // be off by then.
    TempFolder mountPoint;
    const auto mounted = RunCommand({"ntfs-3g", loop->PartitionPath(1), mountPoint.Path()});
    // Mounting needs rights and kernel support that a container may lack, so a failure here skips
    // the test instead of failing it.
    if (mounted.status != 0) {
        GTEST_SKIP() << "no file system can be mounted here: " << mounted.output;
    }
    const std::string file = mountPoint.Path() + "/open-file";
    // Kept open across the dismount: a plain unmount would be refused as busy, so the backend has
    // to detach the mount instead.
    const int open = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(open, 0);
    struct stat info {};
    ASSERT_EQ(::stat(loop->PartitionPath(1).c_str(), &info), 0);
    // st_rdev is the device that the node stands for; st_dev would be the file system that holds
    // the node.
    const std::uint32_t major = ::major(info.st_rdev);
    const std::uint32_t minor = ::minor(info.st_rdev);
    // Shows that the mount is seen beforehand; without this the empty list after the dismount
    // would prove nothing.
    ASSERT_FALSE(linuxbackend::MountPointsOf(loop->PartitionPath(1), major, minor).empty());

    const auto volume = storage().Open("\\\\.\\C:", {});
    ASSERT_NE(volume, platform::kNullHandle);
    EXPECT_TRUE(storage().DismountVolume(volume)) << "a file is open: the mount is detached";
    EXPECT_TRUE(linuxbackend::MountPointsOf(loop->PartitionPath(1), major, minor).empty());
    ::close(open);
    storage().Close(volume);
}

} // namespace
} // namespace looptest
