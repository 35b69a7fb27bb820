#pragma once
// The drive's Device Statistics log (log address 04h): the health values a
// drive keeps beside its SMART attributes, in a form the standard fixes
// (attribute raw values mean what each vendor wants; these do not).
//
// The log is read through the bridge dialect that answered IDENTIFY DEVICE,
// with one of two commands:
//   READ LOG EXT (2Fh, 48-bit) when IDENTIFY says the General Purpose
//       Logging feature set is there (word 84 or 87, bit 5) and the dialect
//       carries 48-bit registers (every dialect but 3);
//   SMART READ LOG (B0h, feature D5h, 28-bit) otherwise, when SMART is
//       there and turned on.
// First the log directory (log 00h, one page): its word 4 is the number of
// pages of the Device Statistics log; a drive with none there has no such
// log. Then pages 0 to 5 of log 04h (fewer when the log has fewer) in one
// command, 512 bytes a page.
//
// Page 0 lists the pages the drive keeps; of those, these statistics are
// taken: page 1 (general) power-on hours; page 3 (rotating media) the
// reallocated and the reallocation-candidate (pending) logical sectors;
// page 5 (temperature) the current, highest and lowest temperature. Each
// statistic is a 64-bit little-endian word whose bit 63 says the drive
// supports it and bit 62 that its value is valid; a statistic without both
// is not taken. A page is used only when page 0 lists it and its header
// names it (byte 2 is its number, the revision in bytes 0-1 is not 0).
//
// Everything from the drive is outside input: the decoders read only within
// the spans they are given and accept any bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

class DriveContext;

namespace smart {

inline constexpr std::size_t kLogPageBytes = 512;
inline constexpr std::uint8_t kLogDirectory = 0x00;
inline constexpr std::uint8_t kDeviceStatisticsLog = 0x04;
inline constexpr std::uint8_t kReadLogExt = 0x2F;
inline constexpr std::uint8_t kSmartReadLog = 0xD5;
// Pages 0 (the list) to 5 (temperature) are read.
inline constexpr std::uint8_t kStatisticsPagesRead = 6;

// How the drive's logs can be read, from IDENTIFY DEVICE.
struct LogAccess {
    bool generalPurpose = false; // READ LOG EXT: word 84 or 87 bit 5, each word valid
                                 // when its bits 15-14 are 01
    bool smart = false;          // SMART READ LOG: SMART supported and turned on
};
LogAccess LogAccessOfIdentify(std::span<const std::uint8_t> identify);

// The number of pages of log `address` in a log directory page (GPL or SMART
// log directory): its word `address`. 0 when the page is not 512 bytes or its
// version word (word 0) is 0.
std::uint16_t PagesInDirectory(std::span<const std::uint8_t> directory, std::uint8_t address);

struct DeviceStatistics {
    std::optional<std::uint64_t> powerOnHours;       // page 1
    std::optional<std::uint64_t> reallocatedSectors; // page 3, logical sectors
    std::optional<std::uint64_t> pendingSectors;     // page 3, reallocation candidates
    std::optional<int> temperatureCelsius;           // page 5, now
    std::optional<int> highestTemperatureCelsius;    // page 5, over the drive's life
    std::optional<int> lowestTemperatureCelsius;

    bool Empty() const;
};

// The statistics of the log's pages as read, page 0 first (`pages` holds
// whole 512-byte pages; a partial last page is left out).
DeviceStatistics DecodeDeviceStatistics(std::span<const std::uint8_t> pages);

// What reading the log gave: the statistics, or why there are none.
struct DeviceStatisticsReading {
    std::optional<DeviceStatistics> statistics;
    std::string reason; // why not read; empty when read
    std::string via;    // "READ LOG EXT" or "SMART READ LOG" when a command was sent
};

// True when the context's current back-end is a USB bridge of dialect 3: 28-bit
// registers only, and no status read.
bool ShortDialect(const DriveContext& context);

// Reads the log through the context's current back-end, which must have the
// drive open and its bridge class set to the one that answered IDENTIFY
// DEVICE (`identify` is that block). Sends nothing when IDENTIFY offers
// neither command. Runs on the thread that owns the context; blocks on
// device I/O (two commands, each with the context's time-out).
DeviceStatisticsReading ReadDeviceStatistics(DriveContext& context,
                                             std::span<const std::uint8_t, 512> identify);

// "power-on hours 11000, temperature 35 C (lowest 12 C, highest 51 C),
// reallocated sectors 0, pending sectors 0": the values present, in that
// order; empty when none is.
std::string DescribeDeviceStatistics(const DeviceStatistics& statistics);

} // namespace smart
