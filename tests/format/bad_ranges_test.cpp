// The list of unreadable ranges: merging, the bound on what is listed, the
// report text, and the process-wide report.

#include "format/bad_ranges.h"

#include <gtest/gtest.h>

namespace {

// Pins down how a list of unreadable sector ranges grows, how it becomes report text, and how one
// report is shared across the process. The first two tests drive the list alone through Add, the
// third passes filled reports to DescribeBadRanges, and the last publishes a report and reads it
// back. Listed ranges and totals are checked apart because they diverge once the list is full. The
// published report is shared state, so the last test resets it before ending.
TEST(BadRangeList, MergesRangesThatTouchOrOverlap) {
    BadRangeList list;
    list.Add(100, 10); // 100..109
    list.Add(110, 5);  // touches: 100..114
    list.Add(112, 8);  // overlaps: 100..119
    list.Add(105, 2);  // inside: nothing new
    // Sector 120 stays free between 119 and 121, so the two ranges cannot join; the totals become
    // 20 + 1 = 21 sectors in 2 ranges.
    list.Add(121, 1);  // one sector apart: a new range
    list.Add(500, 0);  // nothing
    EXPECT_EQ(list.listed(), (std::vector<BadRange>{{100, 20}, {121, 1}}));
    EXPECT_EQ(list.rangeCount(), 2u);
    EXPECT_EQ(list.sectorCount(), 21u);
    EXPECT_TRUE(list.complete());
    list.Clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.sectorCount(), 0u);
}

TEST(BadRangeList, PastTheBoundOnlyCounts) {
    BadRangeList list;
    // Starts ten apart with a length of two leave a gap of eight sectors, so no two ranges merge
    // and three fall past the bound.
    for (std::uint64_t i = 0; i < kMaxListedBadRanges + 3; ++i) {
        list.Add(i * 10, 2);
    }
    // A range touching an unlisted one adds to the counts only.
    list.Add((kMaxListedBadRanges + 2) * 10 + 2, 1);
    EXPECT_EQ(list.listed().size(), kMaxListedBadRanges);
    EXPECT_EQ(list.listed().back(), (BadRange{(kMaxListedBadRanges - 1) * 10, 2}));
    // The extra sector sits directly behind the loop's last range, so it lengthens that range: the
    // sector total gains one, the range count nothing.
    EXPECT_EQ(list.rangeCount(), kMaxListedBadRanges + 3);
    EXPECT_EQ(list.sectorCount(), 2 * (kMaxListedBadRanges + 3) + 1);
    EXPECT_FALSE(list.complete());
}

TEST(BadRangeReportText, SaysHowMuchWhereAndHowManyMore) {
    BadRangeReport report;
    EXPECT_EQ(DescribeBadRanges(report), "");

    report.volumeSectors = 2000000;
    report.bytesPerSector = 512;
    report.ranges.Add(4096, 256);
    EXPECT_EQ(DescribeBadRanges(report),
              "The full format could not read 256 sectors of this volume: 128.0 KiB in 1 range, "
              "0.01% of the volume.\n"
              "The range, in sectors from the start of the volume:\n"
              "sectors 4096 to 4351 (128.0 KiB)\n");

    report.ranges.Add(10000, 1);
    report.ranges.Add(20000, 512);
    // The limit of 2 cuts the listing, not the totals: 769 sectors of 512 bytes are 393728 bytes,
    // or 384.5 KiB, and 0.03845% rounds to 0.04%.
    EXPECT_EQ(DescribeBadRanges(report, 2),
              "The full format could not read 769 sectors of this volume: 384.5 KiB in 3 ranges, "
              "0.04% of the volume.\n"
              "The first ranges, in sectors from the start of the volume:\n"
              "sectors 4096 to 4351 (128.0 KiB)\n"
              "sectors 10000 to 10000 (512 bytes)\n"
              "and 1 more range.\n");

    // One sector in four billion would round to 0.00%, which would read as no damage, so the text
    // needs its own wording here.
    BadRangeReport tiny;
    tiny.volumeSectors = 4000000000ull;
    tiny.bytesPerSector = 4096;
    tiny.ranges.Add(0, 1);
    EXPECT_NE(DescribeBadRanges(tiny).find("1 sector of this volume: 4.0 KiB in 1 range, less "
                                           "than 0.01% of the volume"),
              std::string::npos)
        << DescribeBadRanges(tiny);
}

TEST(BadRangeReport, PublishedForTheWindowAndReset) {
    BadRangeReport report;
    report.volumeSectors = 100;
    report.bytesPerSector = 512;
    report.firstDiskSector = 2048;
    report.ranges.Add(7, 3);
    PublishFormatBadRanges(report);
    const BadRangeReport seen = LastFormatBadRanges();
    EXPECT_EQ(seen.firstDiskSector, 2048u);
    EXPECT_EQ(seen.ranges.listed(), (std::vector<BadRange>{{7, 3}}));
    ResetFormatBadRanges();
    EXPECT_TRUE(LastFormatBadRanges().ranges.empty());
}

} // namespace
