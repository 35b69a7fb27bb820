/*
 * Reads the drive's ATA device statistics log and turns it into optional values and a line of
 * text. ReadDeviceStatistics chooses between the two log commands from the IDENTIFY data and the
 * bridge in use, reads the log directory to learn how many pages exist, then reads and decodes the
 * pages. A step that fails ends the reading with a reason and no statistics. Decoding takes a
 * value only if its page is listed and the value is flagged as supported and valid.
 */
#include "drive/device_statistics.h"

#include "drive/bridge_commands.h"
#include "drive/drive_context.h"
#include "drive/smart.h"

#include <algorithm>
#include <vector>

namespace smart {
namespace {

constexpr std::uint8_t kDeviceLba = 0xA0;

constexpr std::uint8_t kPageList = 0;
constexpr std::uint8_t kPageGeneral = 1;
constexpr std::uint8_t kPageRotatingMedia = 3;
constexpr std::uint8_t kPageTemperature = 5;

// Byte offsets of the statistics within their pages.
constexpr std::size_t kPowerOnHoursAt = 0x10;       // page 1
constexpr std::size_t kReallocatedSectorsAt = 0x20; // page 3
// This statistic supplies pendingSectors.
constexpr std::size_t kReallocationCandidatesAt = 0x38;
constexpr std::size_t kCurrentTemperatureAt = 0x08; // page 5
constexpr std::size_t kHighestTemperatureAt = 0x20;
constexpr std::size_t kLowestTemperatureAt = 0x28;

// The two flags sit at the top of each 8-byte statistic, above the value, so one 64-bit word
// carries both.
constexpr std::uint64_t kSupported = std::uint64_t{1} << 63;
constexpr std::uint64_t kValid = std::uint64_t{1} << 62;

std::uint16_t Word(std::span<const std::uint8_t> data, std::size_t word) {
    // A word beyond the data reads as 0, which the callers take as absent: WordValid rejects it,
    // and a 0 in word 0 marks a page or directory as unusable.
    if (2 * word + 1 >= data.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(data[2 * word] | data[2 * word + 1] << 8);
}

// A word of IDENTIFY DEVICE's command set words (83, 84, 86, 87) holds
// something only when its bits 15-14 are 01.
bool WordValid(std::uint16_t word) {
    // Both 0x0000 and 0xFFFF, typical of words a drive does not fill in, fail this test, while
    // 0x4020 passes.
    return (word & 0xC000) == 0x4000;
}

// One page of the log: the statistic at `offset` when the drive supports it
// and says its value is valid.
class Page {
public:
    explicit Page(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Assembles eight bytes, least significant first, checks the flags and then masks them off.
    // Bytes 10 27 00 00 00 00 00 C0 (hex) have both flags set and give 0x2710, that is 10000. The
    // mask must leave out the top two bits, or the flags would end up in the value.
    std::optional<std::uint64_t> Statistic(std::size_t offset, std::uint64_t valueMask) const {
        if (offset + 8 > bytes_.size()) {
            return std::nullopt;
        }
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            word |= std::uint64_t{bytes_[offset + i]} << (8 * i);
        }
        if ((word & kSupported) == 0 || (word & kValid) == 0) {
            return std::nullopt;
        }
        return word & valueMask;
    }

    // A temperature: a signed byte of degrees Celsius; -128 is no reading.
    std::optional<int> Temperature(std::size_t offset) const {
        const auto value = Statistic(offset, 0xFF);
        if (!value || *value == 0x80) {
            return std::nullopt;
        }
        // The cast through int8_t restores the sign: 0xE7 becomes -25, not 231.
        return static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(*value)));
    }

private:
    // A view and not a copy, so a Page must not outlive the buffer the log was read into.
    std::span<const std::uint8_t> bytes_;
};

// Page `number` of the pages read, when page 0 lists it and its header names
// it; nullopt otherwise.
std::optional<Page> PageOf(std::span<const std::uint8_t> pages, std::uint8_t number) {
    // Only whole pages count; a partial page at the end is ignored. The test below also rejects an
    // empty buffer, which makes taking page 0 as the list valid.
    const std::size_t whole = pages.size() / kLogPageBytes;
    if (number >= whole) {
        return std::nullopt;
    }
    const auto list = pages.first(kLogPageBytes);
    // Byte 8 holds the number of entries and the page numbers start at byte 9. The limit keeps the
    // subspan inside the page whatever the drive reports.
    const std::size_t entries = std::min<std::size_t>(list[8], kLogPageBytes - 9);
    const auto listed = list.subspan(9, entries);
    if (number != kPageList && std::find(listed.begin(), listed.end(), number) == listed.end()) {
        return std::nullopt;
    }
    const auto page = pages.subspan(number * kLogPageBytes, kLogPageBytes);
    // Byte 2 names the page and word 0 holds its revision. The revision test is what rejects a
    // zero-filled page 0, whose number byte would match.
    if (page[2] != number || Word(page, 0) == 0) {
        return std::nullopt;
    }
    return Page(page);
}

// Reads `count` pages of log `address` from its page 0 into `data` with the
// command the drive's logs take.
int ReadLogPages(DriveContext& context, bool generalPurpose, std::uint8_t address,
                 std::uint8_t count, std::span<std::uint8_t> data) {
    // The log address goes in LBA low for both commands, so the branches differ only in the
    // command and its extra registers. The caller must supply room for count pages in data, and
    // takes a return of 0 as success.
    AtaCommandDescription description;
    DriveCommand& command = description.command;
    command.flags = kFlagPio | kFlagFromDevice;
    command.input.sectorCount = count;
    command.input.lbaLow = address;
    command.input.device = kDeviceLba;
    if (generalPurpose) {
        command.input.command = kReadLogExt; // page number 0 in LBA mid and prev LBA mid
    } else {
        // SMART commands share one command code: the features register selects the operation, and
        // the drive expects the two key values in LBA mid and high.
        command.input.command = kCommand;
        command.input.features = kSmartReadLog;
        command.input.lbaMid = kKeyMid;
        command.input.lbaHigh = kKeyHigh;
    }
    command.transfer.buffer = data.data();
    description.bytesPerSector = static_cast<std::uint32_t>(kLogPageBytes);
    description.sectorCount = count;
    return context.RunAtaCommand(description);
}

void Append(std::string& text, const std::string& part) {
    text.append(text.empty() ? "" : ", ").append(part);
}

} // namespace

LogAccess LogAccessOfIdentify(std::span<const std::uint8_t> identify) {
    LogAccess access;
    const std::uint16_t word84 = Word(identify, 84);
    const std::uint16_t word87 = Word(identify, 87);
    // Bit 5 of either word is enough, but each word counts only if its own validity bits are
    // right. SMART, in contrast, must be both supported and enabled.
    access.generalPurpose = (WordValid(word84) && (word84 & 0x0020) != 0) ||
                            (WordValid(word87) && (word87 & 0x0020) != 0);
    const IdentifySmart smart = SmartOfIdentify(identify);
    access.smart = smart.supported && smart.enabled;
    return access;
}

std::uint16_t PagesInDirectory(std::span<const std::uint8_t> directory, std::uint8_t address) {
    if (directory.size() != kLogPageBytes || Word(directory, 0) == 0) {
        return 0;
    }
    // The directory has one word per log, indexed by the log address, holding its page count:
    // address 4 is read from bytes 8 and 9. Word 0 is the version and not a count.
    return Word(directory, address);
}

bool DeviceStatistics::Empty() const {
    // The test is for presence, so a statistic of 0 still counts as a value. A new field in
    // DeviceStatistics has to be added here, or a reading that holds only that field would be
    // dropped.
    return !powerOnHours && !reallocatedSectors && !pendingSectors && !temperatureCelsius &&
           !highestTemperatureCelsius && !lowestTemperatureCelsius;
}

DeviceStatistics DecodeDeviceStatistics(std::span<const std::uint8_t> pages) {
    DeviceStatistics statistics;
    if (!PageOf(pages, kPageList)) {
        return statistics; // without the list no page can be trusted
    }
    // Each page stands on its own: if one is missing or not listed, its fields stay unset and the
    // others are still decoded.
    if (const auto general = PageOf(pages, kPageGeneral)) {
        // The mask keeps the low 32 bits, where the counter lies, and drops the flag byte.
        statistics.powerOnHours = general->Statistic(kPowerOnHoursAt, 0xFFFFFFFFu);
    }
    if (const auto media = PageOf(pages, kPageRotatingMedia)) {
        statistics.reallocatedSectors = media->Statistic(kReallocatedSectorsAt, 0xFFFFFFFFu);
        statistics.pendingSectors = media->Statistic(kReallocationCandidatesAt, 0xFFFFFFFFu);
    }
    if (const auto temperature = PageOf(pages, kPageTemperature)) {
        statistics.temperatureCelsius = temperature->Temperature(kCurrentTemperatureAt);
        statistics.highestTemperatureCelsius = temperature->Temperature(kHighestTemperatureAt);
        statistics.lowestTemperatureCelsius = temperature->Temperature(kLowestTemperatureAt);
    }
    return statistics;
}

bool ShortDialect(const DriveContext& context) {
    // The order matters: current is known to be non-null and equal to usb before usb is
    // dereferenced for its bridge class.
    return context.usbCurrent == 1 && context.current != nullptr &&
           context.current == context.usb.get() &&
           context.usb->m_nBridgeClass == bridge::kClassShort;
}

DeviceStatisticsReading ReadDeviceStatistics(DriveContext& context,
                                             std::span<const std::uint8_t, 512> identify) {
    DeviceStatisticsReading reading;
    if (context.current == nullptr) {
        reading.reason = "no drive is open";
        return reading;
    }
    const LogAccess access = LogAccessOfIdentify(identify);
    // Dialect 3 carries no 48-bit registers: READ LOG EXT cannot go through it.
    const bool generalPurpose = access.generalPurpose && !ShortDialect(context);
    // Reached with General Purpose Logging present only when the short dialect blocks it, which is
    // why the reason differs.
    if (!generalPurpose && !access.smart) {
        reading.reason =
            access.generalPurpose
                ? "the bridge carries no 48-bit command, and the drive has no SMART turned on"
                : "the drive has neither General Purpose Logging nor SMART turned on";
        return reading;
    }
    // Set before the first read, so a refused read still shows which command was tried.
    reading.via = generalPurpose ? "READ LOG EXT" : "SMART READ LOG";

    std::array<std::uint8_t, kLogPageBytes> directory{};
    if (ReadLogPages(context, generalPurpose, kLogDirectory, 1, directory) != 0) {
        reading.reason = "the drive refused to send its log directory";
        return reading;
    }
    const std::uint16_t pages = PagesInDirectory(directory, kDeviceStatisticsLog);
    if (pages == 0) {
        reading.reason = "the drive keeps no device statistics log";
        return reading;
    }
    // The limit is applied before the cast to 8 bits; a page count of 256 would otherwise become
    // 0. Pages beyond the limit are not in the buffer, and PageOf treats them as absent.
    const auto count =
        static_cast<std::uint8_t>(std::min<std::uint16_t>(pages, kStatisticsPagesRead));
    std::vector<std::uint8_t> log(std::size_t{count} * kLogPageBytes);
    if (ReadLogPages(context, generalPurpose, kDeviceStatisticsLog, count, log) != 0) {
        reading.reason = "the drive refused to send its device statistics";
        return reading;
    }
    reading.statistics = DecodeDeviceStatistics(log);
    // A log can be read correctly and still flag none of these values as valid. Resetting it means
    // that statistics, when present, hold at least one value.
    if (reading.statistics->Empty()) {
        reading.statistics.reset();
        reading.reason = "the drive's device statistics hold none of the values shown";
    }
    return reading;
}

std::string DescribeDeviceStatistics(const DeviceStatistics& s) {
    std::string text;
    if (s.powerOnHours) {
        Append(text, "power-on hours " + std::to_string(*s.powerOnHours));
    }
    // Any one of the three temperatures is enough to print this part. With all three it reads like
    // "temperature 35 C (lowest 20 C, highest 48 C)"; without a current reading, "not known" takes
    // its place.
    if (s.temperatureCelsius || s.lowestTemperatureCelsius || s.highestTemperatureCelsius) {
        std::string part = "temperature ";
        part += s.temperatureCelsius ? std::to_string(*s.temperatureCelsius) + " C" : "not known";
        std::string range;
        if (s.lowestTemperatureCelsius) {
            range = "lowest " + std::to_string(*s.lowestTemperatureCelsius) + " C";
        }
        if (s.highestTemperatureCelsius) {
            // The comma is added only when a lowest value comes before, so a highest value alone
            // has no leading separator.
            range += (range.empty() ? "" : ", ") + std::string("highest ") +
                     std::to_string(*s.highestTemperatureCelsius) + " C";
        }
        if (!range.empty()) {
            part += " (" + range + ")";
        }
        Append(text, part);
    }
    if (s.reallocatedSectors) {
        Append(text, "reallocated sectors " + std::to_string(*s.reallocatedSectors));
    }
    if (s.pendingSectors) {
        Append(text, "pending sectors " + std::to_string(*s.pendingSectors));
    }
    return text;
}

} // namespace smart
