/*
 * Reads a drive's SMART data, thresholds and overall status, and turns them into a HealthReport
 * and short texts. ReadHealth is the entry: it checks the identify data, sends the commands
 * through the DriveContext and collects the outcomes in a HealthPieces, from which BuildReport
 * draws its conclusions without touching the drive. A failed command or a bad structure becomes
 * text in the pieces, so the rest can still be reported. The drive's own status answer takes
 * precedence, and the attribute values stand in when it can't be had.
 */
#include "drive/smart.h"

#include "drive/drive_context.h"

#include <algorithm>
#include <array>

namespace smart {
namespace {

// Each 512-byte structure starts with a two-byte revision, followed by 12-byte entries. The data
// and the thresholds share this layout, so entry i starts at 2 + 12 * i in both: entry 2 is at
// byte 26.
constexpr std::size_t kTableOffset = 2;
constexpr std::size_t kEntryBytes = 12;
constexpr std::uint8_t kDeviceLba = 0xA0;

struct NamedId {
    std::uint8_t id;
    std::string_view name;
};

// The names most drives give these ids (vendors agree on them; other ids
// mean different things on different drives and are shown by number only).
constexpr std::array kNames = {
    NamedId{1, "Raw read error rate"},
    NamedId{2, "Throughput performance"},
    NamedId{3, "Spin-up time"},
    NamedId{4, "Start/stop count"},
    NamedId{5, "Reallocated sectors count"},
    NamedId{7, "Seek error rate"},
    NamedId{8, "Seek time performance"},
    NamedId{9, "Power-on hours"},
    NamedId{10, "Spin retry count"},
    NamedId{11, "Calibration retry count"},
    NamedId{12, "Power cycle count"},
    NamedId{183, "SATA downshift error count"},
    NamedId{184, "End-to-end error"},
    NamedId{187, "Reported uncorrectable errors"},
    NamedId{188, "Command timeout"},
    NamedId{189, "High fly writes"},
    NamedId{190, "Airflow temperature"},
    NamedId{191, "G-sense error rate"},
    NamedId{192, "Power-off retract count"},
    NamedId{193, "Load cycle count"},
    NamedId{194, "Temperature"},
    NamedId{195, "Hardware ECC recovered"},
    NamedId{196, "Reallocation event count"},
    NamedId{197, "Current pending sector count"},
    NamedId{198, "Offline uncorrectable sector count"},
    NamedId{199, "UDMA CRC error count"},
    NamedId{200, "Multi-zone error rate"},
    NamedId{220, "Disk shift"},
    NamedId{222, "Loaded hours"},
    NamedId{223, "Load/unload retry count"},
    NamedId{224, "Load friction"},
    NamedId{226, "Load-in time"},
    NamedId{240, "Head flying hours"},
    NamedId{241, "Total LBAs written"},
    NamedId{242, "Total LBAs read"},
};

// Joins bytes 5 to 10 of an entry, lowest first: 0x34, 0x12 and four zero bytes give 0x1234, which
// is 4660. The widening comes before the shift because shifts of 32 and 40 would not fit an int.
std::uint64_t Raw48(std::span<const std::uint8_t, kEntryBytes> entry) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        raw |= std::uint64_t{entry[5 + i]} << (8 * i);
    }
    return raw;
}

// The structure's own checks: its size and its checksum.
std::string StructureProblem(std::span<const std::uint8_t> block, std::string_view what) {
    std::string problem;
    if (block.size() != kStructureBytes) {
        problem.append("the drive's ").append(what).append(" is not a whole 512-byte structure");
    } else if (!ChecksumValid(block)) {
        problem.append("the drive's ").append(what).append(" failed its checksum");
    }
    return problem;
}

// Returns the first entry with this id, or null. The pointer goes into the vector, so it holds
// only while the vector is not changed.
const Attribute* Find(const std::vector<Attribute>& attributes, std::uint8_t id) {
    const auto it = std::find_if(attributes.begin(), attributes.end(),
                                 [id](const Attribute& a) { return a.id == id; });
    return it == attributes.end() ? nullptr : &*it;
}

// `word` counts 16-bit words, as identify data does: word 83 is bytes 166 and 167, low byte first.
// A word beyond the data reads as 0.
std::uint16_t Word(std::span<const std::uint8_t> data, std::size_t word) {
    if (2 * word + 1 >= data.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(data[2 * word] | data[2 * word + 1] << 8);
}

// A count whose attribute the drive does not list stays unset, which keeps "not known" apart from
// a true 0 in the texts and comparisons below.
void TakeCounts(HealthReport& report) {
    const auto& a = report.attributes;
    if (const Attribute* x = Find(a, kReallocatedSectors)) {
        report.reallocatedSectors = x->raw;
    }
    if (const Attribute* x = Find(a, kPendingSectors)) {
        report.pendingSectors = x->raw;
    }
    if (const Attribute* x = Find(a, kOfflineUncorrectable)) {
        report.offlineUncorrectable = x->raw;
    }
    // Some drives keep minutes or milliseconds in the upper bytes: the hours
    // are the low 32 bits.
    if (const Attribute* x = Find(a, kPowerOnHours)) {
        report.powerOnHours = x->raw & 0xFFFFFFFFu;
    }
    // The upper bytes often hold the lowest and highest temperature seen.
    const Attribute* t = Find(a, kTemperature);
    // The airflow sensor is used only when the drive has no plain temperature attribute.
    if (t == nullptr) {
        t = Find(a, kAirflowTemperature);
    }
    if (t != nullptr) {
        // A raw value of 0x002D00140023 gives 0x23, which is 35 degrees; the bytes above are
        // dropped.
        report.temperatureCelsius = static_cast<int>(t->raw & 0xFF);
    }
}

} // namespace

std::string_view StatusText(OverallStatus status) {
    switch (status) {
    case OverallStatus::Passed:
        return "passed";
    case OverallStatus::ThresholdExceeded:
        return "threshold exceeded";
    // Leaves the switch rather than returning, so a value outside the enumeration also gets the
    // text below.
    case OverallStatus::NotAvailable:
        break;
    }
    return "not available";
}

// Empty for an id not in the table, so callers can fall back to the number.
std::string_view AttributeName(std::uint8_t id) {
    for (const NamedId& n : kNames) {
        if (n.id == id) {
            return n.name;
        }
    }
    return {};
}

// The last byte of a structure is chosen so that all 512 add up to 0 modulo 256. If the first 511
// add up to 0x1234, the last must be 0xCC, since 0x34 + 0xCC is 0x100.
bool ChecksumValid(std::span<const std::uint8_t> block) {
    if (block.size() != kStructureBytes) {
        return false;
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t b : block) {
        sum = static_cast<std::uint8_t>(sum + b);
    }
    return sum == 0;
}

DecodeResult DecodeData(std::span<const std::uint8_t> block) {
    DecodeResult result;
    result.problem = StructureProblem(block, "SMART data");
    if (!result.problem.empty()) {
        return result;
    }
    DecodedData data;
    data.revision = Word(block, 0);
    for (std::size_t i = 0; i < kMaxAttributes; ++i) {
        const auto entry = block.subspan(kTableOffset + i * kEntryBytes).first<kEntryBytes>();
        // An id of 0 marks an unused slot. Used slots may follow it, so the loop goes on rather
        // than stopping.
        if (entry[0] == 0) {
            continue;
        }
        Attribute attribute;
        attribute.id = entry[0];
        attribute.name = AttributeName(entry[0]);
        attribute.flags = static_cast<std::uint16_t>(entry[1] | entry[2] << 8);
        attribute.current = entry[3];
        attribute.worst = entry[4];
        attribute.raw = Raw48(entry);
        data.attributes.push_back(attribute);
    }
    result.data = std::move(data);
    return result;
}

// Fills only the id and the threshold of each Attribute; the other fields keep their defaults
// until BuildReport copies the threshold over to the data's attribute with the same id.
DecodeResult DecodeThresholds(std::span<const std::uint8_t> block) {
    DecodeResult result;
    result.problem = StructureProblem(block, "SMART thresholds");
    if (!result.problem.empty()) {
        return result;
    }
    DecodedData data;
    data.revision = Word(block, 0);
    for (std::size_t i = 0; i < kMaxAttributes; ++i) {
        const std::size_t at = kTableOffset + i * kEntryBytes;
        if (block[at] == 0) {
            continue;
        }
        Attribute attribute;
        attribute.id = block[at];
        attribute.threshold = block[at + 1];
        data.attributes.push_back(attribute);
    }
    result.data = std::move(data);
    return result;
}

// Both registers must match one of the two pairs. The first pair is the key that RunSmartCommand
// sends, so a drive that leaves it unchanged reports a pass; anything else gives nullopt rather
// than a guess.
std::optional<OverallStatus> StatusFromRegisters(std::uint8_t lbaMid, std::uint8_t lbaHigh) {
    if (lbaMid == kKeyMid && lbaHigh == kKeyHigh) {
        return OverallStatus::Passed;
    }
    if (lbaMid == kExceededMid && lbaHigh == kExceededHigh) {
        return OverallStatus::ThresholdExceeded;
    }
    return std::nullopt;
}

IdentifySmart SmartOfIdentify(std::span<const std::uint8_t> identify) {
    IdentifySmart smart;
    const std::uint16_t word83 = Word(identify, 83);
    // Bit 14 set and bit 15 clear mark these words as valid. Word gives 0 for identify data that
    // is too short, which fails this test and reads as no SMART support.
    if ((word83 & 0xC000) != 0x4000) {
        return smart; // words 82 to 84 hold nothing valid
    }
    smart.supported = (Word(identify, 82) & 0x0001) != 0;
    // Word 82 says what the drive can do and word 85 what is turned on now, so enabled is never
    // set without supported.
    smart.enabled = smart.supported && (Word(identify, 85) & 0x0001) != 0;
    return smart;
}

// Pending or uncorrectable sectors warn even when the status is passed. An unknown count is taken
// as 0 and does not warn, and reallocated sectors play no part.
bool HealthReport::WarnsBeforeFormat() const {
    return status == OverallStatus::ThresholdExceeded || pendingSectors.value_or(0) > 0 ||
           offlineUncorrectable.value_or(0) > 0;
}

// Works in falling order of trust: no support or SMART turned off ends it at once, then the
// drive's own status, then the attributes against their thresholds, and last a reason why no
// status can be given. Attributes, counts and structure problems are filled in before the status
// is settled, so they are there whichever way it returns.
HealthReport BuildReport(const HealthPieces& pieces) {
    HealthReport report;
    report.identify = pieces.identify;
    if (!pieces.identify.supported) {
        report.reason = "the drive does not support SMART";
        return report;
    }
    if (!pieces.identify.enabled) {
        report.reason = "SMART is turned off on the drive";
        return report;
    }
    report.dataProblem = pieces.data.problem;
    report.thresholdsProblem = pieces.thresholds.problem;
    if (pieces.data.data) {
        report.attributes = pieces.data.data->attributes;
        if (pieces.thresholds.data) {
            // Thresholds are matched by id, not by slot, so the two structures need not list
            // attributes in the same order. An attribute without a match keeps its default
            // threshold.
            for (Attribute& a : report.attributes) {
                if (const Attribute* t = Find(pieces.thresholds.data->attributes, a.id)) {
                    a.threshold = t->threshold;
                }
            }
        }
        TakeCounts(report);
    }

    if (pieces.statusRegisters) {
        if (const auto status = StatusFromRegisters(pieces.statusRegisters->first,
                                                    pieces.statusRegisters->second)) {
            report.status = *status;
            report.source = StatusSource::ReturnStatus;
            return report;
        }
    }
    std::string why;
    // `why` explains the missing answer, both beside a status drawn from the attributes and alone
    // when there is none. The statusRegisters case is reached only with values that
    // StatusFromRegisters did not recognise.
    if (pieces.statusRefused) {
        why = "the drive refused SMART RETURN STATUS";
    } else if (pieces.registersUnreadable) {
        why = "the bridge does not return the drive's registers";
    } else if (pieces.statusRegisters) {
        why = "the drive's answer to SMART RETURN STATUS is not one of the two the standard "
              "gives";
    } else {
        why = "the drive's registers could not be read back";
    }
    // Without the drive's own answer the attributes decide, as the drive
    // itself would: a pre-failure attribute at or below its threshold.
    if (pieces.data.data && pieces.thresholds.data) {
        const bool failing =
            std::any_of(report.attributes.begin(), report.attributes.end(),
                        [](const Attribute& a) { return a.prefailure() && a.failingNow(); });
        report.status = failing ? OverallStatus::ThresholdExceeded : OverallStatus::Passed;
        report.source = StatusSource::Attributes;
        report.reason = why + "; the status comes from the attribute values and thresholds";
        return report;
    }
    report.reason = why;
    // Only one problem goes into the reason, the data's first; both stay in their own fields of
    // the report.
    if (!report.dataProblem.empty()) {
        report.reason.append("; ").append(report.dataProblem);
    } else if (!report.thresholdsProblem.empty()) {
        report.reason.append("; ").append(report.thresholdsProblem);
    }
    return report;
}

namespace {

// Runs one SMART command with the key in LBA mid/high; `data` is empty for
// a command without data.
int RunSmartCommand(DriveContext& context, std::uint8_t feature, std::span<std::uint8_t> data) {
    AtaCommandDescription description;
    DriveCommand& command = description.command;
    command.flags =
        data.empty() ? kFlagNoData : static_cast<std::uint8_t>(kFlagPio | kFlagFromDevice);
    command.input.features = feature;
    command.input.sectorCount = data.empty() ? 0 : 1;
    command.input.lbaMid = kKeyMid;
    command.input.lbaHigh = kKeyHigh;
    command.input.device = kDeviceLba;
    command.input.command = kCommand;
    command.transfer.buffer = data.empty() ? nullptr : data.data();
    description.bytesPerSector = data.empty() ? 0 : static_cast<std::uint32_t>(data.size());
    description.sectorCount = data.empty() ? 0 : 1;
    return context.RunAtaCommand(description);
}

// Turns a refused command into a DecodeResult with a problem and no data, the same form a decoder
// gives for a bad block, so BuildReport handles both alike.
DecodeResult ReadStructure(DriveContext& context, std::uint8_t feature, std::string_view what,
                           DecodeResult (*decode)(std::span<const std::uint8_t>)) {
    std::array<std::uint8_t, kStructureBytes> block{};
    if (RunSmartCommand(context, feature, block) != 0) {
        DecodeResult failed;
        failed.problem.append("the drive refused to send its ").append(what);
        return failed;
    }
    return decode(block);
}

} // namespace

namespace {

HealthReport ReadSmart(DriveContext& context, std::span<const std::uint8_t, 512> identify) {
    HealthPieces pieces;
    pieces.identify = SmartOfIdentify(identify);
    // Nothing is sent to a drive without SMART, with SMART turned off, or when none is open.
    // BuildReport still runs to fill in the identify part, and a missing drive then replaces its
    // reason, because the identify data alone can't show that.
    if (!pieces.identify.supported || !pieces.identify.enabled || context.current == nullptr) {
        HealthReport report = BuildReport(pieces);
        if (context.current == nullptr) {
            report.reason = "no drive is open";
        }
        return report;
    }

    // A bridge of the short dialect has no status read: its registers cannot
    // be read back, so RETURN STATUS would tell nothing.
    if (ShortDialect(context)) {
        pieces.registersUnreadable = true;
    } else if (RunSmartCommand(context, kReturnStatus, {}) != 0) {
        pieces.statusRefused = true;
    } else {
        // The registers must be read back right after RETURN STATUS, before the data and threshold
        // reads below: each later command leaves its own values in them.
        DriveCommand readBack;
        readBack.kind = kRequestReadTaskFile;
        context.current->Command(&readBack);
        // If the read-back fails, the registers stay unset with neither flag raised, which
        // BuildReport words as registers that could not be read back.
        if (readBack.result == kResultDone) {
            pieces.statusRegisters.emplace(readBack.returned.lbaMid, readBack.returned.lbaHigh);
        }
    }
    // Both structures are read even when the status is already known, since the attributes and
    // counts come from them. One failing does not stop the other.
    pieces.data = ReadStructure(context, kReadData, "SMART data", DecodeData);
    pieces.thresholds =
        ReadStructure(context, kReadThresholds, "SMART thresholds", DecodeThresholds);
    return BuildReport(pieces);
}

} // namespace

// The device statistics are asked for separately, so they are read whatever ReadSmart concluded,
// even when it returned early for a drive without SMART.
HealthReport ReadHealth(DriveContext& context, std::span<const std::uint8_t, 512> identify,
                        bool deviceStatistics) {
    HealthReport report = ReadSmart(context, identify);
    if (deviceStatistics) {
        report.deviceStatistics = ReadDeviceStatistics(context, identify);
    }
    return report;
}

std::string DescribeCounts(const HealthReport& report) {
    std::string text = "SMART status: ";
    text.append(StatusText(report.status)).append("\n");
    // A count that is not known gets no line, while a count of 0 does.
    const auto line = [&text](const char* what, const std::optional<std::uint64_t>& value) {
        if (value) {
            text.append(what).append(": ").append(std::to_string(*value)).append("\n");
        }
    };
    line("Reallocated sectors", report.reallocatedSectors);
    line("Pending sectors", report.pendingSectors);
    line("Offline uncorrectable sectors", report.offlineUncorrectable);
    line("Power-on hours", report.powerOnHours);
    if (report.temperatureCelsius) {
        text.append("Temperature: ")
            .append(std::to_string(*report.temperatureCelsius))
            .append(" C\n");
    }
    return text;
}

std::string DescribeCountChange(const std::optional<HealthReport>& before,
                                const std::optional<HealthReport>& after) {
    using Count = std::optional<std::uint64_t> HealthReport::*;
    // A missing report and a report without this count both come out as nullopt, and so both read
    // "not known".
    const auto value = [](const std::optional<HealthReport>& report, Count count) {
        return report ? (*report).*count : std::nullopt;
    };
    const auto text = [](const std::optional<std::uint64_t>& v) {
        return v ? std::to_string(*v) : std::string("not known");
    };
    std::string lines;
    const std::pair<const char*, Count> counts[] = {
        {"reallocated sectors", &HealthReport::reallocatedSectors},
        {"pending sectors", &HealthReport::pendingSectors},
    };
    for (const auto& [name, count] : counts) {
        const auto was = value(before, count);
        const auto now = value(after, count);
        // One known side is enough for a line, such as "pending sectors: 8 before, not known
        // after". A count unknown on both sides is left out.
        if (was || now) {
            lines.append(name)
                .append(": ")
                .append(text(was))
                .append(" before, ")
                .append(text(now))
                .append(" after\n");
        }
    }
    // Returns empty text rather than a heading with nothing below it, so a caller can append the
    // result as it is.
    if (lines.empty()) {
        return lines;
    }
    return "The drive's own counts, before the format and after it:\n" + lines;
}

} // namespace smart
