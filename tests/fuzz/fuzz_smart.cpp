// libFuzzer target: SMART decoding and the report built from it, and the
// Device Statistics log. Input: one byte of flags (bit 0 SMART supported,
// bit 1 enabled, bit 2 registers read back, bit 3 RETURN STATUS refused),
// two register bytes (LBA mid, high), then the READ DATA structure (512
// bytes, or fewer when the input ends), the READ THRESHOLDS structure (at
// most 512 bytes) and what is left: the pages of the Device Statistics log
// (its first 512 bytes also taken as a log directory and as IDENTIFY data).
#include "drive/device_statistics.h"
#include "drive/smart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    const std::size_t dataBytes = std::min<std::size_t>(rest.size(), 512);
    const auto dataBlock = rest.first(dataBytes);
    const auto thresholdBlock =
        rest.subspan(dataBytes, std::min<std::size_t>(rest.size() - dataBytes, 512));
    const auto log = rest.subspan(dataBytes + thresholdBlock.size());

    smart::HealthPieces pieces;
    pieces.identify.supported = (flags & 1) != 0;
    pieces.identify.enabled = (flags & 2) != 0;
    if ((flags & 4) != 0) {
        pieces.statusRegisters.emplace(data[1], data[2]);
    }
    pieces.statusRefused = (flags & 8) != 0;
    pieces.registersUnreadable = (flags & 16) != 0;
    pieces.data = smart::DecodeData(dataBlock);
    pieces.thresholds = smart::DecodeThresholds(thresholdBlock);

    for (const smart::DecodeResult* r : {&pieces.data, &pieces.thresholds}) {
        if (r->data.has_value() != r->problem.empty()) {
            __builtin_trap(); // either decoded or a reason, never both or neither
        }
    }
    if (pieces.data.data) {
        if (!smart::ChecksumValid(dataBlock) || pieces.data.data->attributes.size() > 30) {
            __builtin_trap(); // only a sealed structure decodes, into at most 30 entries
        }
        for (const smart::Attribute& a : pieces.data.data->attributes) {
            if (a.id == 0 || a.raw >= (std::uint64_t{1} << 48)) {
                __builtin_trap(); // empty entries are skipped; raw values are 48 bits
            }
        }
    }

    const smart::HealthReport report = smart::BuildReport(pieces);
    if (report.status != smart::OverallStatus::NotAvailable &&
        report.source == smart::StatusSource::None) {
        __builtin_trap(); // a status always says where it came from
    }
    if (!pieces.identify.supported && report.status != smart::OverallStatus::NotAvailable) {
        __builtin_trap(); // no SMART, no status
    }
    (void)report.WarnsBeforeFormat();
    (void)smart::DescribeCounts(report);
    (void)smart::DescribeCountChange(report, report);

    const smart::DeviceStatistics statistics = smart::DecodeDeviceStatistics(log);
    constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
    for (const auto& count :
         {statistics.powerOnHours, statistics.reallocatedSectors, statistics.pendingSectors}) {
        if (count && *count >= k32) {
            __builtin_trap(); // these statistics are 32 bits wide
        }
    }
    for (const auto& degrees : {statistics.temperatureCelsius, statistics.highestTemperatureCelsius,
                                statistics.lowestTemperatureCelsius}) {
        if (degrees && (*degrees < -127 || *degrees > 127)) {
            __builtin_trap(); // a signed byte, -128 being no reading
        }
    }
    if (log.size() < 512 && !statistics.Empty()) {
        __builtin_trap(); // nothing without a whole page 0
    }
    (void)smart::DescribeDeviceStatistics(statistics);
    (void)smart::PagesInDirectory(log.first(std::min<std::size_t>(log.size(), 512)), data[1]);
    (void)smart::LogAccessOfIdentify(log);
    return 0;
}
