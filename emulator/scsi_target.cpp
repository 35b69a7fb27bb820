/*
 * Carries out SCSI commands for one emulated USB device and logs each one it executes. Execute
 * first lets an injected fault or a bridge quirk (Misbehave) take the command; otherwise Run hands
 * it to the bridge emulator, to the block emulation or to Own, and CutData then applies the quirks
 * that alter a good answer. The sense of a failed command stays in sense_ until REQUEST SENSE
 * collects it or another command replaces it. commands_ counts commands and also times the
 * periodic unit attention.
 */
#include "emulator/scsi_target.h"

#include "platform/sim/bridge_ata_drive.h"
#include "platform/sim/scsi_block.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace emu {
namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllow = 0x1E;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kAtaPassThrough16 = 0x85;
constexpr std::uint8_t kRead16 = 0x88;
constexpr std::uint8_t kWrite16 = 0x8A;
constexpr std::uint8_t kSynchronizeCache16 = 0x91;
constexpr std::uint8_t kServiceActionIn16 = 0x9E;
constexpr std::uint8_t kReadCapacity16 = 0x10; // service action of 0x9E
constexpr std::uint8_t kReportLuns = 0xA0;
constexpr std::uint8_t kAtaPassThrough12 = 0xA1;
constexpr std::uint8_t kVendorTaskFile = 0xFE; // bridge class 0
constexpr std::uint8_t kVendorShort = 0xDF;    // bridge class 3

constexpr std::uint8_t kCheckCondition = 2;
constexpr std::uint8_t kKeyNotReady = 0x02;
constexpr std::uint8_t kKeyHardwareError = 0x04;
constexpr std::uint8_t kKeyIllegalRequest = 0x05;
constexpr std::uint8_t kKeyUnitAttention = 0x06;
constexpr std::uint8_t kAscPowerOnReset = 0x29;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kAscLunNotSupported = 0x25;
constexpr std::uint8_t kAscInternalTargetFailure = 0x44;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;
constexpr std::size_t kSenseWanted = 32;

// A byte past the end of the CDB reads as 0, so short or empty commands can be examined before Run
// has checked their length.
std::uint8_t At(std::span<const std::uint8_t> cdb, std::size_t i) {
    return i < cdb.size() ? cdb[i] : 0;
}

bool IsBridgeCommand(std::uint8_t op) {
    return op == kInquiry || op == kVendorTaskFile || op == kAtaPassThrough16 ||
           op == kAtaPassThrough12 || op == kVendorShort;
}

platform::DataDirection FromAtaPhase(sim::AtaDataPhase phase) {
    switch (phase) {
    case sim::AtaDataPhase::In:
        return platform::DataDirection::In;
    case sim::AtaDataPhase::Out:
        return platform::DataDirection::Out;
    default:
        return platform::DataDirection::None;
    }
}

const char* DirectionName(platform::DataDirection d) {
    switch (d) {
    case platform::DataDirection::In:
        return "in";
    case platform::DataDirection::Out:
        return "out";
    default:
        return "none";
    }
}

// Writes big-endian into space that must already exist: 512 in 4 bytes becomes 00 00 02 00.
void PutBe(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

} // namespace

ScsiTarget::ScsiTarget(sim::Machine& machine, sim::BridgeEmulator& bridge,
                       const sim::UsbDeviceDesc& device, CommandLog& log)
    : machine_(machine), bridge_(bridge), device_(device), log_(log) {}

// Tells from the CDB alone which way data will move, without running the command or touching any
// state. Opcodes not listed count as moving no data.
platform::DataDirection ScsiTarget::DirectionOf(std::span<const std::uint8_t> cdb) {
    switch (At(cdb, 0)) {
    case kInquiry:
    case kRequestSense:
    case kModeSense6:
    case kModeSense10:
    case kReadCapacity10:
    case kServiceActionIn16:
    case kRead10:
    case kRead16:
    case kReportLuns:
        return platform::DataDirection::In;
    case kWrite10:
    case kWrite16:
        return platform::DataDirection::Out;
    case kAtaPassThrough16:
    case kAtaPassThrough12:
        if ((At(cdb, 2) & 0x03) == 0) { // T_LENGTH: no data
            return platform::DataDirection::None;
        }
        // Bit 3 of byte 2 is the direction, and it counts only when the low two bits are not 0:
        // 0x0E is in, 0x06 is out, 0x08 is no data.
        return (At(cdb, 2) & 0x08) != 0 ? platform::DataDirection::In
                                        : platform::DataDirection::Out;
    case kVendorTaskFile:
        if (At(cdb, 1) == 0x01 || At(cdb, 1) == 0x02) {
            return platform::DataDirection::In; // status or SATA register read
        }
        return At(cdb, 1) == 0x00 ? FromAtaPhase(sim::DataPhaseOf(At(cdb, 13), At(cdb, 2)))
                                  : platform::DataDirection::None;
    case kVendorShort:
        return FromAtaPhase(sim::DataPhaseOf(At(cdb, 11), At(cdb, 5)));
    default:
        return platform::DataDirection::None;
    }
}

ScsiOutcome ScsiTarget::Execute(const ScsiCommand& command) {
    const auto started = std::chrono::steady_clock::now();
    ++commands_;
    ScsiOutcome outcome;
    const auto vanish = machine_.TakeFault("usb:" + device_.id, "command");
    if (vanish && vanish->kind == "vanish") {
        machine_.Unplug(device_.id);
        outcome.unplugged = true;
    } else if (auto misbehaved = Misbehave(command)) {
        outcome = std::move(*misbehaved);
    } else {
        outcome = Run(command);
        CutData(command, outcome);
        if (!machine_.IsPresent(device_.id)) {
            outcome.unplugged = true;
        }
    }
    // A success clears the old sense and a failure replaces it. REQUEST SENSE is left out because
    // Own has just handed out and cleared sense_; storing its outcome here would disturb that. A
    // device that has left keeps what it had.
    if (!outcome.unplugged && At(command.cdb, 0) != kRequestSense) {
        sense_ = outcome.status == kCheckCondition ? outcome.sense : std::vector<std::uint8_t>{};
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    char tail[160];
    if (outcome.unplugged) {
        std::snprintf(tail, sizeof tail, " -> unplugged (%.3f ms)", ms);
    } else if (outcome.hang) {
        std::snprintf(tail, sizeof tail, " -> no answer (hangs until a reset)");
    } else {
        std::snprintf(tail, sizeof tail, " -> status=%u moved=%zu sense=%02x/%02x/%02x (%.3f ms)",
                      unsigned{outcome.status}, outcome.transferred,
                      outcome.sense.size() > 2 ? outcome.sense[2] & 0x0F : 0,
                      outcome.sense.size() > 12 ? outcome.sense[12] : 0,
                      outcome.sense.size() > 13 ? outcome.sense[13] : 0, ms);
    }
    log_.Line(device_.id, "scsi lun=" + std::to_string(command.lun) +
                              " cdb=" + Hex(command.cdb.data(), command.cdb.size()) + " " +
                              DirectionName(command.direction) + " " +
                              std::to_string(command.data.size()) + tail);
    return outcome;
}

std::optional<ScsiOutcome> ScsiTarget::Misbehave(const ScsiCommand& command) {
    if (!device_.bridge) {
        return std::nullopt;
    }
    const sim::BridgeDesc& bridge = *device_.bridge;
    // Execute has already counted this command, so a setting of 3 strikes commands 3, 6 and 9. If
    // the third is REQUEST SENSE it is spared, and the next unit attention falls on the sixth, not
    // the fourth.
    if (bridge.unitAttention != 0 && commands_ % bridge.unitAttention == 0 &&
        At(command.cdb, 0) != kRequestSense) {
        return Check(kKeyUnitAttention, kAscPowerOnReset);
    }
    if (!sim::MisbehavesOn(bridge, command.cdb)) {
        return std::nullopt;
    }
    ScsiOutcome outcome;
    // A disconnect takes precedence over a hang. This only notes in replugAt_ when the device is
    // due back; plugging it in again is left to others. With neither quirk set, the command runs
    // normally.
    if (bridge.disconnectMs) {
        machine_.Unplug(device_.id);
        replugAt_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(*bridge.disconnectMs);
        log_.Line(device_.id,
                  "drops off the bus; back in " + std::to_string(*bridge.disconnectMs) + " ms");
        outcome.unplugged = true;
        return outcome;
    }
    if (bridge.hang) {
        outcome.hang = true;
        return outcome;
    }
    return std::nullopt;
}

// Changes only answers with status 0. A short-data limit applies to INQUIRY and to the commands
// sim::IsIdentifyBlock recognizes: 512 bytes moved with a limit of 36 are reported as 36, while
// the buffer keeps its contents. The residue quirk applies to every successful command.
void ScsiTarget::CutData(const ScsiCommand& command, ScsiOutcome& outcome) const {
    if (!device_.bridge || outcome.status != 0) {
        return;
    }
    const sim::BridgeDesc& bridge = *device_.bridge;
    const bool cut = At(command.cdb, 0) == kInquiry || sim::IsIdentifyBlock(command.cdb);
    if (cut && bridge.shortData && command.direction == platform::DataDirection::In) {
        outcome.transferred = std::min<std::size_t>(outcome.transferred, *bridge.shortData);
    }
    outcome.claimsAll = bridge.badResidue;
}

std::chrono::milliseconds ScsiTarget::answerDelay() const {
    return std::chrono::milliseconds(device_.bridge ? device_.bridge->slowMs : 0);
}

// Counts and fails a command without running it, leaving sense 05/24/00 for a later REQUEST SENSE.
// The returned reference is to sense_ itself, so its contents change with the next command.
const std::vector<std::uint8_t>& ScsiTarget::RefuseTransfer() {
    ++commands_;
    sense_ = Check(kKeyIllegalRequest, kAscInvalidFieldInCdb).sense;
    return sense_;
}

ScsiOutcome ScsiTarget::Check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    ScsiOutcome outcome;
    outcome.status = kCheckCondition;
    outcome.sense.assign(18, 0);
    outcome.sense[0] = 0x70;
    outcome.sense[2] = key;
    // Byte 7 is the number of bytes that follow it: 18 in all less the first 8 leaves 10.
    outcome.sense[7] = 10;
    outcome.sense[12] = asc;
    outcome.sense[13] = ascq;
    return outcome;
}

// Copies no more than both sides hold, as SCSI allows the host a smaller buffer than the reply: 36
// bytes into room for 5 moves 5. A larger buffer keeps its remaining bytes untouched.
ScsiOutcome ScsiTarget::Good(std::span<std::uint8_t> buffer,
                             const std::vector<std::uint8_t>& reply) {
    ScsiOutcome outcome;
    outcome.transferred = std::min(buffer.size(), reply.size());
    std::copy_n(reply.begin(), outcome.transferred, buffer.begin());
    return outcome;
}

ScsiOutcome ScsiTarget::Run(const ScsiCommand& command) {
    const std::uint8_t op = At(command.cdb, 0);
    if (command.cdb.size() < 6 || command.cdb.size() > 16) {
        return Check(kKeyIllegalRequest, kAscInvalidOpcode);
    }
    if (command.lun != 0) {
        if (op == kInquiry) { // peripheral qualifier 3: no logical unit here
            std::vector<std::uint8_t> reply(36, 0);
            // 0x7F is qualifier 3 in the top three bits and type 0x1F, no device, below. The 31 in
            // byte 4 counts the bytes after it, 36 - 5.
            reply[0] = 0x7F;
            reply[2] = 0x06;
            reply[3] = 0x02;
            reply[4] = 31;
            return Good(command.data, reply);
        }
        return Check(kKeyIllegalRequest, kAscLunNotSupported);
    }
    sim::Disk* disk = device_.disk ? machine_.FindDisk(*device_.disk) : nullptr;
    if (disk == nullptr) {
        if (!machine_.IsPresent(device_.id)) {
            ScsiOutcome gone;
            gone.unplugged = true;
            return gone;
        }
        return Check(kKeyNotReady, kAscMediumNotPresent);
    }

    platform::ScsiRequest request;
    request.cdb = command.cdb;
    request.direction = command.direction;
    request.data = command.data;
    request.senseLength = kSenseWanted;
    platform::ScsiResult result;
    // The bridge has first claim, so INQUIRY and ATA pass-through show its behaviour. Without a
    // bridge they go on to the next branches, where Own has a plain INQUIRY but refuses
    // pass-through as an invalid opcode.
    if (IsBridgeCommand(op) && device_.bridge) {
        result = bridge_.Scsi(device_, *disk, request);
    } else if (sim::IsBlockCommand(op)) {
        result = sim::BlockCommand(machine_, *disk, request);
    } else {
        return Own(command, *disk);
    }
    if (!result.completed) {
        // A device pulled during the command counts as unplugged, not as a failed command. Any
        // other incomplete result becomes a hardware error, so that the host still gets a status.
        if (result.error.code == ENODEV || !machine_.IsPresent(device_.id)) {
            ScsiOutcome gone;
            gone.unplugged = true;
            return gone;
        }
        return Check(kKeyHardwareError, kAscInternalTargetFailure);
    }
    ScsiOutcome outcome;
    outcome.status = result.scsiStatus;
    outcome.transferred = std::min(result.transferred, command.data.size());
    outcome.sense = std::move(result.sense);
    // A check condition without sense would leave the host no reason and a later REQUEST SENSE
    // would report no error, so a hardware error is filled in.
    if (outcome.status == kCheckCondition && outcome.sense.empty()) {
        outcome.sense = Check(kKeyHardwareError, kAscInternalTargetFailure).sense;
    }
    return outcome;
}

ScsiOutcome ScsiTarget::Own(const ScsiCommand& command, sim::Disk& disk) {
    const std::uint8_t op = At(command.cdb, 0);
    switch (op) {
    case kTestUnitReady:
    case kSynchronizeCache10:
    case kSynchronizeCache16:
    case kStartStopUnit:
    case kPreventAllow:
        return {};
    // Sense is handed out once: it is copied before being cleared, and a second request gets key
    // 0.
    case kRequestSense: {
        std::vector<std::uint8_t> reply = sense_;
        if (reply.empty()) {
            reply = Check(0, 0).sense; // NO SENSE
        }
        sense_.clear();
        return Good(command.data, reply);
    }
    case kInquiry: { // a device the bench gives no bridge: plain texts
        std::vector<std::uint8_t> reply(36, ' ');
        reply[0] = 0x00;
        reply[1] = 0x00;
        reply[2] = 0x06;
        reply[3] = 0x02;
        reply[4] = 31;
        // The fill with spaces blanks the text fields from byte 8 on, but these three are flag
        // bytes, where a space would set bits.
        reply[5] = reply[6] = reply[7] = 0;
        return Good(command.data, reply);
    }
    case kModeSense6: // header only: no pages, not write protected
        // The first byte excludes itself, 4 - 1 = 3; in the 10-byte form the length takes two
        // bytes, 8 - 2 = 6.
        return Good(command.data, {3, 0, 0, 0});
    case kModeSense10:
        return Good(command.data, {0, 6, 0, 0, 0, 0, 0, 0});
    case kServiceActionIn16: {
        if ((At(command.cdb, 1) & 0x1F) != kReadCapacity16) {
            return Check(kKeyIllegalRequest, kAscInvalidFieldInCdb);
        }
        std::vector<std::uint8_t> reply(32, 0);
        // The field holds the last block address, not the count: 1000 sectors give 999. An empty
        // disk gives 0, because 0 - 1 would wrap to the largest address.
        PutBe(reply, 0, disk.sectors() == 0 ? 0 : disk.sectors() - 1, 8);
        PutBe(reply, 8, disk.sectorBytes(), 4);
        return Good(command.data, reply);
    }
    case kReportLuns: // LUN 0 alone
        // The 8 is the length of the list in bytes, one entry; the entry follows the 8-byte header
        // and is all zero for LUN 0.
        return Good(command.data, {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    default:
        return Check(kKeyIllegalRequest, kAscInvalidOpcode);
    }
}

} // namespace emu
