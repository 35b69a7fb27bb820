// Disks as sparse images: creation, the MBR written from the bench, I/O
// through disk handles, holes for zeros.

#include "platform/sim/machine.h"
#include "tests/support/sim_fixture.h"

#include <array>
#include <numeric>
#include <sys/stat.h>
#include <vector>

namespace {

using tarvo_test::SimFixture;

// Counts the space the image really occupies, where file_size also counts the holes. st_blocks is
// in units of 512 bytes whatever block size the file system uses. If stat fails, the zeroed struct
// makes this return 0, which would pass the upper-limit checks below, so the EXPECT is what
// reports the failure.
std::uint64_t AllocatedBytes(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Reads four bytes, lowest first, so 3F 00 00 00 gives 63. The top byte is widened before its
// shift because it would otherwise be promoted to a signed int, which a value of 0x80 or more
// shifted by 24 overflows.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class MachineDisks : public SimFixture {};

// The partition ends exactly on the last sector, since 2048 + 3907027120 = 3907029168. The size of
// the file and the space it occupies are checked apart, because a sparse image has the first
// without the second.
TEST_F(MachineDisks, TwoTerabyteDiskCostsAlmostNothingAndZerosPunchHoles) {
    // 2 TB disk with one partition.
    UseBench(R"({"disks":[{"id":"big","sectors":3907029168,
                  "partitions":[{"start":2048,"sectors":3907027120,"type":"0x07"}]}]})");
    sim::Disk* disk = machine().FindDisk("big");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(std::filesystem::file_size(disk->imagePath()), 3907029168ULL * 512);
    EXPECT_LT(AllocatedBytes(disk->imagePath()), 1u << 20);

    // 8 MiB of data far into the disk allocates it ...
    auto& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\PHYSICALDRIVE0", {});
    ASSERT_NE(h, platform::kNullHandle);
    std::vector<std::uint8_t> data(8 << 20);
    // The bytes count up from 1 and wrap from 255 to 0, so single zeros occur but no sector is
    // entirely zero. Nothing in this buffer can therefore become a hole, and the full 8 MiB has to
    // be allocated.
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    // The ULL suffix keeps the product in 64 bits. The result, 1.5e12, is a multiple of 512 and
    // lies below the disk's size of about 2.0e12 bytes.
    const std::uint64_t offset = 1500ULL * 1000 * 1000 * 1000;
    ASSERT_EQ(storage.WriteAt(h, offset, data), data.size());
    EXPECT_GE(AllocatedBytes(disk->imagePath()), 8u << 20);
    // ... and zeros written over it give the space back, reading as zeros.
    std::vector<std::uint8_t> zeros(data.size(), 0);
    ASSERT_EQ(storage.WriteAt(h, offset, zeros), zeros.size());
    EXPECT_LT(AllocatedBytes(disk->imagePath()), 1u << 20);
    // Filled with 0xAA so that a read that reports success without touching the buffer cannot pass
    // for zeros.
    std::vector<std::uint8_t> back(data.size(), 0xAA);
    ASSERT_EQ(storage.ReadAt(h, offset, back), back.size());
    EXPECT_EQ(back, zeros);
    storage.Close(h);
}

// 4294967296 sectors of 4096 bytes make 2^44 bytes, and that sector count is one more than 32 bits
// can hold. The partition's own length, 4294967040, still fits the 32-bit field of an MBR entry,
// and with its start at 256 it reaches the exact end of the disk.
TEST_F(MachineDisks, SixteenTebibyteDiskIsBuiltWithoutUsingSpace) {
    UseBench(R"({"disks":[{"id":"huge","sectors":4294967296,"sectorBytes":4096,
                  "partitions":[{"start":256,"sectors":4294967040,"type":"0x07"}]}]})");
    sim::Disk* disk = machine().FindDisk("huge");
    ASSERT_NE(disk, nullptr);
    EXPECT_LT(AllocatedBytes(disk->imagePath()), 1u << 20);
    auto volume = machine().VolumeByLetter('C');
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->sectors, 4294967040u);
    // Data far out on the disk reads back; the hole before it reads as zeros.
    auto& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\C:", {});
    std::vector<std::uint8_t> data(4096, 0x77), back(8192);
    // The offset counts from the start of the volume, so on the disk the data lands 256 * 4096
    // bytes, or 1 MiB, beyond 15 TiB.
    ASSERT_EQ(storage.WriteAt(h, 15ULL << 40, data), data.size());
    // Starts one 4096-byte sector before the data, so a single read crosses from the hole into
    // written space: the first half must be zeros, the second 0x77.
    ASSERT_EQ(storage.ReadAt(h, (15ULL << 40) - 4096, back), back.size());
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 4096),
              std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 4096, back.end()), data);
    storage.Close(h);
}

TEST_F(MachineDisks, MixedZeroAndDataPiecesReadBackExactly) {
    UseBench(R"({"disks":[{"id":"d","sectors":65536,"sectorBytes":4096}]})");
    auto& storage = platform::Current().storage();
    // The device name is spelled in mixed case here and in capitals elsewhere; both must open the
    // disk.
    const platform::Handle h = storage.Open("\\\\.\\PhysicalDrive0", {});
    ASSERT_NE(h, platform::kNullHandle);
    // Unaligned start, data / zero sector / data, unaligned end.
    std::vector<std::uint8_t> data(3 * 4096 + 100, 0);
    // Bytes 0 to 4999 become 0x11 and those from 11288 on 0x22, leaving 6288 zeros between them.
    // Written at 40864, the buffer starts 96 bytes before sector 10 and ends 4 bytes into sector
    // 13, so the sectors at both ends are only partly covered.
    std::fill(data.begin(), data.begin() + 5000, 0x11);
    std::fill(data.begin() + 3 * 4096 - 1000, data.end(), 0x22);
    ASSERT_EQ(storage.WriteAt(h, 4096 * 10 - 96, data), data.size());
    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(storage.ReadAt(h, 4096 * 10 - 96, back), back.size());
    EXPECT_EQ(back, data);
    storage.Close(h);
}

// The second partition begins where the first ends, 63 + 1000000 = 1000063, and runs to the last
// sector. The bench gives one type as a hex string and the other as a plain number, and both must
// arrive as the type byte.
TEST_F(MachineDisks, NewImageCarriesTheBenchPartitionsAsMbr) {
    UseBench(R"({"disks":[{"id":"d","sectors":2000000,"heads":16,"sectorsPerTrack":63,
                  "partitions":[{"start":63,"sectors":1000000,"type":"0x0C","boot":true},
                                {"start":1000063,"sectors":999937,"type":7}]}]})");
    std::array<std::uint8_t, 512> mbr{};
    // Reads sector 0 through the disk object, without opening a handle.
    ASSERT_TRUE(machine().FindDisk("d")->ReadBlocks(0, mbr));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // Table entries are 16 bytes each from byte 446, which puts the second at 462. Within an
    // entry, byte 0 is the boot flag, 1 to 3 the first CHS address, 4 the type, 5 to 7 the last
    // CHS address, 8 the start and 12 the sector count.
    const std::uint8_t* e0 = &mbr[446];
    EXPECT_EQ(e0[0], 0x80);
    EXPECT_EQ(e0[4], 0x0C);
    EXPECT_EQ(Le32(e0 + 8), 63u);
    EXPECT_EQ(Le32(e0 + 12), 1000000u);
    // CHS of LBA 63 with 16 heads × 63 sectors: cylinder 0, head 1, sector 1.
    EXPECT_EQ(e0[1], 1);
    EXPECT_EQ(e0[2], 1);
    EXPECT_EQ(e0[3], 0);
    const std::uint8_t* e1 = &mbr[462];
    EXPECT_EQ(e1[4], 0x07);
    EXPECT_EQ(Le32(e1 + 8), 1000063u);
    // Past cylinder 1023 (1000063 / 1008 = 992 is within; the end 1999999 / 1008 = 1984 is not).
    EXPECT_EQ(e1[5], 0xFE);
    EXPECT_EQ(e1[6], 0xFF);
    EXPECT_EQ(e1[7], 0xFF);
    // The type byte of the third entry; zero marks the slot as unused.
    EXPECT_EQ(mbr[462 + 16 + 4], 0);
}

TEST_F(MachineDisks, ExistingImageIsKeptAcrossMachines) {
    const std::string bench = R"({"disks":[{"id":"d","image":"keep.img","sectors":8192,
                                   "partitions":[{"start":2048,"sectors":4096}]}]})";
    std::string error;
    auto first = tarvo_test::SimMachine::FromText(bench, 0.001, &error);
    ASSERT_TRUE(first) << error;
    // Has to come before platform::Current() is asked for its storage, so that the handle below
    // opens this machine's volume.
    first->Install();
    auto& storage = platform::Current().storage();
    platform::Handle h = storage.Open("\\\\.\\C:", {});
    ASSERT_NE(h, platform::kNullHandle);
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(storage.WriteAt(h, 512, hello), hello.size());
    storage.Close(h);
    // A second machine on a copy of the same state folder sees the bytes and
    // the table (it does not write the bench's table again).
    tarvo_test::TempDir other;
    std::filesystem::copy_file(first->stateDir() / "state" / "keep.img", other.path() / "keep.img");
    // This bench lists no partitions, so a volume C starting at 2048 can come only from the table
    // inside the copied image.
    auto load =
        sim::LoadBenchText(R"({"disks":[{"id":"d","image":")" +
                               (other.path() / "keep.img").string() + R"(","sectors":8192}]})",
                           "second");
    ASSERT_TRUE(load.bench) << load.error;
    sim::MachineOptions options{other.path() / "state", 0.001};
    auto second = sim::Machine::Create(*load.bench, options, &error);
    ASSERT_TRUE(second) << error;
    auto volume = second->VolumeByLetter('C');
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->startSector, 2048u);
    std::array<std::uint8_t, 512> sector{};
    // The text was written 512 bytes into a volume that starts at sector 2048, hence sector 2049
    // of the disk.
    ASSERT_TRUE(second->FindDisk("d")->ReadBlocks(2049, sector));
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.begin() + 5), hello);
}

// The small disk comes first in the bench to make the one under test number 1.
TEST_F(MachineDisks, GeometryAndDiskPartitionInfo) {
    UseBench(R"({"disks":[{"id":"s","sectors":1000,"partitions":[]},
                          {"id":"d","sectors":976773168,"mediaType":"removable",
                           "partitions":[{"start":2048,"sectors":4096}]}]})");
    auto& storage = platform::Current().storage();
    const platform::Handle h = storage.Open("\\\\.\\PHYSICALDRIVE1", {});
    ASSERT_NE(h, platform::kNullHandle);
    auto g = storage.GetGeometry(h);
    ASSERT_TRUE(g);
    // The bench names no heads or sectors per track, so 255 and 63 are expected. 976773168 / 16065
    // rounds down to 60801 cylinders; the 5103 sectors left over still count in diskSizeBytes.
    EXPECT_EQ(g->cylinders, 976773168 / (255 * 63));
    EXPECT_EQ(g->tracksPerCylinder, 255u);
    EXPECT_EQ(g->sectorsPerTrack, 63u);
    EXPECT_EQ(g->bytesPerSector, 512u);
    EXPECT_EQ(g->mediaType, platform::MediaType::Removable);
    EXPECT_EQ(g->diskSizeBytes, 976773168LL * 512);
    auto info = storage.GetPartitionInfo(h);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, platform::PartitionStyle::Mbr);
    // A handle on the whole disk reports partition number 0, offset 0 and the full length of the
    // disk.
    EXPECT_EQ(info->number, 0u);
    EXPECT_EQ(info->startingOffset, 0);
    EXPECT_EQ(info->length, 976773168LL * 512);
    EXPECT_EQ(storage.GetDeviceNumber(h), 1);
    storage.Close(h);
    EXPECT_EQ(storage.Open("\\\\.\\PHYSICALDRIVE2", {}), platform::kNullHandle);
}

} // namespace
