// The partitions the backend tells the kernel about, read from sector 0 and
// the extended boot records as the kernel's MSDOS parser reads them; where a
// partition's type byte lives; the sector 0 a layout builds.

#include "platform/linux/mbr.h"
#include "tests/linux/mbr_table.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using linuxbackend::KernelPartition;
using linuxbackend::MbrReading;

using mbrtest::Slot;
using mbrtest::Table;

// A disk of `sectors` logical sectors whose table sectors are given by LBA,
// zeros elsewhere.
struct Disk {
    std::uint64_t sectors;
    std::map<std::uint64_t, std::vector<std::uint8_t>> tables;
    std::uint32_t sectorSize = 512;

    bool Read(std::uint64_t lba, std::span<std::uint8_t> out) const {
        const auto table = tables.find(lba);
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        if (table != tables.end()) {
            std::copy(table->second.begin(), table->second.end(), out.begin());
        }
        return lba < sectors;
    }

    // The disk as a sparse file in memory, read as the backend reads a device.
    MbrReading Reading() const {
        const int fd = ::memfd_create("mbr-test", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(sectors * sectorSize)), 0);
        for (const auto& [lba, bytes] : tables) {
            EXPECT_EQ(
                ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(lba * sectorSize)),
                static_cast<ssize_t>(bytes.size()));
        }
        MbrReading reading = linuxbackend::ReadKernelPartitions(fd, sectorSize, sectors);
        ::close(fd);
        return reading;
    }

    std::vector<KernelPartition> Partitions() const {
        const MbrReading reading = Reading();
        EXPECT_EQ(reading.error, 0);
        EXPECT_TRUE(reading.partitions.has_value());
        return reading.partitions.value_or(std::vector<KernelPartition>{});
    }
};

struct Expected {
    std::uint32_t number;
    std::uint64_t start512;
    std::uint64_t size512;
};

struct LayoutCase {
    const char* name;
    Disk disk;
    std::vector<Expected> expected;
};

class KernelPartitions : public testing::TestWithParam<LayoutCase> {};

TEST_P(KernelPartitions, AreThoseInsideTheDisk) {
    const LayoutCase& c = GetParam();
    const std::vector<KernelPartition> partitions = c.disk.Partitions();
    ASSERT_EQ(partitions.size(), c.expected.size());
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        EXPECT_EQ(partitions[i].number, c.expected[i].number) << i;
        EXPECT_EQ(partitions[i].start512, c.expected[i].start512) << i;
        EXPECT_EQ(partitions[i].size512, c.expected[i].size512) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KernelPartitions,
    testing::Values(LayoutCase{"Primaries",
                               Disk{1000, {{0, Table({{0, 0x07, 63, 500}, {2, 0x0C, 600, 400}})}}},
                               {{1, 63, 500}, {3, 600, 400}}},
                    // A primary that reaches past the end of the disk is not made, with
                    // or without an extended partition beside it.
                    LayoutCase{"PrimaryPastTheEnd",
                               Disk{1000, {{0, Table({{0, 0x07, 63, 500}, {1, 0x07, 600, 401}})}}},
                               {{1, 63, 500}}},
                    LayoutCase{"PrimaryPastTheEndBesideExtended",
                               Disk{1000,
                                    {{0, Table({{0, 0x07, 600, 401}, {1, 0x05, 100, 50}})},
                                     {100, Table({{0, 0x83, 1, 10}})}}},
                               {{2, 100, 2}, {5, 101, 10}}},
                    LayoutCase{"LogicalsAlongTheChain",
                               Disk{1000,
                                    {{0, Table({{0, 0x05, 100, 200}})},
                                     {100, Table({{0, 0x83, 1, 10}, {1, 0x05, 20, 30}})},
                                     {120, Table({{0, 0x07, 1, 20}})}}},
                               {{1, 100, 2}, {5, 101, 10}, {6, 121, 20}}},
                    // A link back to an earlier record ends the chain; nothing is made twice.
                    LayoutCase{"LoopInTheChain",
                               Disk{1000,
                                    {{0, Table({{0, 0x05, 100, 200}})},
                                     {100, Table({{0, 0x83, 1, 10}, {1, 0x05, 20, 30}})},
                                     {120, Table({{0, 0x07, 1, 20}, {1, 0x05, 0, 30}})}}},
                               {{1, 100, 2}, {5, 101, 10}, {6, 121, 20}}},
                    LayoutCase{"LogicalPastTheEnd",
                               Disk{1000,
                                    {{0, Table({{0, 0x0F, 900, 100}})},
                                     {900, Table({{0, 0x83, 1, 10}, {1, 0x05, 20, 80}})},
                                     {920, Table({{0, 0x07, 1, 200}})}}},
                               {{1, 900, 2}, {5, 901, 10}}},
                    // Every extended partition's logicals are numbered, in slot order.
                    LayoutCase{"TwoExtendedPartitions",
                               Disk{1000,
                                    {{0, Table({{0, 0x05, 100, 100}, {1, 0x85, 300, 100}})},
                                     {100, Table({{0, 0x83, 1, 10}})},
                                     {300, Table({{0, 0x07, 1, 10}})}}},
                               {{1, 100, 2}, {2, 300, 2}, {5, 101, 10}, {6, 301, 10}}},
                    // Starts and sizes in 512-byte units on a disk of 4096-byte sectors;
                    // the extended partition's stub is one logical sector.
                    LayoutCase{"FourKibSectors",
                               Disk{1000,
                                    {{0, Table({{0, 0x0C, 1, 99}, {1, 0x05, 100, 200}}, 4096)},
                                     {100, Table({{0, 0x07, 1, 10}}, 4096)}},
                                    4096},
                               {{1, 8, 792}, {2, 800, 8}, {5, 808, 80}}},
                    LayoutCase{"EmptyTable", Disk{1000, {{0, Table({})}}}, {}}),
    [](const testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

TEST(KernelPartitionsOf, TypeAndBootIndicator) {
    const Disk disk{1000, {{0, Table({{0, 0x0C, 63, 500, 0x80}, {1, 0x07, 600, 100}})}}};
    const std::vector<KernelPartition> partitions = disk.Partitions();
    ASSERT_EQ(partitions.size(), 2u);
    EXPECT_EQ(partitions[0].type, 0x0C);
    EXPECT_TRUE(partitions[0].bootIndicator);
    EXPECT_EQ(partitions[1].type, 0x07);
    EXPECT_FALSE(partitions[1].bootIndicator);
}

// No MBR: raw, a protective MBR, boot indicators other than 0 and 0x80, and
// a file system's boot sector (which passes for an MBR on its bytes alone).
TEST(KernelPartitionsOf, NothingForGptRawOrABootSector) {
    std::vector<std::uint8_t> fat = Table({});
    const char oem[] = "\xEB\x58\x90mkfs.fat";
    std::copy(oem, oem + 11, fat.begin());
    fat[11] = 0x00; // 512 bytes per sector
    fat[12] = 0x02;
    fat[13] = 8;    // sectors per cluster
    fat[14] = 32;   // reserved sectors
    fat[16] = 2;    // FATs
    fat[21] = 0xF8; // media
    fat[32] = 0xA0; // 100000 sectors
    fat[33] = 0x86;
    fat[34] = 0x01;
    fat[36] = 8; // sectors per FAT (FAT32)
    fat[44] = 2; // root cluster
    const char kind[] = "FAT32   ";
    std::copy(kind, kind + 8, fat.begin() + 82);
    fat[66] = 0x29;
    ASSERT_EQ(linuxbackend::StyleOf(fat), platform::PartitionStyle::Mbr);

    std::vector<std::uint8_t> badBoot = Table({{0, 0x07, 63, 500}});
    badBoot[446] = 0x12;
    for (const auto& sector0 :
         {Table({{0, 0xEE, 1, 999}}), std::vector<std::uint8_t>(512, 0), badBoot, fat}) {
        const MbrReading reading = Disk{100000, {{0, sector0}}}.Reading();
        EXPECT_EQ(reading.error, 0);
        EXPECT_FALSE(reading.partitions.has_value()) << "type " << int{sector0[450]};
    }
}

// A sector about to be written reads as its primaries only: the extended
// boot records are not in it.
TEST(KernelPartitionsOf, ASectorInMemoryGivesItsPrimaries) {
    const std::vector<std::uint8_t> sector0 = Table({{0, 0x07, 63, 500}, {1, 0x05, 600, 300}});
    const MbrReading reading = linuxbackend::ReadKernelPartitionsOfSector(sector0, 512, 1000);
    ASSERT_EQ(reading.error, 0);
    ASSERT_TRUE(reading.partitions);
    ASSERT_EQ(reading.partitions->size(), 2u);
    EXPECT_EQ((*reading.partitions)[0].number, 1u);
    EXPECT_EQ((*reading.partitions)[1].number, 2u);
    EXPECT_EQ((*reading.partitions)[1].size512, 2u);
    EXPECT_EQ(linuxbackend::ReadKernelPartitionsOfSector(sector0, 512, 500).partitions->size(), 0u)
        << "both reach past a disk of 500 sectors";
}

TEST(KernelPartitionsOf, ManyLogicalsStopAtTheHighestNumber) {
    // 200 logical partitions, one record every 4 sectors.
    Disk disk{2000, {{0, Table({{0, 0x05, 100, 1800}})}}};
    for (std::uint32_t i = 0; i < 200; ++i) {
        std::vector<Slot> slots{{0, 0x83, 1, 2}};
        if (i + 1 < 200) {
            slots.push_back({1, 0x05, 4 * (i + 1), 4});
        }
        disk.tables[100 + 4 * i] = Table(slots);
    }
    const std::vector<KernelPartition> partitions = disk.Partitions();
    ASSERT_FALSE(partitions.empty());
    EXPECT_EQ(partitions.back().number, linuxbackend::kMaxPartitionNumber);
    EXPECT_EQ(partitions.size(), linuxbackend::kMaxPartitionNumber - 3); // 1 and 5..132
}

struct SlotCase {
    const char* name;
    KernelPartition partition;
    std::optional<linuxbackend::TableSlot> expected;
};

class TableSlots : public testing::TestWithParam<SlotCase> {};

// The type byte of each partition is found where it lives, and nowhere for
// a partition the table does not describe exactly.
TEST_P(TableSlots, AreWhereTheEntryIs) {
    const Disk disk{1000,
                    {{0, Table({{0, 0x05, 100, 200}, {2, 0x07, 400, 100}})},
                     {100, Table({{0, 0x83, 1, 10}, {1, 0x05, 20, 30}})},
                     // the link first, the data second, as some tools write it
                     {120, Table({{0, 0x05, 40, 30}, {1, 0x07, 1, 20}})},
                     {140, Table({{0, 0x0C, 2, 5}, {1, 0x05, 60, 30}})},
                     // loops back to the first record
                     {160, Table({{0, 0x05, 0, 30}})}}};
    const auto read = [&](std::uint64_t lba, std::span<std::uint8_t> out) {
        return disk.Read(lba, out);
    };
    const SlotCase& c = GetParam();
    const auto slot =
        linuxbackend::FindTableSlot(disk.tables.at(0), 512, disk.sectors, read, c.partition);
    ASSERT_EQ(slot.has_value(), c.expected.has_value());
    if (slot) {
        EXPECT_EQ(slot->lba, c.expected->lba);
        EXPECT_EQ(slot->slot, c.expected->slot);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, TableSlots,
    testing::Values(SlotCase{"Primary", {3, 400, 100, 0x07, false}, {{0, 2}}},
                    SlotCase{"FirstLogical", {5, 101, 10, 0x83, false}, {{100, 0}}},
                    SlotCase{"LogicalInTheSecondSlot", {6, 121, 20, 0x07, false}, {{120, 1}}},
                    SlotCase{"LastLogical", {7, 142, 5, 0x0C, false}, {{140, 0}}},
                    SlotCase{"OtherSize", {5, 101, 11, 0x83, false}, std::nullopt},
                    SlotCase{
                        "PrimaryNumberOfAnotherStart", {1, 101, 10, 0x83, false}, std::nullopt},
                    SlotCase{"Nowhere", {8, 500, 10, 0x83, false}, std::nullopt}),
    [](const testing::TestParamInfo<SlotCase>& param) { return param.param.name; });

TEST(SameExtendedPartitions, ComparesOnlyTheContainers) {
    const auto base = Table({{0, 0x07, 63, 500}, {1, 0x05, 600, 300}});
    EXPECT_TRUE(linuxbackend::SameExtendedPartitions(base, Table({{1, 0x05, 600, 300}})));
    EXPECT_TRUE(
        linuxbackend::SameExtendedPartitions(base, Table({{0, 0x0C, 1, 50}, {1, 0x0F, 600, 300}})));
    EXPECT_FALSE(linuxbackend::SameExtendedPartitions(base, Table({{1, 0x05, 601, 299}})));
    EXPECT_FALSE(linuxbackend::SameExtendedPartitions(base, Table({{2, 0x05, 600, 300}})));
    EXPECT_FALSE(linuxbackend::SameExtendedPartitions(base, Table({{1, 0x07, 600, 300}})));
}

} // namespace
