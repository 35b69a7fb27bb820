// Volumes: drive letters like the mount manager's, the drive layout written
// and re-read, sharing, locks and dismounts, volume-relative I/O, extents,
// faults, and devices that come and go.

#include "platform/sim/machine.h"
#include "tests/support/sim_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using platform::Handle;
using platform::kNullHandle;
using platform::OpenOptions;

// Asks for the current platform on each call, so no reference is kept from one bench to the next.
platform::Storage& Storage() {
    return platform::Current().storage();
}

// Puts the volumes into one string so that a single comparison checks letters, disks, partition
// numbers and order. Each volume adds a piece such as "C=a:1 " with a trailing space, and no
// volumes give an empty string.
std::string Letters(sim::Machine& machine) {
    std::string out;
    for (const auto& v : machine.Volumes()) {
        out += v.letter;
        out += '=' + v.diskId + ':' + std::to_string(v.partitionNumber) + ' ';
    }
    return out;
}

// The flags are, in order: read, write, let others read, let others write, and unbuffered. This
// handle gets along with other sharing handles and takes transfers of any offset and length.
const OpenOptions kShared{true, true, true, true, false};
// Shares nothing, so the open fails while somebody else has the volume open.
const OpenOptions kExclusive{true, true, false, false, true};
// Admits other writers but no readers, so it can be opened beside a program that only writes, but
// not beside a handle that reads.
const OpenOptions kShareWriteOnly{true, true, false, true, true};

class Volumes : public tarvo_test::SimFixture {};

TEST_F(Volumes, LettersAreLowestFreeFromCInDriveOrderAndStable) {
    UseBench(R"({"disks":[
        {"id":"a","sectors":100000,"partitions":[{"start":100,"sectors":1000},{"start":2000,"sectors":1000}]},
        {"id":"b","sectors":100000,"partitions":[{"start":2048,"sectors":4096,"letter":"G"}]},
        {"id":"c","sectors":100000,"partitions":[{"start":2048,"sectors":4096},{"start":8192,"sectors":4096}]}]})");
    // Disk b asks for G, so the volumes of c take E and F although b comes earlier in the bench.
    // The list runs by letter, which puts b last.
    EXPECT_EQ(Letters(machine()), "C=a:1 D=a:2 E=c:1 F=c:2 G=b:1 ");
    // Taking disk a away frees C and D; the others keep their letters.
    ASSERT_TRUE(machine().Unplug("a"));
    // E and F do not slide down into the freed C and D.
    EXPECT_EQ(Letters(machine()), "E=c:1 F=c:2 G=b:1 ");
    EXPECT_EQ(Storage().GetDriveType("C:\\"), platform::DriveType::NoRootDir);
    // Back again, its volumes find their old letters.
    ASSERT_TRUE(machine().Plug("a"));
    EXPECT_EQ(Letters(machine()), "C=a:1 D=a:2 E=c:1 F=c:2 G=b:1 ");
    EXPECT_EQ(Storage().GetDriveType("D:\\"), platform::DriveType::Fixed);
    // A letter that was never given out answers just like one whose disk is gone.
    EXPECT_EQ(Storage().GetDriveType("Q:\\"), platform::DriveType::NoRootDir);
}

TEST_F(Volumes, RemovableMediaAndPartitionStyles) {
    UseBenchFile("gpt-and-raw.json");
    // The stick has no partition table; its single volume covers the whole disk and carries
    // partition number 0.
    EXPECT_EQ(Letters(machine()), "C=gptdisk:1 D=gptdisk:2 E=stick:0 ");
    EXPECT_EQ(Storage().GetDriveType("E:\\"), platform::DriveType::Removable);
    const Handle gpt = Storage().Open("\\\\.\\D:", kShared);
    auto info = Storage().GetPartitionInfo(gpt);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Gpt);
    EXPECT_EQ(info->number, 2u);
    EXPECT_EQ(info->startingOffset, 1050624LL * 512);
    EXPECT_EQ(info->length, 2097152LL * 512);
    EXPECT_FALSE(Storage().SetPartitionType(gpt, 0x0C)); // no type byte on GPT
    Storage().Close(gpt);
    const Handle raw = Storage().Open("\\\\?\\E:", kShared);
    info = Storage().GetPartitionInfo(raw);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Raw);
    EXPECT_EQ(info->startingOffset, 0);
    EXPECT_EQ(info->length, 262144LL * 512);
    Storage().Close(raw);
}

TEST_F(Volumes, DriveLayoutIsWrittenAndReReadWithTheLetterAfterTheDelay) {
    UseBench(R"({"letterDelayMs":300,"disks":[
        {"id":"sys","sectors":100000,"partitions":[{"start":2048,"sectors":90000}]},
        {"id":"usb","sectors":976773168,"partitions":[{"start":63,"sectors":1000000,"type":"0x07"}]}]})",
             1.0);
    // The system disk's volume takes C, which leaves D for the USB disk whose table is rewritten
    // here.
    ASSERT_TRUE(machine().VolumeByLetter('D'));
    const Handle disk = Storage().Open("\\\\.\\PHYSICALDRIVE1", kShared);
    ASSERT_NE(disk, kNullHandle);
    // Boot code in front of the table must survive the new layout.
    std::vector<std::uint8_t> code(440, 0x90);
    ASSERT_EQ(Storage().WriteAt(disk, 0, code), code.size());

    platform::DriveLayout layout;
    layout.signature = 0xDEADBEAF;
    // The partition ends at sector 976768065, which is 60801 cylinders of 255 * 63 sectors, the
    // last whole cylinder on the disk.
    layout.entries[0] = {2048LL * 512, (976768065LL - 2048) * 512, 2048, 1, 0x0B, false, true,
                         true};
    for (int k = 1; k < 4; ++k) {
        // The empty slots are flagged for rewriting too; bytes 462 to 509 are expected to be zero
        // afterwards.
        layout.entries[k].rewrite = true;
    }
    ASSERT_TRUE(Storage().SetDriveLayout(disk, layout));
    std::vector<std::uint8_t> sector(512);
    ASSERT_EQ(Storage().ReadAt(disk, 0, sector), 512u);
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.begin() + 440), code);
    // The signature is stored lowest byte first, so 0xDEADBEAF begins with AF and ends with DE.
    EXPECT_EQ(sector[440], 0xAF);
    EXPECT_EQ(sector[443], 0xDE);
    // Sector 2048 is cylinder 0, head 32, sector 33 (2048 = 32 * 63 + 32, and sectors count from
    // 1), giving 20 21 00. The end lies beyond cylinder 1023, so its address is the filler FE FF
    // FF. The last eight bytes are the start, 2048, and the length, 976766017 or 0x3A384441, both
    // lowest byte first.
    const std::uint8_t expectEntry[16] = {0x00, 0x20, 0x21, 0x00, 0x0B, 0xFE, 0xFF, 0xFF,
                                          0x00, 0x08, 0x00, 0x00, 0x41, 0x44, 0x38, 0x3A};
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin() + 446, sector.begin() + 462),
              std::vector<std::uint8_t>(expectEntry, expectEntry + 16));
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin() + 462, sector.begin() + 510),
              std::vector<std::uint8_t>(48, 0));
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);

    // The layout alone changes nothing the system shows; the re-read does.
    EXPECT_EQ(machine().VolumeByLetter('D')->startSector, 63u);
    // Taken before the call, so that the time UpdateProperties itself needs counts towards the
    // delay and the lower limit below cannot fail because of it.
    const auto reread = std::chrono::steady_clock::now();
    ASSERT_TRUE(Storage().UpdateProperties(disk));
    EXPECT_FALSE(machine().VolumeByLetter('D')); // the old volume went at once
    EXPECT_EQ(Storage().GetDriveType("D:\\"), platform::DriveType::NoRootDir);
    // Gives up after three seconds, so a letter that does not come back ends in the failed ASSERT
    // below and not in an endless loop.
    while (!machine().VolumeByLetter('D') &&
           std::chrono::steady_clock::now() - reread < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The limit sits 10 ms under the 300 ms set in the bench.
    EXPECT_GE(std::chrono::steady_clock::now() - reread, std::chrono::milliseconds(290));
    auto fresh = machine().VolumeByLetter('D');
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->startSector, 2048u);
    EXPECT_EQ(fresh->sectors, 976768065u - 2048);
    EXPECT_EQ(fresh->type, 0x0B);
    EXPECT_EQ(fresh->partitionNumber, 1u);
    Storage().Close(disk);
}

// One disk and one handle serve all the cases, which works because a refused layout must leave the
// sector as it was read into before.
TEST_F(Volumes, ImpossibleLayoutsAreRefusedAndLeaveSectorZero) {
    UseBench(
        R"({"disks":[{"id":"d","sectors":1000000,"partitions":[{"start":2048,"sectors":4096}]}]})");
    const Handle disk = Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared);
    std::vector<std::uint8_t> before(512);
    ASSERT_EQ(Storage().ReadAt(disk, 0, before), 512u);
    // An empty second entry stands for an unused slot. The first case ends at sector 2048 +
    // 1000000 on a disk of 1000000, the second starts one byte off a sector boundary, the third
    // has a partition over sectors 2048 to 6143 and another from 4096, and the last would cover
    // the table itself.
    struct Case {
        const char* what;
        platform::LayoutEntry first, second;
    } cases[] = {
        {"past the end", {2048LL * 512, 1000000LL * 512, 0, 1, 7, false, true, true}, {}},
        {"not on a sector", {2048LL * 512 + 1, 4096LL * 512, 0, 1, 7, false, true, true}, {}},
        {"overlapping",
         {2048LL * 512, 4096LL * 512, 0, 1, 7, false, true, true},
         {4096LL * 512, 4096LL * 512, 0, 2, 7, false, true, true}},
        {"over sector 0", {0, 4096LL * 512, 0, 1, 7, false, true, true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::DriveLayout layout;
        layout.entries[0] = c.first;
        layout.entries[1] = c.second;
        EXPECT_FALSE(Storage().SetDriveLayout(disk, layout));
        EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EINVAL));
        std::vector<std::uint8_t> after(512);
        ASSERT_EQ(Storage().ReadAt(disk, 0, after), 512u);
        EXPECT_EQ(after, before);
    }
    // A layout on a volume handle is refused too.
    const Handle volume = Storage().Open("\\\\.\\C:", kShared);
    // Even an empty layout fails here, so the refusal does not depend on what the layout holds.
    EXPECT_FALSE(Storage().SetDriveLayout(volume, platform::DriveLayout{}));
    Storage().Close(volume);
    Storage().Close(disk);
}

TEST_F(Volumes, SharingLocksAndDismountFollowTheSystemsRules) {
    UseBench(R"({"disks":[{"id":"d","sectors":100000,"partitions":[{"start":2048,"sectors":8192}]}],
                 "holders":[{"volume":"C"}]})");
    // Another program holds C: an exclusive open fails, a write-sharing one works.
    EXPECT_EQ(Storage().Open("\\\\.\\C:", kExclusive), kNullHandle);
    // A sharing conflict reports EBUSY, while the locked volume further down reports EACCES.
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EBUSY));
    const Handle shared = Storage().Open("\\\\.\\C:", kShared);
    ASSERT_NE(shared, kNullHandle);
    EXPECT_FALSE(Storage().LockVolume(shared)); // the holder has it open
    const Handle releaser = Storage().Open("\\\\.\\C:", kShareWriteOnly);
    EXPECT_EQ(releaser, kNullHandle); // our own shared handle reads without sharing reads back
    Storage().Close(shared);
    const Handle second = Storage().Open("\\\\.\\C:", kShareWriteOnly);
    ASSERT_NE(second, kNullHandle);
    // Does not ask to read, because the handle in second does not share reading. It must itself
    // share both, since second already reads and writes.
    const Handle bystander = Storage().Open("\\\\.\\C:", {false, true, true, true, false});
    ASSERT_NE(bystander, kNullHandle);

    // Dismount takes the file system off and drops every other user.
    ASSERT_TRUE(Storage().DismountVolume(second));
    // The volume keeps its letter after the dismount; just its mounted state and its holders are
    // gone.
    EXPECT_FALSE(machine().VolumeByLetter('C')->mounted);
    EXPECT_EQ(machine().VolumeByLetter('C')->holders, 0);
    std::vector<std::uint8_t> buffer(512);
    // The bystander's handle went dead with the dismount, while the handle that asked for it goes
    // on working, as the read through second shows.
    EXPECT_FALSE(Storage().WriteAt(bystander, 0, buffer));
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_TRUE(Storage().ReadAt(second, 0, buffer));
    Storage().Close(bystander);

    // Alone now: the lock holds everybody else off until Close.
    ASSERT_TRUE(Storage().LockVolume(second));
    EXPECT_EQ(Storage().Open("\\\\.\\C:", kShared), kNullHandle);
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EACCES));
    EXPECT_TRUE(Storage().UnlockVolume(second));
    // The lock was already given back, so a second unlock has nothing to release and fails.
    EXPECT_FALSE(Storage().UnlockVolume(second));
    // Locked again so that Close happens with the lock held. The exclusive open that follows
    // succeeds only if Close gave up both the lock and the handle's share of the volume.
    ASSERT_TRUE(Storage().LockVolume(second));
    Storage().Close(second);
    const Handle after = Storage().Open("\\\\.\\C:", kExclusive);
    EXPECT_NE(after, kNullHandle);
    Storage().Close(after);
}

// The volume is just 16 sectors, or 8192 bytes, long, which puts its end within easy reach of the
// transfers below.
TEST_F(Volumes, VolumeIoIsRelativeBoundedAndAlignedWithoutBuffering) {
    UseBench(
        R"({"disks":[{"id":"d","sectors":100000,"partitions":[{"start":2048,"sectors":16}]}]})");
    const Handle volume = Storage().Open("\\\\.\\C:", {true, true, true, true, true});
    ASSERT_NE(volume, kNullHandle);
    std::vector<std::uint8_t> data(512, 0x5A);
    ASSERT_EQ(Storage().WriteAt(volume, 512, data), 512u);
    std::vector<std::uint8_t> sector(512);
    // Reads the disk itself: byte 512 of a volume starting at sector 2048 is sector 2049.
    ASSERT_TRUE(machine().FindDisk("d")->ReadBlocks(2049, sector));
    EXPECT_EQ(sector, data);
    // Unaligned transfers need a buffered handle.
    std::vector<std::uint8_t> small(100);
    // Here the length, 100 bytes, breaks the alignment; in the next read the length is a whole
    // sector and the offset breaks it.
    EXPECT_FALSE(Storage().ReadAt(volume, 0, small));
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EINVAL));
    EXPECT_FALSE(Storage().ReadAt(volume, 100, sector));
    // The volume ends after 16 sectors: a transfer across the end is cut there.
    std::vector<std::uint8_t> two(1024);
    // Starts in the last sector and asks for two, so 512 of the 1024 bytes are written and that
    // count is returned. The next write starts beyond the end and fails outright.
    EXPECT_EQ(Storage().WriteAt(volume, 15 * 512, two), 512u);
    EXPECT_FALSE(Storage().WriteAt(volume, 17 * 512, data));
    Storage().Close(volume);

    const Handle buffered = Storage().Open("\\\\.\\C:", kShared);
    // Bytes 522 to 621 lie wholly inside the sector filled with 0x5A above, so offset and length
    // are both unaligned and the contents are still known.
    EXPECT_EQ(Storage().ReadAt(buffered, 512 + 10, small), small.size());
    EXPECT_EQ(small, std::vector<std::uint8_t>(100, 0x5A));
    Storage().Close(buffered);
}

TEST_F(Volumes, PartitionInfoExtentsTypeAndVerifyFaults) {
    // Volume C lies on two disks: 100000 sectors on a and, through alsoOn, 50000 more on b. These
    // end at sector 52048 of b, clear of the partition at 60000 that becomes D.
    UseBench(R"({"disks":[
        {"id":"a","sectors":200000,"partitions":[{"start":63,"sectors":100000,"type":"0x0B","boot":true,
                  "alsoOn":{"disk":"b","start":2048,"sectors":50000}}]},
        {"id":"b","sectors":100000,"partitions":[{"start":60000,"sectors":1000}]}]})");
    const Handle volume = Storage().Open("\\\\.\\C:", kShared);
    auto info = Storage().GetPartitionInfo(volume);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Mbr);
    EXPECT_EQ(info->startingOffset, 63 * 512);
    // Covers the part on disk a alone; the stretch on b shows up just in the extents, where the
    // volume's own partition comes first.
    EXPECT_EQ(info->length, 100000LL * 512);
    EXPECT_EQ(info->number, 1u);
    EXPECT_EQ(info->type, 0x0B);
    EXPECT_EQ(info->hiddenSectors, 63u);
    EXPECT_TRUE(info->bootIndicator);
    auto extents = Storage().GetVolumeDiskExtents(volume);
    ASSERT_TRUE(extents);
    ASSERT_EQ(extents->size(), 2u);
    EXPECT_EQ((*extents)[0].diskNumber, 0);
    EXPECT_EQ((*extents)[0].startingOffset, 63 * 512);
    EXPECT_EQ((*extents)[1].diskNumber, 1);
    EXPECT_EQ((*extents)[1].length, 50000LL * 512);
    const Handle single = Storage().Open("\\\\.\\D:", kShared);
    extents = Storage().GetVolumeDiskExtents(single);
    ASSERT_TRUE(extents);
    ASSERT_EQ(extents->size(), 1u);
    EXPECT_EQ((*extents)[0].diskNumber, 1);
    // A volume handle answers with the number of the disk it lies on.
    EXPECT_EQ(Storage().GetDeviceNumber(single), 1);
    Storage().Close(single);

    // The type byte is rewritten in the table itself.
    ASSERT_TRUE(Storage().SetPartitionType(volume, 0x0C));
    std::vector<std::uint8_t> mbr(512);
    // The new type is checked twice, in the bytes on the disk and in the machine's own view of the
    // volume, which must agree without a re-read being asked for.
    ASSERT_TRUE(machine().FindDisk("a")->ReadBlocks(0, mbr));
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(machine().VolumeByLetter('C')->type, 0x0C);

    // A bad stretch at disk sectors 10063..10070 fails the verify of any
    // range that touches it, and nothing else.
    sim::FaultDesc bad;
    bad.target = "disk:a";
    bad.operation = "verify";
    // Fault addresses count from the start of the disk. The volume starts at sector 63, so the bad
    // stretch covers its sectors 10000 to 10007.
    bad.lba = 10063;
    bad.blocks = 8;
    machine().AddFault(bad);
    // Ends with sector 9999, directly before the bad stretch. The next three calls run into its
    // first sector, hit its last one, and start right behind it.
    EXPECT_TRUE(Storage().Verify(volume, 0, 10000 * 512));
    EXPECT_FALSE(Storage().Verify(volume, 9999 * 512, 2 * 512));
    EXPECT_FALSE(Storage().Verify(volume, 10007 * 512, 512));
    EXPECT_TRUE(Storage().Verify(volume, 10008 * 512, 1 << 20));
    // Sector 99999 is the volume's last. A verify across the end is refused as a whole, whereas a
    // write across it is cut short.
    EXPECT_FALSE(Storage().Verify(volume, 99999 * 512, 2 * 512)); // past the volume
    Storage().Close(volume);
}

TEST_F(Volumes, ScriptedFaultsOnOpenLockAndRead) {
    UseBenchFile("faults.json");
    // The other program holds the volume; release it by dismounting first.
    const Handle v = Storage().Open("\\\\.\\C:", kShareWriteOnly);
    ASSERT_NE(v, kNullHandle);
    // The dismount drops the other program, so the refusal of the first lock comes from the
    // scripted fault and not from somebody else's open handle.
    ASSERT_TRUE(Storage().DismountVolume(v));
    EXPECT_FALSE(Storage().LockVolume(v)); // refused once by the bench
    EXPECT_TRUE(Storage().LockVolume(v));
    Storage().Close(v);
    const Handle disk = Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared);
    std::vector<std::uint8_t> sector(512);
    EXPECT_TRUE(Storage().ReadAt(disk, 0, sector));  // the first read is good
    EXPECT_FALSE(Storage().ReadAt(disk, 0, sector)); // the second fails
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(EIO));
    // The same read works again, so the error belonged to that one request and not to the sector
    // or the handle.
    EXPECT_TRUE(Storage().ReadAt(disk, 0, sector)); // once only

    // This fault does more than fail the request: the first write takes the disk away, and the USB
    // device it belongs to is no longer present either.
    sim::FaultDesc vanish;
    vanish.target = "disk:disk1";
    vanish.operation = "write";
    vanish.kind = "vanish";
    machine().AddFault(vanish);
    EXPECT_FALSE(Storage().WriteAt(disk, 0, sector));
    EXPECT_EQ(machine().FindDisk("disk1"), nullptr);
    EXPECT_FALSE(machine().IsPresent("vendor1"));
    Storage().Close(disk);
}

TEST_F(Volumes, UnplugAndPlugByUsbDeviceReachEveryView) {
    UseBenchFile("two-vendor-disks.json");
    std::atomic<int> arrivals{0}, removals{0};
    // The listener holds references to the two counters, so it must be taken off before the test
    // returns. Atomics keep the counts right whichever thread makes the call.
    platform::Current().deviceEvents().SetListener([&](platform::DeviceChange change) {
        (change == platform::DeviceChange::Arrival ? arrivals : removals)++;
    });
    // Two disks are present but one volume is listed, so the other disk contributes no letter.
    EXPECT_EQ(Letters(machine()), "E=disk1:1 ");
    const Handle disk = Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared);
    const Handle volume = Storage().Open("\\\\.\\E:", kShared);
    ASSERT_NE(volume, kNullHandle);

    ASSERT_TRUE(machine().Unplug("vendorA"));
    // One unplugged device makes one removal event, although a disk and a volume disappear with
    // it.
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(Letters(machine()), "");
    EXPECT_EQ(machine().FindDisk("disk1"), nullptr);
    // The disk that remains does not move up to number 0; the number stays empty until the device
    // returns.
    EXPECT_EQ(machine().DiskByNumber(0), nullptr);
    EXPECT_EQ(machine().PresentDisks().size(), 1u);
    std::vector<std::uint8_t> sector(512);
    EXPECT_FALSE(Storage().ReadAt(volume, 0, sector));
    EXPECT_FALSE(Storage().GetGeometry(disk));
    EXPECT_EQ(platform::LastError(), static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared), kNullHandle);
    EXPECT_FALSE(machine().Resolve(disk));

    ASSERT_TRUE(machine().Plug("vendorA"));
    EXPECT_EQ(arrivals.load(), 1);
    EXPECT_EQ(Letters(machine()), "E=disk1:1 ");
    // Plugging in restores the letter and the drive number but does not revive handles opened
    // before, so callers have to open the device again.
    EXPECT_FALSE(Storage().ReadAt(volume, 0, sector)); // old handles stay dead
    const Handle again = Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared);
    EXPECT_TRUE(Storage().GetGeometry(again));
    EXPECT_FALSE(machine().Unplug("nothing-of-that-name"));
    // Cleared while the counters are still alive, since the listener would otherwise be left with
    // references to variables that no longer exist.
    platform::Current().deviceEvents().SetListener({});
    for (Handle h : {disk, volume, again}) {
        Storage().Close(h);
    }
}

TEST_F(Volumes, PassThroughAnswersUnknownCommandsWithIllegalRequest) {
    UseDefaultBench();
    const Handle system = Storage().Open("\\\\.\\PHYSICALDRIVE0", kShared);
    // Byte 4 is the number of bytes the command allows for the answer, 36, the same as the data
    // buffer below.
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0}; // INQUIRY to a SATA disk: no bridge
    std::vector<std::uint8_t> data(36);
    platform::ScsiRequest request{cdb, platform::DataDirection::In, data, 3, 1, 18};
    auto result = platform::Current().passThrough().Scsi(system, request);
    // The command counts as completed because the disk did answer. The refusal is in the SCSI
    // status and sense data: status 2 is check condition, sense key 5 is illegal request, and code
    // 0x20 is an invalid command code.
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 2);
    ASSERT_EQ(result.sense.size(), 18u);
    EXPECT_EQ(result.sense[2], 0x05);
    EXPECT_EQ(result.sense[12], 0x20);
    // A closed handle does not reach any device.
    Storage().Close(system);
    // Nothing answers this time, so completed is false and the reason is in error.code instead of
    // the sense data.
    result = platform::Current().passThrough().Scsi(system, request);
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.error.code, 0u);
    // ATA pass-through only reaches disks on an ATA/SATA controller.
    const Handle usb = Storage().Open("\\\\.\\PHYSICALDRIVE1", kShared);
    auto ata = platform::Current().passThrough().Ata(usb, platform::AtaRequest{});
    EXPECT_FALSE(ata.completed);
    Storage().Close(usb);
}

} // namespace
