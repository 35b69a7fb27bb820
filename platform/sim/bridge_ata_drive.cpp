/*
 * Plays an ATA drive on top of a disk image: the caller fills the task-file registers,
 * RunAtaCommand runs the command found there and writes status and error over the command and
 * feature registers. Before data moves, the machine is asked for a scripted fault, which can lose
 * the request or abort it. Sector reads and writes go through Transfer to the image, while
 * IDENTIFY, SMART and log answers are built afresh from the bench's description. Nothing is kept
 * here between calls, and DataPhaseOf needs the command and feature values as they were before the
 * run overwrote them.
 */
#include "platform/sim/bridge_ata_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace sim {
namespace {

constexpr std::uint8_t kStatusReady = 0x50; // DRDY | DSC
constexpr std::uint8_t kStatusError = 0x51; // DRDY | DSC | ERR
// Error bits that accompany kStatusError: abort for a refused command or too small a buffer, ID
// not found for sectors past the end of the disk, uncorrectable when the image read or write
// fails.
constexpr std::uint8_t kErrorAbort = 0x04;
constexpr std::uint8_t kErrorIdNotFound = 0x10;
constexpr std::uint8_t kErrorUncorrectable = 0x40;

constexpr std::uint8_t kSmartCommand = 0xB0;
constexpr std::uint8_t kSmartReadData = 0xD0;
constexpr std::uint8_t kSmartReadThresholds = 0xD1;
constexpr std::uint8_t kSmartReadLog = 0xD5;
constexpr std::uint8_t kSmartWriteLog = 0xD6;
constexpr std::uint8_t kSmartReturnStatus = 0xDA;
constexpr std::uint8_t kReadLogExt = 0x2F;
constexpr std::size_t kLogPageBytes = 512;

// Low byte first, so word 106 = 0x5000 puts 0x00 at byte 212 and 0x50 at byte 213. The vector must
// already reach past byte 2 * word + 1; nothing here grows it.
void PutWord(std::vector<std::uint8_t>& data, std::size_t word, std::uint16_t value) {
    data[2 * word] = static_cast<std::uint8_t>(value);
    data[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A text field: space-padded to `width`, first character of each pair in the
// high byte of its word.
void PutText(std::vector<std::uint8_t>& data, std::size_t word, const std::string& text,
             std::size_t width) {
    // Longer text is cut to the field. "HD5" in a field of 4 becomes "HD5 " and is stored as 'D',
    // 'H', ' ', '5'. The width must be even, since the loop moves whole pairs.
    std::string padded = text.substr(0, width);
    padded.resize(width, ' ');
    for (std::size_t i = 0; i < width; i += 2) {
        data[2 * word + i] = static_cast<std::uint8_t>(padded[i + 1]);
        data[2 * word + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
}

// The 48-bit commands, whose address and count also use the prev registers. Transfer decodes every
// other command as 28-bit.
bool IsExtCommand(std::uint8_t command) {
    return command == 0x24 || command == 0x25 || command == 0x34 || command == 0x35;
}

// Transfer takes any command not listed here for a write, so a read code added to the switch in
// RunAtaCommand must be added here too, or it would overwrite the image.
bool IsReadCommand(std::uint8_t command) {
    return command == 0x20 || command == 0x21 || command == 0x24 || command == 0xC8 ||
           command == 0x25;
}

bool IsWriteCommand(std::uint8_t command) {
    return command == 0x30 || command == 0x31 || command == 0x34 || command == 0xCA ||
           command == 0x35;
}

// Destroys the command and feature values, which share these two registers; callers that still
// need them copy them first.
void Finish(AtaTaskFile& registers, std::uint8_t status, std::uint8_t error) {
    registers.commandOrStatus = status;
    registers.featuresOrError = error;
}

// Sets the byte that makes the sum of all 512 bytes 0 modulo 256.
void SealChecksum(std::vector<std::uint8_t>& block) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < block.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + block[i]);
    }
    // The last byte is left out of the sum, so its old content does not matter. A sum of 0x9B
    // gives 0x65; a sum of 0 gives 0x100, which the cast cuts to 0. The block must not be empty.
    block.back() = static_cast<std::uint8_t>(0x100 - sum);
}

// Status "failing" still answers; it only changes what RETURN STATUS reports. A true result also
// guarantees that `drive.smart` is set, which RunSmart relies on when it dereferences it.
bool SmartAnswers(const AtaDriveDesc& drive) {
    return drive.smart && drive.smart->status != "unsupported" && drive.smart->status != "off" &&
           drive.smart->status != "commandFails";
}

bool KeepsLogs(const AtaDriveDesc& drive) {
    return drive.smart && drive.smart->deviceStatistics;
}

// `count` pages of log `address` from page `page` into `data`: what READ LOG
// EXT and SMART READ LOG answer. A log the drive does not keep, pages past its
// end and a buffer too small for them are aborted.
AtaCommandOutcome ReadLog(const AtaDriveDesc& drive, std::uint8_t address, std::uint32_t page,
                          std::uint32_t count, AtaTaskFile& registers,
                          std::span<std::uint8_t> data) {
    AtaCommandOutcome outcome;
    // An unknown log comes back empty, so it has 0 pages and fails the `page >= pages` test below
    // without a case of its own.
    const std::vector<std::uint8_t> log =
        drive.smart ? BuildLog(*drive.smart, address) : std::vector<std::uint8_t>{};
    const std::size_t pages = log.size() / kLogPageBytes;
    const std::size_t bytes = std::size_t{count} * kLogPageBytes;
    // The order matters: `pages - page` is unsigned and would wrap if page were past the end. With
    // 6 pages, page 4 and count 2 pass, count 3 is aborted. Nothing is copied in part.
    if (count == 0 || page >= pages || count > pages - page || data.size() < bytes) {
        Finish(registers, kStatusError, kErrorAbort);
        return outcome;
    }
    std::copy_n(log.begin() + static_cast<std::ptrdiff_t>(page * kLogPageBytes), bytes,
                data.begin());
    outcome.transferred = bytes;
    Finish(registers, kStatusReady, 0);
    return outcome;
}

// One statistic of the Device Statistics log at byte `at`: supported and
// valid (bits 63 and 62), its value below.
void PutStatistic(std::vector<std::uint8_t>& log, std::size_t at, std::uint64_t value) {
    // The two flags share the top byte with the value, which therefore has to stay below 2^56. A
    // value of 35 is stored as 23 00 00 00 00 00 00 C0.
    value |= std::uint64_t{0xC0} << 56;
    for (std::size_t i = 0; i < 8; ++i) {
        log[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// SMART on the drive: the bench's answers, or an abort when the drive has
// none, the key 0x4F/0xC2 is missing or the sub-command is not one it knows.
AtaCommandOutcome RunSmart(const AtaDriveDesc& drive, AtaTaskFile& registers,
                           std::span<std::uint8_t> data) {
    AtaCommandOutcome outcome;
    const bool keyed = registers.lbaMid == 0x4F && registers.lbaHigh == 0xC2;
    if (!SmartAnswers(drive) || !keyed) {
        Finish(registers, kStatusError, kErrorAbort);
        return outcome;
    }
    // Copied now because Finish replaces this register with the error code.
    const std::uint8_t feature = registers.featuresOrError;
    if (feature == kSmartReadLog) { // from page 0 of the log in LBA low
        return ReadLog(drive, registers.lbaLow, 0, registers.sectorCount, registers, data);
    }
    if (feature == kSmartReturnStatus) {
        const bool failing = drive.smart->status == "failing";
        // A healthy drive hands the key back unchanged and a failing one hands back 0xF4/0x2C.
        // Both end with a ready status, so the verdict is only in these two registers.
        registers.lbaMid = failing ? 0xF4 : 0x4F;
        registers.lbaHigh = failing ? 0x2C : 0xC2;
        Finish(registers, kStatusReady, 0);
        return outcome;
    }
    // WRITE LOG (0xD6) ends here as well: DataPhaseOf gives it an outgoing data phase, but the
    // drive aborts it and stores nothing.
    if (feature != kSmartReadData && feature != kSmartReadThresholds) {
        Finish(registers, kStatusError, kErrorAbort);
        return outcome;
    }
    const std::vector<std::uint8_t> block = feature == kSmartReadData
                                                ? BuildSmartData(*drive.smart)
                                                : BuildSmartThresholds(*drive.smart);
    if (data.size() < block.size()) {
        Finish(registers, kStatusError, kErrorAbort); // the transport offers too little room
        return outcome;
    }
    std::copy(block.begin(), block.end(), data.begin());
    outcome.transferred = block.size();
    Finish(registers, kStatusReady, 0);
    return outcome;
}

// The name under which a bench scripts a fault for this command, such as "ata:ec". That is six
// characters and the terminator, which fits the buffer of 8.
std::string FaultOperation(std::uint8_t command) {
    char text[8];
    std::snprintf(text, sizeof text, "ata:%02x", command);
    return text;
}

// A scripted fault on the drive: the request is lost (timeout, vanish) or the
// drive aborts the command (every other kind).
std::optional<AtaCommandOutcome> ApplyFault(Machine& machine, const std::optional<FaultDesc>& fault,
                                            const std::string& faultTarget,
                                            AtaTaskFile& registers) {
    // No value means that the caller goes on with the command; any value is the final outcome, to
    // be returned as it is.
    if (!fault) {
        return std::nullopt;
    }
    AtaCommandOutcome outcome;
    // A lost request leaves the registers as they were sent: the drive gave no answer, so the
    // caller has to look at `completed` before it reads a status.
    if (fault->kind == "timeout") {
        outcome.completed = false;
        outcome.errorCode = ETIMEDOUT;
        return outcome;
    }
    if (fault->kind == "vanish") {
        // The id is what follows the colon: "drive:vendor1" unplugs "vendor1". Without a colon,
        // find gives npos, adding 1 wraps to 0 and the whole string is used.
        machine.Unplug(faultTarget.substr(faultTarget.find(':') + 1));
        outcome.completed = false;
        outcome.errorCode = ENODEV;
        return outcome;
    }
    Finish(registers, kStatusError, kErrorAbort);
    return outcome;
}

// Moves sectors between `data` and the image. It decodes address and count, then tries the
// scripted fault, the buffer size and the disk's range in that order, and touches the image only
// when all three let it through.
AtaCommandOutcome Transfer(Machine& machine, const std::string& faultTarget, Disk& disk,
                           AtaTaskFile& registers, std::span<std::uint8_t> data) {
    const std::uint8_t command = registers.commandOrStatus;
    const bool ext = IsExtCommand(command);
    std::uint64_t lba = 0;
    std::uint32_t count = 0;
    if (ext) {
        // The prev registers hold the upper halves, and prevLbaLow carries bits 24 to 31, not
        // lbaHigh's neighbour in the current set. With prevLbaLow = 0x01 and the rest 0 the
        // address is 0x01000000.
        lba = std::uint64_t{registers.prevLbaHigh} << 40 |
              std::uint64_t{registers.prevLbaMid} << 32 |
              std::uint64_t{registers.prevLbaLow} << 24 | std::uint64_t{registers.lbaHigh} << 16 |
              std::uint64_t{registers.lbaMid} << 8 | registers.lbaLow;
        count = std::uint32_t{registers.prevSectorCount} << 8 | registers.sectorCount;
        // A count of 0 asks for the largest transfer, 65536 sectors here and 256 in the 28-bit
        // form.
        count = count == 0 ? 65536 : count;
    } else {
        // Only the low four bits of the device register belong to the address. Device 0xE1 with
        // high, mid and low 0x02, 0x03, 0x04 gives 0x01020304.
        lba = std::uint64_t{registers.device & 0x0Fu} << 24 |
              std::uint64_t{registers.lbaHigh} << 16 | std::uint64_t{registers.lbaMid} << 8 |
              registers.lbaLow;
        count = registers.sectorCount == 0 ? 256 : registers.sectorCount;
    }

    AtaCommandOutcome outcome;
    // Asked before the size and range checks, so a fault scripted for this command wins over the
    // errors those checks would report.
    if (auto fault =
            ApplyFault(machine, machine.TakeFault(faultTarget, FaultOperation(command), lba, count),
                       faultTarget, registers)) {
        return *fault;
    }
    // Counted in the image's sector size, not in the drive's `logicalSectorBytes`: 8 sectors of
    // 4096 bytes need 32768 bytes of buffer.
    const std::uint64_t bytes = std::uint64_t{count} * disk.sectorBytes();
    if (data.size() < bytes) {
        Finish(registers, kStatusError, kErrorAbort); // the transport offers too little room
        return outcome;
    }
    // The first test keeps the subtraction from wrapping. On 1000 sectors, address 998 with count
    // 2 passes and count 3 is refused.
    if (lba >= disk.sectors() || count > disk.sectors() - lba) {
        Finish(registers, kStatusError, kErrorIdNotFound);
        return outcome;
    }
    const auto span = data.first(static_cast<std::size_t>(bytes));
    const bool moved =
        IsReadCommand(command) ? disk.ReadBlocks(lba, span) : disk.WriteBlocks(lba, span);
    if (!moved) {
        Finish(registers, kStatusError, kErrorUncorrectable);
        return outcome;
    }
    outcome.transferred = span.size();
    Finish(registers, kStatusReady, 0);
    return outcome;
}

} // namespace

// LBA mid and high stay 0, which tells an ATA drive from a packet device. The 0x01 in the error
// register is a diagnostic code here, not an error bit, as the ready status shows.
AtaTaskFile ResetSignature() {
    AtaTaskFile registers;
    registers.featuresOrError = 0x01; // diagnostics passed
    registers.sectorCount = 0x01;
    registers.lbaLow = 0x01;
    registers.commandOrStatus = kStatusReady;
    return registers;
}

// Pure lookup on the values as sent, meant to be asked before the command runs. Codes it does not
// know move no data.
AtaDataPhase DataPhaseOf(std::uint8_t command, std::uint8_t features) {
    if (command == 0xEC || command == kReadLogExt || IsReadCommand(command)) {
        return AtaDataPhase::In;
    }
    if (command == kSmartCommand) {
        // READ DATA, READ ATTRIBUTE THRESHOLDS and READ LOG bring data in,
        // WRITE LOG sends it; the others move none.
        if (features == kSmartReadData || features == kSmartReadThresholds ||
            features == kSmartReadLog) {
            return AtaDataPhase::In;
        }
        return features == kSmartWriteLog ? AtaDataPhase::Out : AtaDataPhase::None;
    }
    if (IsWriteCommand(command)) {
        return AtaDataPhase::Out;
    }
    return AtaDataPhase::None;
}

std::vector<std::uint8_t> BuildIdentifyData(const AtaDriveDesc& drive, const Disk& disk) {
    std::vector<std::uint8_t> data(512, 0);
    // Sizes under 512, 0 included, count as 512, which also keeps the division below from dividing
    // by 0.
    const std::uint32_t logical = drive.logicalSectorBytes >= 512 ? drive.logicalSectorBytes : 512;
    // Capacity in the drive's own sectors: an image of 1000000 sectors of 4096 bytes behind a
    // 512-byte drive is reported as 8000000. A remainder is dropped.
    const std::uint64_t sectors = disk.sectors() * disk.sectorBytes() / logical;

    PutWord(data, 0, 0x0040); // fixed device
    PutWord(data, 1, 16383);
    PutWord(data, 3, 16);
    PutWord(data, 6, 63);
    PutText(data, 10, drive.serial, 20);
    PutText(data, 23, drive.firmware, 8);
    PutText(data, 27, drive.model, 40);
    PutWord(data, 47, 0x8010);
    PutWord(data, 49, 0x0300); // LBA and DMA
    PutWord(data, 53, 0x0006);
    // The 28-bit count stops at its maximum. 976773168 sectors give 268435455, so word 60 is
    // 0xFFFF and word 61 is 0x0FFF; the full count is in words 100 to 103.
    const std::uint64_t lba28 = std::min<std::uint64_t>(sectors, 0x0FFFFFFF);
    PutWord(data, 60, static_cast<std::uint16_t>(lba28));
    PutWord(data, 61, static_cast<std::uint16_t>(lba28 >> 16));
    PutWord(data, 80, 0x01F0);
    // Status "off" sets the supported bit without the enabled bit. "commandFails" sets both,
    // although RunSmart then aborts: the drive claims SMART and refuses it.
    const bool smart = drive.smart && drive.smart->status != "unsupported";
    const bool smartOn = smart && drive.smart->status != "off";
    // General Purpose Logging (bit 5 of words 84 and 87, each valid with
    // bits 15-14 = 01) with the logs; words 84 and 87 are 0 otherwise.
    const std::uint16_t logging = KeepsLogs(drive) ? 0x4020 : 0x0000;
    PutWord(data, 82, smart ? 0x0001 : 0x0000); // SMART supported
    PutWord(data, 83, 0x4400);                  // 48-bit address feature set
    PutWord(data, 84, logging);
    PutWord(data, 85, smartOn ? 0x0001 : 0x0000); // SMART enabled
    PutWord(data, 86, 0x0400);
    PutWord(data, 87, logging);
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest word first: 976773168 is 0x3A386030, so word 100 is 0x6030 and word 101 is
        // 0x3A38.
        PutWord(data, 100 + i, static_cast<std::uint16_t>(sectors >> (16 * i)));
    }
    // Bit 14 marks the word as valid and bit 12 announces a sector size in words 117 and 118. The
    // bench may replace the whole word, but words 117 and 118 still follow `logicalSectorBytes`.
    std::uint16_t word106 = logical != 512 ? 0x5000 : 0x4000;
    if (drive.word106) {
        word106 = *drive.word106;
    }
    PutWord(data, 106, word106);
    if (logical != 512) {
        // The size is given in 16-bit words, so 4096 bytes are written as 2048.
        const std::uint32_t words = logical / 2;
        PutWord(data, 117, static_cast<std::uint16_t>(words));
        PutWord(data, 118, static_cast<std::uint16_t>(words >> 16));
    }
    // Integrity word: signature 0xA5 and a checksum that makes the sum 0.
    data[510] = 0xA5;
    // Has to come last, since any byte set after this would break the sum; the 0xA5 signature is
    // included in it.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i) {
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    data[511] = static_cast<std::uint8_t>(0x100 - sum);
    return data;
}

std::vector<std::uint8_t> BuildSmartData(const SmartDesc& smart) {
    std::vector<std::uint8_t> block(512, 0);
    block[0] = 0x10; // revision 16
    std::size_t at = 2;
    for (const SmartAttributeDesc& a : smart.attributes) {
        // Entry 30 starts at 350 and ends exactly at 362, so it fits; entry 31 would reach 374 and
        // run into the fixed fields below. Further attributes are dropped without an error.
        if (at + 12 > 362) {
            break; // the table holds 30
        }
        // Pre-failure when it has a threshold; updated online in any case.
        const std::uint16_t flags = a.threshold != 0 ? 0x0003 : 0x0002;
        block[at] = a.id;
        block[at + 1] = static_cast<std::uint8_t>(flags);
        block[at + 2] = static_cast<std::uint8_t>(flags >> 8);
        block[at + 3] = a.current;
        block[at + 4] = a.worst;
        // Lowest byte first, 48 bits in all: 0x1234 is stored as 34 12 00 00 00 00, and higher
        // bits of the raw value are lost.
        for (std::size_t i = 0; i < 6; ++i) {
            block[at + 5 + i] = static_cast<std::uint8_t>(a.raw >> (8 * i));
        }
        at += 12;
    }
    block[367] = 0x5B; // offline collection and self-tests supported
    block[368] = 0x03; // saves data over power cycles, autosave
    block[370] = 0x01; // error logging supported
    block[372] = 2;    // short self-test: 2 minutes
    block[373] = 120;  // extended self-test: 120 minutes
    SealChecksum(block);
    return block;
}

// Walks the attributes in the same order and with the same limit as BuildSmartData, so entry n of
// both tables describes the same attribute.
std::vector<std::uint8_t> BuildSmartThresholds(const SmartDesc& smart) {
    std::vector<std::uint8_t> block(512, 0);
    block[0] = 0x10;
    std::size_t at = 2;
    for (const SmartAttributeDesc& a : smart.attributes) {
        if (at + 12 > 362) {
            break;
        }
        block[at] = a.id;
        block[at + 1] = a.threshold;
        at += 12;
    }
    SealChecksum(block);
    return block;
}

// The result is empty or a whole number of 512-byte pages; ReadLog takes the page count from its
// size.
std::vector<std::uint8_t> BuildLog(const SmartDesc& smart, std::uint8_t address) {
    if (!smart.deviceStatistics) {
        // The directory alone: no page of any log.
        std::vector<std::uint8_t> directory;
        if (address == 0x00) {
            directory.assign(kLogPageBytes, 0);
            PutWord(directory, 0, 0x0001);
        }
        return directory;
    }
    const DeviceStatisticsDesc& s = *smart.deviceStatistics;
    const bool general = s.powerOnHours.has_value();
    const bool media = s.reallocatedSectors || s.pendingSectors;
    const bool temperature = s.temperature || s.highestTemperature || s.lowestTemperature;
    // Highest page number plus one, since pages are found by position. Temperature alone still
    // needs 6 pages, with pages 1 to 4 left all 0 and missing from the list on page 0.
    const std::size_t pageCount = temperature ? 6 : media ? 4 : general ? 2 : 1;
    if (address == 0x00) { // the log directory: version 1, the pages of log 04h
        std::vector<std::uint8_t> directory(kLogPageBytes, 0);
        PutWord(directory, 0, 0x0001);
        // The word index is the log address, so log 04h has its page count in bytes 8 and 9.
        PutWord(directory, 0x04, static_cast<std::uint16_t>(pageCount));
        return directory;
    }
    if (address != 0x04) {
        return {};
    }
    std::vector<std::uint8_t> log(pageCount * kLogPageBytes, 0);
    // Writes the page's header and returns its byte offset, 1536 for page 3. Pages it is not
    // called for keep a zero header.
    const auto page = [&log](std::size_t number) {
        const std::size_t at = number * kLogPageBytes;
        log[at] = 0x01; // revision 1
        log[at + 2] = static_cast<std::uint8_t>(number);
        return at;
    };
    std::vector<std::uint8_t> listed = {0};
    if (general) {
        listed.push_back(1);
    }
    if (media) {
        listed.push_back(3);
    }
    if (temperature) {
        listed.push_back(5);
    }
    const std::size_t list = page(0);
    // The number of kept pages, then their numbers in rising order: with power-on hours and a
    // temperature, byte 8 is 3 and bytes 9 to 11 are 0, 1, 5.
    log[list + 8] = static_cast<std::uint8_t>(listed.size());
    std::copy(listed.begin(), listed.end(), log.begin() + static_cast<std::ptrdiff_t>(list + 9));
    // The statistics the bench gives, each on its page; the others on a kept
    // page stay 0 (not supported).
    const auto put = [&log](std::size_t at, std::size_t offset, std::uint64_t value) {
        PutStatistic(log, at + offset, value);
    };
    const auto degrees = [](std::int8_t value) {
        // Through uint8_t first, or a negative value would be sign-extended over the flag bits and
        // all bytes between: -5 has to become 0xFB alone.
        return std::uint64_t{static_cast<std::uint8_t>(value)};
    };
    if (general) {
        put(page(1), 0x10, *s.powerOnHours);
    }
    if (media) {
        const std::size_t at = page(3);
        if (s.reallocatedSectors) {
            put(at, 0x20, *s.reallocatedSectors);
        }
        if (s.pendingSectors) {
            put(at, 0x38, *s.pendingSectors);
        }
    }
    if (temperature) {
        const std::size_t at = page(5);
        if (s.temperature) {
            put(at, 0x08, degrees(*s.temperature));
        }
        if (s.highestTemperature) {
            put(at, 0x20, degrees(*s.highestTemperature));
        }
        if (s.lowestTemperature) {
            put(at, 0x28, degrees(*s.lowestTemperature));
        }
    }
    return log;
}

AtaCommandOutcome RunAtaCommand(Machine& machine, const std::string& faultTarget,
                                const AtaDriveDesc& drive, Disk& disk, AtaTaskFile& registers,
                                std::span<std::uint8_t> data) {
    const std::uint8_t command = registers.commandOrStatus;
    AtaCommandOutcome outcome;
    switch (command) {
    case 0xEC: { // IDENTIFY DEVICE
        // IDENTIFY can be scripted under two names; "ata:ec" is looked up only when "identify"
        // gave no fault.
        if (auto fault = ApplyFault(machine, machine.TakeFault(faultTarget, "identify"),
                                    faultTarget, registers)) {
            return *fault;
        }
        if (auto fault = ApplyFault(machine, machine.TakeFault(faultTarget, "ata:ec"), faultTarget,
                                    registers)) {
            return *fault;
        }
        const std::vector<std::uint8_t> identify = BuildIdentifyData(drive, disk);
        // Unlike the other commands that return data, IDENTIFY fills whatever room there is and
        // still succeeds.
        const std::size_t n = std::min(identify.size(), data.size());
        std::copy_n(identify.begin(), n, data.begin());
        outcome.transferred = n;
        Finish(registers, kStatusReady, 0);
        return outcome;
    }
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x25:
    case 0xC8:
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
    case 0xCA:
        // Leaves before the common fault lookup below, because Transfer does its own with the
        // address and count; passing through both would ask twice.
        return Transfer(machine, faultTarget, disk, registers, data);
    default:
        break;
    }
    // Comes before the command is known to be supported, so a fault can be scripted even for a
    // code the drive would refuse.
    if (auto fault = ApplyFault(machine, machine.TakeFault(faultTarget, FaultOperation(command)),
                                faultTarget, registers)) {
        return *fault;
    }
    switch (command) {
    case 0xE7: // FLUSH CACHE
    case 0xEA: // FLUSH CACHE EXT
        Finish(registers, kStatusReady, 0);
        break;
    case 0xE5: // CHECK POWER MODE: active
        registers.sectorCount = 0xFF;
        Finish(registers, kStatusReady, 0);
        break;
    case kSmartCommand:
        return RunSmart(drive, registers, data);
    case kReadLogExt: // log address in LBA low, page number in LBA mid and prev LBA mid
        // A page count of 0 is aborted by ReadLog; it does not stand for 65536 as it does in
        // Transfer.
        return ReadLog(
            drive, registers.lbaLow, std::uint32_t{registers.prevLbaMid} << 8 | registers.lbaMid,
            std::uint32_t{registers.prevSectorCount} << 8 | registers.sectorCount, registers, data);
    default:
        Finish(registers, kStatusError, kErrorAbort);
        break;
    }
    // `completed` is true even after an abort: the drive did answer, and its refusal shows only in
    // the status and error registers.
    return outcome;
}

} // namespace sim
