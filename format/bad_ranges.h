#pragma once
// Unreadable ranges found by a full format's verification, and the report
// that tells the user about them.
//
// How a caller uses it:
//
//   // Before the run (the FAT32 writer also does this itself):
//   ResetFormatBadRanges();
//   ... run_fat32_format(root, false) ...
//   // After the run, on any thread:
//   const BadRangeReport report = LastFormatBadRanges();
//   if (!report.ranges.empty()) {
//       ShowBox(DescribeBadRanges(report)); // one more box after "Format Success!"
//   }
//
// - BadRangeList collects ranges in ascending order of their first sector, as
//   the verification walks the volume, merging a range into the previous one
//   where they touch or overlap. It lists at most kMaxListedBadRanges ranges;
//   past that it only counts them (complete() turns false).
// - LastFormatBadRanges() holds the ranges of the latest full verification of
//   this process (empty after a quick format, a clean disk, or before any
//   run). Sector numbers in it count from the start of the volume, in units of
//   bytesPerSector; firstDiskSector gives the volume's absolute start.
// - DescribeBadRanges() is the text for the box, the `box:` line of a `--run`
//   session and the logs: how many sectors could not be read, in how many
//   ranges, their share of the volume, and the first ranges.
// - Reading and publishing the report are thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One run of unreadable sectors.
struct BadRange {
    std::uint64_t firstSector = 0;
    std::uint64_t sectorCount = 0;
    bool operator==(const BadRange&) const = default;
};

inline constexpr std::size_t kMaxListedBadRanges = 4096;

class BadRangeList {
public:
    // Adds sectorCount sectors from firstSector (0 sectors add nothing).
    // Ranges must come in ascending order of firstSector.
    void Add(std::uint64_t firstSector, std::uint64_t sectorCount);
    void Clear();

    const std::vector<BadRange>& listed() const { return listed_; }
    // Every range found, listed or only counted.
    std::uint64_t rangeCount() const { return rangeCount_; }
    // Every sector found, listed or only counted.
    std::uint64_t sectorCount() const { return sectorCount_; }
    bool complete() const { return rangeCount_ == listed_.size(); }
    bool empty() const { return rangeCount_ == 0; }

private:
    std::vector<BadRange> listed_;
    std::uint64_t rangeCount_ = 0;
    std::uint64_t sectorCount_ = 0;
    std::uint64_t lastEnd_ = 0; // one past the last sector added
};

// What the latest full verification found on one volume.
struct BadRangeReport {
    std::uint64_t volumeSectors = 0;   // sectors the verification covered
    std::uint32_t bytesPerSector = 0;  // unit of every sector number here
    std::uint64_t firstDiskSector = 0; // the volume's first sector on its disk
    BadRangeList ranges;
};

// The text for the user; empty when the report has no ranges. Lists at most
// `shown` ranges, each as its first and last sector and its size.
std::string DescribeBadRanges(const BadRangeReport& report, std::size_t shown = 10);

// The process's latest report (see above).
BadRangeReport LastFormatBadRanges();
void PublishFormatBadRanges(const BadRangeReport& report);
void ResetFormatBadRanges();
