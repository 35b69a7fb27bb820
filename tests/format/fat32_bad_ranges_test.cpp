// A full FAT32 format over unreadable sectors: the verification reports the
// pieces it passed over, the clusters over them are marked bad in both FATs
// and left out of FSInfo's free count, and fsck.fat and mtools accept the
// volume; a range where no FAT entry can help (the FAT area) fails the run
// and leaves no file system behind.

#include "format/bad_ranges.h"
#include "format/fat32_geometry.h"
#include "format/format_runs.h"
#include "format_fixture.h"
#include "tool_checks.h"

#include <gtest/gtest.h>
#include <set>

namespace format_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSmallestPieceBytes = 131072;
constexpr std::uint32_t kBad = 0x0FFFFFF7;

// A fault: sectors [first, first + count) from the start of the volume fail
// verification.
struct Unreadable {
    std::uint64_t first = 0;
    std::uint64_t count = 1;
};

struct BadRangeCase {
    std::string name;
    VolumeShape shape;
    std::vector<Unreadable> faults; // relative to the volume; see Place()
    bool fails = false;
};

void PrintTo(const BadRangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Sector numbers from kFromDataArea up count from the start of the data area
// (R + 2F); from kBeforeClustersEnd up they count back from the end of the
// last cluster (the volume may end in a few sectors no cluster covers). The
// cases read the same for every layout.
constexpr std::uint64_t kFromDataArea = 1ull << 40;
constexpr std::uint64_t kBeforeClustersEnd = 1ull << 41;

class Fat32BadRanges : public FormatFixture, public testing::WithParamInterface<BadRangeCase> {
protected:
    fs::path VolumeCopy() {
        const fs::path copy = machine().options().stateDir / "volume-copy.img";
        EXPECT_TRUE(SparseCopy(disk().imagePath(), shape().start * shape().sectorBytes,
                               shape().sectors * shape().sectorBytes, copy));
        return copy;
    }
    std::string ImageAtOffset() {
        return disk().imagePath().string() + "@@" +
               std::to_string(shape().start * shape().sectorBytes);
    }
    std::uint32_t FatEntry(std::uint64_t fatStart, std::uint64_t cluster) {
        const std::uint64_t perSector = shape().sectorBytes / 4;
        const auto sector = ReadSector(fatStart + cluster / perSector);
        return Le32(sector, static_cast<std::size_t>(cluster % perSector) * 4);
    }
};

// The pieces of 128 KiB (aligned from the start of the volume, as the halving
// of 16 MiB pieces makes them) that hold a fault, merged where they touch.
std::vector<BadRange> ExpectedRanges(const std::vector<Unreadable>& faults, std::uint64_t total,
                                     std::uint32_t bps) {
    const std::uint64_t piece = kSmallestPieceBytes / bps;
    std::set<std::uint64_t> pieces;
    for (const Unreadable& f : faults) {
        for (std::uint64_t s = f.first; s < f.first + f.count; ++s) {
            pieces.insert(s / piece);
        }
    }
    std::vector<BadRange> ranges;
    for (const std::uint64_t p : pieces) {
        const std::uint64_t first = p * piece;
        const std::uint64_t count = std::min(piece, total - first);
        if (!ranges.empty() && ranges.back().firstSector + ranges.back().sectorCount == first) {
            ranges.back().sectorCount += count;
        } else {
            ranges.push_back({first, count});
        }
    }
    return ranges;
}

TEST_P(Fat32BadRanges, MarksTheClustersAndToolsAgree) {
    const BadRangeCase& c = GetParam();
    UseVolume(c.shape);
    ASSERT_FALSE(HasFatalFailure());
    const std::uint32_t bps = c.shape.sectorBytes;
    const std::uint64_t p = c.shape.start;
    const std::uint64_t t = c.shape.sectors;
    // Whole 16 MiB pieces only, so that every piece passed over is aligned.
    ASSERT_EQ(t * bps % (16u << 20), 0u);
    const Fat32Geometry g =
        planFat32Volume(static_cast<std::int64_t>(t * bps), static_cast<std::int64_t>(p * bps), bps)
            .geometry;
    const std::uint64_t dataStart = g.reservedSectors + 2ull * g.fatSizeSectors;
    const std::uint64_t usedEnd = dataStart + std::uint64_t{g.clusterCount} * g.sectorsPerCluster;

    std::vector<Unreadable> faults;
    for (Unreadable f : c.faults) {
        if (f.first >= kBeforeClustersEnd) {
            f.first = usedEnd - (f.first - kBeforeClustersEnd);
        } else if (f.first >= kFromDataArea) {
            f.first = f.first - kFromDataArea + dataStart;
        }
        faults.push_back(f);
        sim::FaultDesc fault;
        fault.target = "disk:d";
        fault.operation = "verify";
        fault.kind = "fail";
        fault.lba = p + f.first;
        fault.blocks = f.count;
        machine().AddFault(fault);
    }
    // An old file system, so that a failed run visibly leaves none.
    ASSERT_EQ(run_fat32_format("E:\\", true), kFat32RunOk);

    const int result = run_fat32_format("E:\\", false);
    const BadRangeReport report = LastFormatBadRanges();
    const std::vector<BadRange> expected = ExpectedRanges(faults, t, bps);
    EXPECT_EQ(report.ranges.listed(), expected);
    EXPECT_EQ(report.ranges.rangeCount(), expected.size());
    EXPECT_EQ(report.volumeSectors, t);
    EXPECT_EQ(report.bytesPerSector, bps);
    EXPECT_EQ(report.firstDiskSector, p);
    EXPECT_FALSE(DescribeBadRanges(report).empty());

    const fs::path copy = VolumeCopy();
    if (c.fails) {
        EXPECT_EQ(result, kFat32RunWriterFailed);
        const ToolOutput blkid = RunTool({"blkid", "-p", "-o", "export", copy.string()});
        EXPECT_EQ(blkid.output.find("TYPE="), std::string::npos) << blkid.output;
        return;
    }
    ASSERT_EQ(result, kFat32RunOk);

    // Every cluster over a range is bad in both FATs; no other entry is.
    std::set<std::uint64_t> bad;
    for (const BadRange& r : expected) {
        for (std::uint64_t s = r.firstSector; s < r.firstSector + r.sectorCount && s < usedEnd;
             ++s) {
            bad.insert((s - dataStart) / g.sectorsPerCluster + 2);
        }
    }
    ASSERT_FALSE(bad.empty());
    const std::uint64_t fat1 = p + g.reservedSectors;
    const std::uint64_t fat2 = fat1 + g.fatSizeSectors;
    std::uint64_t marked = 0;
    for (std::uint64_t cluster = 2; cluster < g.clusterCount + 2ull; ++cluster) {
        const std::uint32_t want = cluster == 2 ? 0x0FFFFFFF : bad.count(cluster) ? kBad : 0;
        // Read only where something is expected, and around it.
        if (want != 0 || bad.count(cluster - 1) || bad.count(cluster + 1)) {
            ASSERT_EQ(FatEntry(fat1, cluster), want) << "cluster " << cluster;
            ASSERT_EQ(FatEntry(fat2, cluster), want) << "cluster " << cluster;
            marked += want == kBad;
        }
    }
    EXPECT_EQ(marked, bad.size());
    const auto fsInfo = ReadSector(p + 1);
    EXPECT_EQ(Le32(fsInfo, 488), g.clusterCount - 1 - bad.size());
    EXPECT_EQ(ReadSector(p + 7), fsInfo);

    const ToolOutput fsck = RunTool({"fsck.fat", "-n", "-v", copy.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_EQ(fsck.output.find("differ"), std::string::npos) << fsck.output;
    EXPECT_EQ(fsck.output.find("wrong"), std::string::npos) << fsck.output;

    const ToolOutput mdir = RunTool({"mdir", "-i", ImageAtOffset(), "::"});
    EXPECT_EQ(mdir.exitCode, 0) << mdir.output;
    std::string digits;
    const auto freeAt = mdir.output.find("bytes free");
    ASSERT_NE(freeAt, std::string::npos) << mdir.output;
    for (auto i = mdir.output.rfind('\n', freeAt) + 1; i < freeAt; ++i) {
        if (mdir.output[i] >= '0' && mdir.output[i] <= '9') {
            digits += mdir.output[i];
        }
    }
    EXPECT_EQ(digits, std::to_string((g.clusterCount - 1 - bad.size()) *
                                     std::uint64_t{g.sectorsPerCluster} * bps))
        << mdir.output;
}

// 1072 MiB with 512-byte sectors (4 KiB clusters, 32 to a piece of 128 KiB);
// 1200 MiB with 4096-byte sectors (clusters of one sector).
constexpr VolumeShape k512{
    .sectors = 67 * 32768, .start = 2048, .sectorBytes = 512, .tail = 0, .type = 0x07};
constexpr VolumeShape k4096{
    .sectors = 75 * 4096, .start = 256, .sectorBytes = 4096, .tail = 0, .type = 0x07};

const BadRangeCase kCases[] = {
    // One unreadable cluster (8 sectors) somewhere in the data area.
    {"OneCluster", k512, {{kFromDataArea + 800000, 8}}},
    // Three faults: two in neighbouring pieces (one range), one apart, and
    // a piece holding the last sectors of one cluster and the first of the next.
    {"SeveralRanges",
     k512,
     {{kFromDataArea + 100000, 1}, {kFromDataArea + 100300, 1}, {kFromDataArea + 1500007, 2}}},
    // The last sector of the last cluster, whose piece reaches past it, and
    // the last sector of the volume, beyond every cluster (reported only).
    {"TouchingTheEnd", k512, {{kBeforeClustersEnd + 1, 1}, {67 * 32768 - 1, 1}}},
    {"Sectors4096",
     k4096,
     {{kFromDataArea + 1000, 3}, {kBeforeClustersEnd + 1, 1}, {75 * 4096 - 2, 2}}},
    // In FAT 1: no entry can keep it out of use; the run fails.
    {"InTheFatArea", k512, {{40, 1}}, true},
};

INSTANTIATE_TEST_SUITE_P(Volumes, Fat32BadRanges, testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace format_test
