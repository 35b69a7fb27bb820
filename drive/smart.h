#pragma once
// The drive's own health (SMART): the commands that ask for it through the
// bridge dialect that answered IDENTIFY DEVICE, and the decoding of what
// comes back.
//
// Three SMART commands are sent, each through DriveContext::RunAtaCommand on
// the context's current back-end with its bridge class as it stands (the
// class that answered IDENTIFY):
//   SMART RETURN STATUS  (0xB0/0xDA, no data): the overall status is in the
//       LBA mid/high registers read back afterwards (request kind 5):
//       0x4F/0xC2 passed, 0xF4/0x2C threshold exceeded. A bridge that cannot
//       read registers back (class 3) leaves the status to the attributes.
//   SMART READ DATA      (0xB0/0xD0, 512 bytes in): the attribute values.
//   SMART READ ATTRIBUTE THRESHOLDS (0xB0/0xD1, 512 bytes in).
// Both data structures end in a checksum byte that makes the sum of all 512
// bytes 0 modulo 256; a structure that fails it is not used.
//
// Everything from the drive is outside input: the decoders read only within
// the spans they are given and accept any bytes.

#include "drive/device_statistics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class DriveContext;

namespace smart {

inline constexpr std::size_t kStructureBytes = 512;
inline constexpr std::size_t kMaxAttributes = 30;

// The ATA registers of the SMART commands.
inline constexpr std::uint8_t kCommand = 0xB0;
inline constexpr std::uint8_t kReadData = 0xD0;
inline constexpr std::uint8_t kReadThresholds = 0xD1;
inline constexpr std::uint8_t kReturnStatus = 0xDA;
inline constexpr std::uint8_t kKeyMid = 0x4F;
inline constexpr std::uint8_t kKeyHigh = 0xC2;
inline constexpr std::uint8_t kExceededMid = 0xF4;
inline constexpr std::uint8_t kExceededHigh = 0x2C;

// Attribute ids users look for.
inline constexpr std::uint8_t kReallocatedSectors = 5;
inline constexpr std::uint8_t kPowerOnHours = 9;
inline constexpr std::uint8_t kAirflowTemperature = 190;
inline constexpr std::uint8_t kTemperature = 194;
inline constexpr std::uint8_t kPendingSectors = 197;
inline constexpr std::uint8_t kOfflineUncorrectable = 198;

enum class OverallStatus {
    Passed,            // the drive reports no attribute past its threshold
    ThresholdExceeded, // the drive predicts its own failure
    NotAvailable,      // see HealthReport::reason
};

// Where the overall status came from.
enum class StatusSource {
    None,         // not known
    ReturnStatus, // the drive's answer to SMART RETURN STATUS
    Attributes,   // the attribute values against their thresholds (the
                  // bridge does not read registers back)
};

// "passed", "threshold exceeded", "not available".
std::string_view StatusText(OverallStatus status);

struct Attribute {
    std::uint8_t id = 0;
    std::string_view name; // the usual name of the id; empty when none is standard
    std::uint16_t flags = 0;
    std::uint8_t current = 0;
    std::uint8_t worst = 0;
    std::optional<std::uint8_t> threshold; // none when the thresholds were not read
    std::uint64_t raw = 0;                 // 48 bits, least significant byte first on the drive

    bool prefailure() const { return (flags & 0x0001) != 0; }
    // A threshold above 0 that the current value has reached.
    bool failingNow() const { return threshold && *threshold != 0 && current <= *threshold; }
};

// The usual name of an attribute id; empty for ids without one.
std::string_view AttributeName(std::uint8_t id);

// A decoded 512-byte structure: nullopt from the decoders when it is not a
// whole structure or fails its checksum (`problem` says which).
struct DecodedData {
    std::vector<Attribute> attributes; // entries with a non-zero id, in table order
    std::uint16_t revision = 0;
};
struct DecodeResult {
    std::optional<DecodedData> data;
    std::string problem; // empty when data is present
};

// True when `block` is 512 bytes whose sum is 0 modulo 256.
bool ChecksumValid(std::span<const std::uint8_t> block);
// SMART READ DATA: the attribute table.
DecodeResult DecodeData(std::span<const std::uint8_t> block);
// SMART READ ATTRIBUTE THRESHOLDS: each entry's id and threshold (in
// Attribute::threshold; the other fields stay 0).
DecodeResult DecodeThresholds(std::span<const std::uint8_t> block);

// The overall status in the LBA mid/high registers after SMART RETURN
// STATUS; nullopt for any other pair.
std::optional<OverallStatus> StatusFromRegisters(std::uint8_t lbaMid, std::uint8_t lbaHigh);

// What IDENTIFY DEVICE says of SMART: words 82 (supported) and 85 (enabled),
// bit 0 each, valid when word 83 has bit 14 set and bit 15 clear.
struct IdentifySmart {
    bool supported = false;
    bool enabled = false;
};
IdentifySmart SmartOfIdentify(std::span<const std::uint8_t> identify);

// The drive's health as one report.
struct HealthReport {
    IdentifySmart identify; // what IDENTIFY DEVICE said of SMART
    OverallStatus status = OverallStatus::NotAvailable;
    StatusSource source = StatusSource::None;
    std::string reason; // why the status is not available (or how it was reached)
    std::vector<Attribute> attributes;
    std::string dataProblem; // why the attribute values are missing, if they are
    std::string thresholdsProblem;

    // The counts users look for, from the attributes; nullopt when the drive
    // does not report the attribute.
    std::optional<std::uint64_t> reallocatedSectors;   // 5, raw 48 bits
    std::optional<std::uint64_t> pendingSectors;       // 197, raw 48 bits
    std::optional<std::uint64_t> offlineUncorrectable; // 198, raw 48 bits
    std::optional<std::uint64_t> powerOnHours;         // 9, raw bits 0-31
    std::optional<int> temperatureCelsius;             // 194, else 190: raw bits 0-7

    // The Device Statistics log (drive/device_statistics.h); nullopt when it
    // was not asked for.
    std::optional<DeviceStatisticsReading> deviceStatistics;

    // The drive reports threshold exceeded, or any pending or offline
    // uncorrectable sectors: what the window warns of before a format.
    bool WarnsBeforeFormat() const;
};

// Builds the report from the pieces the drive gave: the RETURN STATUS
// outcome (nullopt when the registers could not be read back), the READ DATA
// and READ THRESHOLDS outcomes. `statusRefused` tells that the drive refused
// RETURN STATUS; `registersUnreadable` that the bridge cannot read registers.
struct HealthPieces {
    IdentifySmart identify;
    bool statusRefused = false;
    bool registersUnreadable = false;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> statusRegisters; // LBA mid, high
    DecodeResult data;
    DecodeResult thresholds;
};
HealthReport BuildReport(const HealthPieces& pieces);

// Reads the drive's health through the context's current back-end, which
// must have the drive open and its bridge class set to the one that answered
// IDENTIFY DEVICE (`identify` is that block). Sends nothing when IDENTIFY
// says the drive has no SMART or has it turned off. Runs on the thread that
// owns the context; blocks on device I/O (three commands and one register
// read, each with the context's time-out). With `deviceStatistics` it also
// reads the Device Statistics log (two more commands, when IDENTIFY offers a
// way to read it) into HealthReport::deviceStatistics.
HealthReport ReadHealth(DriveContext& context, std::span<const std::uint8_t, 512> identify,
                        bool deviceStatistics = false);

// Human-readable lines: the status, then the counts present (one per line,
// "Reallocated sectors: 12").
std::string DescribeCounts(const HealthReport& report);

// The lines a full format's unreadable-ranges report adds: the drive's
// reallocated and pending sector counts before the format and after it
// ("not known" where a report lacks one). Empty when neither report has
// either count.
std::string DescribeCountChange(const std::optional<HealthReport>& before,
                                const std::optional<HealthReport>& after);

} // namespace smart
