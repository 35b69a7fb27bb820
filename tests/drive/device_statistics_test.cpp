// The Device Statistics log: what IDENTIFY says of the log commands and the
// decoding of the log's pages (flags, page list, headers, short reads). The
// reads through each bridge dialect are with SMART's (smart_test.cpp).
#include "drive/device_statistics.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Bit 63 marks a statistic as supported and bit 62 its value as valid; both must be set for the
// value to be taken.
constexpr std::uint64_t kSupportedValid = std::uint64_t{0xC0} << 56;

// Pages 0 to 5 of a log as a drive keeps them: page 0 lists 1, 3 and 5.
struct Log {
    // Pages 2 and 4 stay all zero, including their revision, so the log has gaps as well as filled
    // pages.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(6 * 512, 0);

    Log() {
        for (std::uint8_t page : {0, 1, 3, 5}) {
            Header(page, page);
        }
        // Byte 8 of the list page is the number of entries, and the page numbers follow from byte
        // 9.
        bytes[8] = 3;
        bytes[9] = 1;
        bytes[10] = 3;
        bytes[11] = 5;
        Put(1, 0x10, kSupportedValid | 11000);
        Put(3, 0x20, kSupportedValid | 12);
        Put(3, 0x38, kSupportedValid | 4);
        Put(5, 0x08, kSupportedValid | 35);
        Put(5, 0x20, kSupportedValid | 51);
        Put(5, 0x28, kSupportedValid | 0xF6); // -10 C
    }
    // Position and number are separate arguments so that a test can make a page name itself
    // wrongly, as Header(3, 4) does.
    void Header(std::size_t page, std::uint8_t number) {
        bytes[page * 512] = 0x01; // revision 1
        bytes[page * 512 + 2] = number;
    }
    // Writes all eight bytes, low byte first, so a second call replaces the flags along with the
    // value. Put(1, 0x10, ...) fills bytes 528 to 535, with the flags in 535. There is no bounds
    // check, so the log must still have its full size.
    void Put(std::size_t page, std::size_t offset, std::uint64_t value) {
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[page * 512 + offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
};

TEST(DeviceStatisticsDecode, OnlyListedNamedPagesAndSupportedValidStatisticsAreTaken) {
    using Mutation = std::function<void(Log&)>;
    struct Case {
        const char* name;
        Mutation mutate;
        std::optional<std::uint64_t> powerOnHours;
        std::optional<std::uint64_t> reallocated;
        std::optional<std::uint64_t> pending;
        std::optional<int> now, highest, lowest;
    };
    const auto none = std::nullopt;
    // Each row damages one thing and expects only the statistics that depend on it to vanish. A
    // list count of 2 hides the third entry, page 5. Cutting the log to 5 * 512 + 100 = 2660 bytes
    // drops page 5 entirely, although its three statistics lie within the bytes that remain: a
    // page must be complete to be used.
    const Case cases[] = {
        {"whole log", [](Log&) {}, 11000, 12, 4, 35, 51, -10},
        {"valid flag clear", [](Log& l) { l.Put(1, 0x10, (std::uint64_t{1} << 63) | 11000); }, none,
         12, 4, 35, 51, -10},
        {"supported flag clear", [](Log& l) { l.Put(3, 0x20, (std::uint64_t{1} << 62) | 12); },
         11000, none, 4, 35, 51, -10},
        {"hours above 32 bits are left out",
         [](Log& l) { l.Put(1, 0x10, kSupportedValid | (std::uint64_t{0x77} << 32) | 9); }, 9, 12,
         4, 35, 51, -10},
        {"temperature -128 is no reading", [](Log& l) { l.Put(5, 0x08, kSupportedValid | 0x80); },
         11000, 12, 4, none, 51, -10},
        {"page 5 not listed", [](Log& l) { l.bytes[8] = 2; }, 11000, 12, 4, none, none, none},
        {"page 3 names itself 4", [](Log& l) { l.Header(3, 4); }, 11000, none, none, 35, 51, -10},
        {"page 1 revision 0", [](Log& l) { l.bytes[512] = 0; }, none, 12, 4, 35, 51, -10},
        {"list page revision 0", [](Log& l) { l.bytes[0] = 0; }, none, none, none, none, none,
         none},
        {"list claims 255 pages", [](Log& l) { l.bytes[8] = 255; }, 11000, 12, 4, 35, 51, -10},
        {"cut inside page 5", [](Log& l) { l.bytes.resize(5 * 512 + 100); }, 11000, 12, 4, none,
         none, none},
        {"two pages only", [](Log& l) { l.bytes.resize(2 * 512); }, 11000, none, none, none, none,
         none},
        {"nothing", [](Log& l) { l.bytes.clear(); }, none, none, none, none, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each row keeps one row's damage out of the next.
        Log log;
        c.mutate(log);
        const smart::DeviceStatistics s = smart::DecodeDeviceStatistics(log.bytes);
        // The optionals are compared whole, so a missing statistic must be empty; a value of 0
        // would fail.
        EXPECT_EQ(s.powerOnHours, c.powerOnHours);
        EXPECT_EQ(s.reallocatedSectors, c.reallocated);
        EXPECT_EQ(s.pendingSectors, c.pending);
        EXPECT_EQ(s.temperatureCelsius, c.now);
        EXPECT_EQ(s.highestTemperatureCelsius, c.highest);
        EXPECT_EQ(s.lowestTemperatureCelsius, c.lowest);
    }
    EXPECT_EQ(smart::DescribeDeviceStatistics(smart::DecodeDeviceStatistics(Log().bytes)),
              "power-on hours 11000, temperature 35 C (lowest -10 C, highest 51 C), "
              "reallocated sectors 12, pending sectors 4");
}

TEST(DeviceStatisticsDecode, IdentifyAndTheDirectorySayWhatCanBeRead) {
    struct Case {
        std::uint16_t word82, word83, word84, word85, word87;
        bool generalPurpose, smart;
    };
    // General purpose logging is bit 5 (0x20) of word 84 or 87, and either word is enough. A word
    // counts only if its top two bits are 01: 0x4020 passes, 0x8020 and 0xC020 do not. SMART needs
    // bit 0 in both word 82 (supported) and word 85 (enabled).
    const Case cases[] = {
        {0, 0x4000, 0x4020, 0, 0, true, false},       {0, 0x4000, 0, 0, 0x4020, true, false},
        {0, 0x4000, 0x0020, 0, 0x8020, false, false}, // neither word valid
        {0, 0x4000, 0xC020, 0, 0, false, false},      {1, 0x4000, 0, 1, 0, false, true},
        {1, 0x4000, 0, 0, 0, false, false}, // SMART turned off
        {1, 0x4000, 0x4020, 1, 0x4020, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word84);
        std::array<std::uint8_t, 512> id{};
        // IDENTIFY words are stored low byte first, so word 84 occupies bytes 168 and 169.
        const auto word = [&id](std::size_t w, std::uint16_t v) {
            id[2 * w] = static_cast<std::uint8_t>(v);
            id[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        word(82, c.word82);
        word(83, c.word83);
        word(84, c.word84);
        word(85, c.word85);
        word(87, c.word87);
        const smart::LogAccess access = smart::LogAccessOfIdentify(id);
        EXPECT_EQ(access.generalPurpose, c.generalPurpose);
        EXPECT_EQ(access.smart, c.smart);
    }
    // The directory has one 16-bit page count per log address, so log 0x04 is at byte 2 * 4 = 8;
    // word 0 holds the version.
    std::vector<std::uint8_t> directory(512, 0);
    directory[8] = 7;                                        // log 04h: 7 pages
    EXPECT_EQ(smart::PagesInDirectory(directory, 0x04), 0u); // version 0: no logs
    // Only the version changes here, so it alone makes the count of 7 readable.
    directory[0] = 1;
    EXPECT_EQ(smart::PagesInDirectory(directory, 0x04), 7u);
    // A directory one byte short of a sector reports no pages, even though the entry for log 0x04
    // is present.
    EXPECT_EQ(smart::PagesInDirectory(std::span(directory).first(511), 0x04), 0u);
}

} // namespace
