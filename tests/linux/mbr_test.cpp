// The partitions the backend tells the kernel about, read from sector 0 and
// the extended boot records as the kernel's MSDOS parser reads them.

#include "platform/linux/mbr.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

using linuxbackend::KernelPartition;
using linuxbackend::KernelPartitionsOf;
using linuxbackend::MbrSlot;

struct Slot {
    int slot;
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t sectors;
};

std::vector<std::uint8_t> Table(const std::vector<Slot>& slots) {
    std::vector<std::uint8_t> sector(512, 0);
    for (const Slot& s : slots) {
        linuxbackend::WriteSlot(sector, s.slot, MbrSlot{0, s.type, s.start, s.sectors}, 255, 63);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// A disk of `sectors` 512-byte sectors whose table sectors are given by LBA.
struct Disk {
    std::uint64_t sectors;
    std::map<std::uint64_t, std::vector<std::uint8_t>> tables;

    std::vector<KernelPartition> Partitions() const {
        const auto read = [this](std::uint64_t lba, std::span<std::uint8_t> out) {
            const auto table = tables.find(lba);
            std::fill(out.begin(), out.end(), std::uint8_t{0});
            if (table != tables.end()) {
                std::copy(table->second.begin(), table->second.end(), out.begin());
            }
            return lba < sectors;
        };
        const auto partitions = KernelPartitionsOf(tables.at(0), 512, sectors, read);
        EXPECT_TRUE(partitions.has_value());
        return partitions.value_or(std::vector<KernelPartition>{});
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
                               {{1, 100, 2}, {5, 101, 10}, {6, 121, 20}}}),
    [](const testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

TEST(KernelPartitionsOf, NothingForGptOrRaw) {
    const auto read = [](std::uint64_t, std::span<std::uint8_t>) { return true; };
    EXPECT_FALSE(KernelPartitionsOf(Table({{0, 0xEE, 1, 999}}), 512, 1000, read).has_value());
    EXPECT_FALSE(KernelPartitionsOf(std::vector<std::uint8_t>(512, 0), 512, 1000, read));
}

} // namespace
