// FAT32 geometry: the edge cases of the layout rules as one table, and the
// invariants of every accepted layout over a sweep of sizes, starts and
// sector sizes.

#include "format/fat32_geometry.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Checks the planner that turns a partition's length, start and sector size into a FAT32 layout. A
// table of edge cases pins exact results and drives one parameterised test, which plans each row
// and also feeds values of the plan back into the helper functions, so that plan and helpers must
// agree. Separate tests probe the capacity limits, the cluster size steps and malformed input. A
// final sweep has no expected numbers and instead checks relations that must hold in every layout
// it sees accepted.
struct GeometryCase {
    std::string name;
    std::uint64_t totalSectors; // T
    std::uint64_t start;        // P
    std::uint32_t bps;
    Fat32Status status;
    // Expected values; unset ones are not checked.
    std::optional<std::uint16_t> reserved;
    std::optional<std::uint8_t> sectorsPerCluster;
    // What getFatSizeSectors returns, before the plan brings the size to a multiple of 8: on the
    // 500 GB row 119206 here becomes 119200 in the next field.
    std::optional<std::uint32_t> unroundedFat;
    std::optional<std::uint32_t> fat;
    // Can be less than T, because a FAT rounded down maps fewer clusters. With T = 67501 the FAT
    // of 512 sectors holds 65536 entries, two of them reserved, so 65534 clusters remain and the
    // volume is 32 + 2 * 512 + 65534 = 66590 sectors.
    std::optional<std::uint32_t> volume;
    std::optional<std::uint32_t> clusters;
};

const GeometryCase kCases[] = {
    {"T65535_TooSmallAtCapacity", 65535, 64, 512, Fat32Status::TooSmall, {}, {}, {}, {}, {}, {}},
    {"T65536_TooFewClusters", 65536, 64, 512, Fat32Status::TooSmall, 32, 1, 504, 504, 65032, 63992},
    {"T67501_TooFewClusters", 67501, 64, 512, Fat32Status::TooSmall, 32, 1, 519, 512, 66590, 65534},
    {"T67502_SmallestAccepted", 67502, 64, 512, Fat32Status::Ok, 32, 1, 520, 520, 67112, 66040},
    {"Disk500GB", 976773104, 64, 512, Fat32Status::Ok, 32, 64, 119206, 119200, 976724704, 15257598},
    {"Disk2TB", 3907029104, 64, 512, Fat32Status::Ok, 32, 64, 476816, 476816, 3906997560, 61031935},
    {"Largest", 4294967294, 64, 512, Fat32Status::Ok, 32, 64, {}, 524160, 4294966944, 67092478},
    {"T4294967295_TooBig", 4294967295, 64, 512, Fat32Status::TooBig, {}, {}, {}, {}, {}, {}},
    {"Bps4096", 244190638, 8, 4096, Fat32Status::Ok, 32, 8, {}, 29800, 244181216, 30515198},
    // 4096-byte sectors: the most clusters accepted, and the first layout
    // whose cluster numbers would reach 0x0FFFFFF7 ("bad") and above.
    {"Bps4096_MostClusters",
     2148007967,
     8,
     4096,
     Fat32Status::Ok,
     32,
     8,
     {},
     262144,
     2147975192,
     268431359},
    {"Bps4096_FirstTooManyClusters",
     2148007968,
     8,
     4096,
     Fat32Status::TooManyClusters,
     32,
     8,
     {},
     262144,
     2148007952,
     268435454},
    {"Bps4096_LastOf268435454Clusters",
     2148065325,
     8,
     4096,
     Fat32Status::TooManyClusters,
     {},
     {},
     {},
     {},
     {},
     268435454},
    {"Start63", 1000000, 63, 512, Fat32Status::Ok, 33, {}, {}, {}, {}, {}},
    {"Start2048", 1000000, 2048, 512, Fat32Status::Ok, 32, {}, {}, {}, {}, {}},
};

class GeometryTable : public testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTable, MatchesTheLayoutRules) {
    const GeometryCase& c = GetParam();
    // Multiplied in 64 bits: the largest row, 4294967295 sectors of 512 bytes, is about 2.2e12
    // bytes and would not fit in 32.
    const auto length = static_cast<std::int64_t>(c.totalSectors * c.bps);
    const auto offset = static_cast<std::int64_t>(c.start * c.bps);
    const Fat32Plan plan = planFat32Volume(length, offset, c.bps);
    const Fat32Geometry& g = plan.geometry;

    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(g.totalSectors, c.totalSectors);
    // Checked even on rows that are refused for their cluster count, since the plan still carries
    // the layout it worked out.
    if (c.reserved) {
        EXPECT_EQ(g.reservedSectors, *c.reserved);
        EXPECT_EQ(getReservedSectors(c.start), *c.reserved);
    }
    if (c.sectorsPerCluster) {
        EXPECT_EQ(g.sectorsPerCluster, *c.sectorsPerCluster);
    }
    if (c.unroundedFat) {
        EXPECT_EQ(
            getFatSizeSectors(c.totalSectors, g.reservedSectors, g.sectorsPerCluster, 2, c.bps),
            *c.unroundedFat);
    }
    if (c.fat) {
        EXPECT_EQ(g.fatSizeSectors, *c.fat);
    }
    if (c.volume) {
        EXPECT_EQ(g.volumeSectors, *c.volume);
        EXPECT_EQ(getVolumeTotalSectors(g.fatSizeSectors, c.totalSectors, g.reservedSectors, c.bps,
                                        2, g.sectorsPerCluster),
                  *c.volume);
    }
    if (c.clusters) {
        EXPECT_EQ(g.clusterCount, *c.clusters);
    }
    // The root directory takes cluster 2, so one cluster is in use and 3 is the next free one. The
    // area to clear ends with that cluster: for the 500 GB row 32 + 2 * 119200 + 64 = 238496
    // sectors.
    if (plan.status == Fat32Status::Ok) {
        EXPECT_EQ(g.freeClusters, g.clusterCount - 1);
        EXPECT_EQ(g.nextFreeCluster, 3u);
        EXPECT_EQ(g.sectorsToClear,
                  std::uint64_t{g.reservedSectors} + 2ull * g.fatSizeSectors + g.sectorsPerCluster);
    }
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, GeometryTable, testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

TEST(Fat32Geometry, CapacityLimits) {
    EXPECT_EQ(checkFat32Capacity(0), Fat32Status::TooSmall);
    EXPECT_EQ(checkFat32Capacity(65535), Fat32Status::TooSmall);
    // Passing here is not enough for a volume: the table's T65536 row gets through this limit and
    // is refused later for having too few clusters.
    EXPECT_EQ(checkFat32Capacity(65536), Fat32Status::Ok);
    EXPECT_EQ(checkFat32Capacity(4294967294ull), Fat32Status::Ok);
    EXPECT_EQ(checkFat32Capacity(4294967295ull), Fat32Status::TooBig);
    EXPECT_EQ(checkFat32Capacity(1ull << 40), Fat32Status::TooBig);
}

TEST(Fat32Geometry, SectorsPerClusterRowsAndLargeSectors) {
    constexpr std::int64_t MiB = 1048576;
    struct Row {
        std::int64_t mib;
        std::uint8_t s512, s4096, s8192;
    };
    // Boundaries are strict: 512 MiB is still one sector, 513 MiB is 4 KiB.
    const Row rows[] = {{1, 1, 1, 1},      {512, 1, 1, 1},     {513, 8, 1, 1},    {8192, 8, 1, 1},
                        {8193, 16, 2, 1},  {16384, 16, 2, 1},  {16385, 32, 4, 2}, {32768, 32, 4, 2},
                        {32769, 64, 8, 4}, {2000000, 64, 8, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mib);
        EXPECT_EQ(getSectorsPerCluster(row.mib * MiB, 512), row.s512);
        EXPECT_EQ(getSectorsPerCluster(row.mib * MiB, 4096), row.s4096);
        // Above 4096 bytes a cluster is never 0 sectors: one sector at least.
        EXPECT_EQ(getSectorsPerCluster(row.mib * MiB, 8192), row.s8192);
    }
    // 4 KiB clusters divided by 65536-byte sectors would round to 0; the result is held at 1. The
    // next line expects the same for a sector size of 0, which must not be divided by.
    EXPECT_EQ(getSectorsPerCluster(513 * MiB, 65536), 1);
    EXPECT_EQ(getSectorsPerCluster(513 * MiB, 0), 1);
}

TEST(Fat32Geometry, BadInputsAreRefusedNotCrashed) {
    EXPECT_EQ(planFat32Volume(1ll << 36, 0, 0).status, Fat32Status::TooSmall);
    // A negative length must not be read as unsigned, where it would become a huge sector count
    // and come out as TooBig.
    EXPECT_EQ(planFat32Volume(-1, 0, 512).status, Fat32Status::TooSmall);
}

// Every accepted layout keeps the alignment, fits the partition and maps
// every cluster.
TEST(Fat32Geometry, InvariantsOverASweep) {
    // Mixes starts already on a multiple of 8 with ones that are not, and ends near the 32-bit
    // limit, where start plus reserved sectors plus FATs passes 2^32 for larger volumes.
    const std::uint64_t starts[] = {0, 1, 7, 8, 32, 63, 64, 2047, 2048, 1000003, 4294967200ull};
    int accepted = 0;
    for (const std::uint32_t bps : {512u, 4096u}) {
        // Grows by about a seventh each step, so some 84 sizes cover the whole range; the 13
        // varies the remainders. Both ends stay within the capacity limits, which is why TooBig
        // counts as a failure below.
        for (std::uint64_t t = 65536; t < 0xFFFFFFFFull; t = t + t / 7 + 13) {
            for (const std::uint64_t p : starts) {
                const Fat32Plan plan = planFat32Volume(static_cast<std::int64_t>(t * bps),
                                                       static_cast<std::int64_t>(p * bps), bps);
                if (plan.status != Fat32Status::Ok) {
                    ASSERT_TRUE(plan.status == Fat32Status::TooSmall ||
                                plan.status == Fat32Status::TooManyClusters)
                        << "T=" << t << " P=" << p << " BPS=" << bps;
                    continue;
                }
                ++accepted;
                const Fat32Geometry& g = plan.geometry;
                SCOPED_TRACE(testing::Message() << "T=" << t << " P=" << p << " BPS=" << bps);
                ASSERT_GE(g.reservedSectors, 32);
                // 32 sectors plus at most 7 of padding: a start of 1 needs 39, as 1 + 39 = 40.
                ASSERT_LE(g.reservedSectors, 39);
                ASSERT_EQ((p + g.reservedSectors) % 8, 0u);
                ASSERT_EQ((p + g.reservedSectors + g.fatSizeSectors) % 8, 0u);
                ASSERT_EQ((p + g.reservedSectors + 2ull * g.fatSizeSectors) % 8, 0u);
                ASSERT_LE(g.volumeSectors, t);
                // FAT entries are 4 bytes and the first two belong to no cluster, hence the + 2. A
                // FAT too small for this would leave clusters without an entry.
                ASSERT_LE((std::uint64_t{g.clusterCount} + 2) * 4,
                          std::uint64_t{g.fatSizeSectors} * bps);
                ASSERT_GE(g.clusterCount, kFat32MinClusters);
                ASSERT_LE(g.clusterCount, kFat32MaxClusters);
                // The division drops a last partial cluster; the 2 TB row, for one, has 56 sectors
                // left over.
                ASSERT_EQ(g.clusterCount,
                          (g.volumeSectors - g.reservedSectors - 2 * g.fatSizeSectors) /
                              g.sectorsPerCluster);
            }
        }
    }
    // Keeps the sweep from passing by skipping everything. One sector size gives only about 920
    // plans, so layouts must be accepted for both.
    EXPECT_GT(accepted, 1000);
}

} // namespace
