#include "format/bad_ranges.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>

void BadRangeList::Add(std::uint64_t firstSector, std::uint64_t sectorCount) {
    if (sectorCount == 0) {
        return;
    }
    const std::uint64_t end = firstSector + sectorCount;
    if (rangeCount_ > 0 && firstSector <= lastEnd_) {
        // Touches or overlaps the previous range: extend it. Only the sectors
        // past its end are new.
        if (end > lastEnd_) {
            sectorCount_ += end - lastEnd_;
            if (complete()) {
                listed_.back().sectorCount = end - listed_.back().firstSector;
            }
            lastEnd_ = end;
        }
        return;
    }
    ++rangeCount_;
    sectorCount_ += sectorCount;
    lastEnd_ = end;
    if (listed_.size() < kMaxListedBadRanges && rangeCount_ == listed_.size() + 1) {
        listed_.push_back({firstSector, sectorCount});
    }
}

void BadRangeList::Clear() {
    listed_.clear();
    rangeCount_ = 0;
    sectorCount_ = 0;
    lastEnd_ = 0;
}

namespace {

std::string Size(std::uint64_t sectors, std::uint32_t bytesPerSector) {
    const double bytes = static_cast<double>(sectors) * bytesPerSector;
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = bytes;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f bytes", value);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

std::string Share(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return "an unknown share";
    }
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    char text[48];
    if (percent < 0.01) {
        std::snprintf(text, sizeof text, "less than 0.01%%");
    } else {
        std::snprintf(text, sizeof text, "%.2f%%", percent);
    }
    return text;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    std::string text = std::to_string(n);
    return text.append(" ").append(n == 1 ? one : many);
}

std::mutex g_reportLock;
BadRangeReport g_report;

} // namespace

std::string DescribeBadRanges(const BadRangeReport& report, std::size_t shown) {
    const BadRangeList& list = report.ranges;
    if (list.empty()) {
        return {};
    }
    // Built with append: GCC 12 at -O3 takes "literal" + std::string for an
    // overlapping copy (a false -Wrestrict).
    std::string text = "The full format could not read ";
    text.append(Plural(list.sectorCount(), "sector", "sectors"))
        .append(" of this volume: ")
        .append(Size(list.sectorCount(), report.bytesPerSector))
        .append(" in ")
        .append(Plural(list.rangeCount(), "range", "ranges"))
        .append(", ")
        .append(Share(list.sectorCount(), report.volumeSectors))
        .append(" of the volume.\n");
    const std::size_t listed = std::min(shown, list.listed().size());
    if (listed > 0) {
        text.append(list.listed().size() == 1 && list.complete()
                        ? "The range, in sectors from the start of the volume:\n"
                        : "The first ranges, in sectors from the start of the volume:\n");
    }
    for (std::size_t i = 0; i < listed; ++i) {
        const BadRange& r = list.listed()[i];
        text.append("sectors ")
            .append(std::to_string(r.firstSector))
            .append(" to ")
            .append(std::to_string(r.firstSector + r.sectorCount - 1))
            .append(" (")
            .append(Size(r.sectorCount, report.bytesPerSector))
            .append(")\n");
    }
    if (list.rangeCount() > listed) {
        text.append("and ")
            .append(Plural(list.rangeCount() - listed, "more range", "more ranges"))
            .append(".\n");
    }
    return text;
}

BadRangeReport LastFormatBadRanges() {
    std::lock_guard lock(g_reportLock);
    return g_report;
}

void PublishFormatBadRanges(const BadRangeReport& report) {
    std::lock_guard lock(g_reportLock);
    g_report = report;
}

void ResetFormatBadRanges() {
    PublishFormatBadRanges(BadRangeReport{});
}
