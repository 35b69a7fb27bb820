// USB–ATA bridges and direct ATA pass-through on the simulated machine.
//
// A bridge answers INQUIRY with the bench's vendor, product and revision and
// its chip tag at bytes 36-39, and speaks only the dialects (bridge classes)
// the bench lists:
//   class 0  0xFE: execute (byte 1 = 0x00; byte 14 = 3 is a soft reset),
//            status read "TASKFILE" (byte 1 = 0x01), SATA registers (0x02)
//   class 1  0x85 with BYT_BLOK set (length in blocks); GOOD even when the
//            drive fails the command, so the host reads status after it
//   class 2  0x85 with the length in bytes; SATA registers through 0xFE 0x02
//   class 3  0xDF, 28-bit registers, length in bytes 3-4; no status read
// Classes 1 and 2 read status with 0x85 protocol 15 (the 14-byte ATA Status
// Return descriptor); classes 1-3 reset with 0x85 protocol 1. Classes 0, 2
// and 3 end a command the drive failed with CHECK CONDITION (ABORTED
// COMMAND). A command of a dialect the bridge does not speak ends with CHECK
// CONDITION, ILLEGAL REQUEST: INVALID COMMAND OPERATION CODE for an unknown
// operation code, INVALID FIELD IN CDB for a form of 0x85 it does not take.
// Every pass-through block is checked as a bridge checks it: the protocol
// against the T_DIR and T_LENGTH bits (0x85, 0xA1), the protocol byte of
// 0xFE, the direction byte of 0xDF, the transport's direction and buffer
// against the data phase the block announces, and the ATA command's data
// phase against both; a wrong one is an INVALID FIELD IN CDB.
//
// Misbehaving bridges (bench keys of the bridge, docs/bench.md): on the
// simulated pass-through a command that hangs waits out the request's
// time-out (the program's clock) and fails with ETIMEDOUT, as the kernel
// reports a command it aborted and reset; one that disconnects unplugs the
// device (ENODEV) and plugs it back `disconnect` ms later; `slow` delays
// every answer; `unitAttention` answers every Nth command with CHECK
// CONDITION, UNIT ATTENTION (POWER ON, RESET); `shortData` cuts INQUIRY and
// IDENTIFY data; `badResidue` reports the whole length moved; with
// `noAtaPassThrough` the host refuses ATA PASS-THROUGH (12)/(16) with
// ILLEGAL REQUEST, INVALID FIELD IN CDB before the bridge sees it, as the
// kernel's usb-storage quirk NO_ATA_1X does. Only the commands sent
// to a bridge (INQUIRY and the pass-through blocks) are counted and
// delayed here; the device emulator carries the same keys for every command.
//
// Faults: target "bridge:<usb device id>", operations "inquiry" and
// "passThrough" (every other command); kinds "fail" (the request does not
// complete), "timeout", "vanish" (the device is unplugged), "scsiStatus" and
// "refuse" (CHECK CONDITION). The drive behind it: target "drive:<usb device
// id>" (bridge_ata_drive.h).
#include "platform/sim/bridge.h"

#include "platform/sim/bridge_ata_drive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace sim {
namespace {

constexpr std::size_t kInquiryBytes = 56;
constexpr std::uint8_t kSenseNotReady = 0x02;
constexpr std::uint8_t kSenseIllegalRequest = 0x05;
constexpr std::uint8_t kSenseAbortedCommand = 0x0B;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscInvalidField = 0x24;

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::size_t wanted) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense.resize(std::min(wanted, sense.size()));
    return sense;
}

platform::ScsiResult CheckCondition(const platform::ScsiRequest& request, std::uint8_t key,
                                    std::uint8_t asc) {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = 2;
    result.sense = FixedSense(key, asc, request.senseLength);
    return result;
}

platform::ScsiResult Lost(std::uint32_t code) {
    platform::ScsiResult result;
    result.error.code = code;
    return result;
}

platform::ScsiResult Good(std::size_t transferred) {
    platform::ScsiResult result;
    result.completed = true;
    result.transferred = transferred;
    return result;
}

// Copies `reply` into the request's data-in buffer, as much as fits.
platform::ScsiResult Reply(const platform::ScsiRequest& request,
                           const std::vector<std::uint8_t>& reply) {
    const std::size_t n = std::min(reply.size(), request.data.size());
    std::copy_n(reply.begin(), n, request.data.begin());
    return Good(n);
}

void PutPadded(std::vector<std::uint8_t>& data, std::size_t offset, const std::string& text,
               std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        data[offset + i] = static_cast<std::uint8_t>(i < text.size() ? text[i] : ' ');
    }
}

bool Speaks(const BridgeDesc& bridge, int dialect) {
    return std::find(bridge.dialects.begin(), bridge.dialects.end(), dialect) !=
           bridge.dialects.end();
}

std::vector<std::uint8_t> TaskFileReply(const AtaTaskFile& r) {
    std::vector<std::uint8_t> reply(64, 0);
    std::memcpy(reply.data(), "TASKFILE", 8);
    reply[16] = r.error();
    reply[18] = r.sectorCount;
    reply[19] = r.prevSectorCount;
    reply[20] = r.lbaLow;
    reply[21] = r.prevLbaLow;
    reply[22] = r.lbaMid;
    reply[23] = r.prevLbaMid;
    reply[24] = r.lbaHigh;
    reply[25] = r.prevLbaHigh;
    reply[26] = r.device;
    reply[27] = r.status();
    return reply;
}

std::vector<std::uint8_t> StatusDescriptor(const AtaTaskFile& r) {
    return {0x09,          0x0C,         0x00,     r.error(),    r.prevSectorCount,
            r.sectorCount, r.prevLbaLow, r.lbaLow, r.prevLbaMid, r.lbaMid,
            r.prevLbaHigh, r.lbaHigh,    r.device, r.status()};
}

// The data phase a block announces: none, in, out, or (class 0, whose
// block names PIO or DMA but no direction) whichever way the transport says.
enum class Moves { None, In, Out, EitherWay };

// Which command a block carries.
enum class Form {
    Inquiry,
    Execute,
    StatusRead,
    SoftReset,
    SataRegister,
    InvalidOpcode,
    InvalidField,
};

struct Decoded {
    Form form = Form::InvalidOpcode;
    std::vector<int> dialects; // classes that may send it
    AtaTaskFile registers;
    std::size_t dataLimit = SIZE_MAX; // bytes the block allows to move
    Moves moves = Moves::None;
};

// The protocol field (byte 1) and the T_DIR and T_LENGTH bits (byte 2) of an
// ATA PASS-THROUGH execute block must agree, as a bridge checks them: a
// non-data protocol moves nothing, a data protocol names where its length
// is, and PIO/UDMA data-in or data-out needs T_DIR set or clear to match.
// Anything else is an invalid field.
bool PassThroughExecuteFields(std::uint8_t byte1, std::uint8_t byte2, Moves& moves) {
    const std::uint8_t protocol = (byte1 >> 1) & 0x0F;
    const bool fromDevice = (byte2 & 0x08) != 0;
    const std::uint8_t lengthField = byte2 & 0x03;
    switch (protocol) {
    case 3: // non-data
        moves = Moves::None;
        return lengthField == 0;
    case 4:  // PIO data-in
    case 10: // UDMA data-in
        moves = Moves::In;
        return fromDevice && lengthField >= 2;
    case 5:  // PIO data-out
    case 11: // UDMA data-out
        moves = Moves::Out;
        return !fromDevice && lengthField >= 2;
    case 6: // DMA, the direction in T_DIR
        moves = fromDevice ? Moves::In : Moves::Out;
        return lengthField >= 2;
    default:
        return false;
    }
}

std::uint8_t At(std::span<const std::uint8_t> cdb, std::size_t i) {
    return i < cdb.size() ? cdb[i] : 0;
}

Decoded Decode(std::span<const std::uint8_t> cdb) {
    Decoded d;
    AtaTaskFile& r = d.registers;
    switch (At(cdb, 0)) {
    case 0x12:
        d.form = (At(cdb, 1) & 0x01) != 0 ? Form::InvalidField : Form::Inquiry;
        return d;
    case 0xFE:
        if (At(cdb, 1) == 0x01) {
            d.form = Form::StatusRead;
            d.dialects = {0};
            d.moves = Moves::In;
        } else if (At(cdb, 1) == 0x02) {
            d.form = Form::SataRegister;
            d.dialects = {0, 2};
            d.moves = Moves::In;
        } else if (At(cdb, 1) == 0x00) {
            d.dialects = {0};
            // Byte 14: 0 PIO, 1 DMA, 2 no data, 3 soft reset.
            const std::uint8_t protocol = At(cdb, 14);
            if (protocol == 0x03) {
                d.form = Form::SoftReset;
                return d;
            }
            if (protocol > 0x03) {
                d.form = Form::InvalidField;
                return d;
            }
            d.moves = protocol == 0x02 ? Moves::None : Moves::EitherWay;
            d.form = Form::Execute;
            r = {At(cdb, 2),  At(cdb, 4), At(cdb, 6), At(cdb, 8), At(cdb, 10), At(cdb, 12),
                 At(cdb, 13), At(cdb, 3), At(cdb, 5), At(cdb, 7), At(cdb, 9),  At(cdb, 11)};
        } else {
            d.form = Form::InvalidField;
        }
        return d;
    case 0x85: {
        const std::uint8_t protocol = (At(cdb, 1) >> 1) & 0x0F;
        if (protocol == 15) {
            d.form = Form::StatusRead;
            d.dialects = {1, 2};
            d.moves = Moves::In;
            return d;
        }
        if (protocol == 1) {
            d.form = Form::SoftReset;
            d.dialects = {1, 2, 3};
            return d;
        }
        if (!PassThroughExecuteFields(At(cdb, 1), At(cdb, 2), d.moves)) {
            d.form = Form::InvalidField;
            return d;
        }
        d.form = Form::Execute;
        const bool blocks = (At(cdb, 2) & 0x04) != 0;
        d.dialects = {blocks ? 1 : 2};
        r = {At(cdb, 4),  At(cdb, 6), At(cdb, 8), At(cdb, 10), At(cdb, 12), At(cdb, 13),
             At(cdb, 14), At(cdb, 3), At(cdb, 5), At(cdb, 7),  At(cdb, 9),  At(cdb, 11)};
        if (blocks && (At(cdb, 2) & 0x03) == 0x02) {
            d.dataLimit = std::size_t{r.sectorCount} * 512;
        }
        return d;
    }
    case 0xA1: { // ATA PASS-THROUGH (12): the 28-bit form of classes 1 and 2
        const std::uint8_t protocol = (At(cdb, 1) >> 1) & 0x0F;
        if (protocol == 15) {
            d.form = Form::StatusRead;
            d.dialects = {1, 2};
            d.moves = Moves::In;
            return d;
        }
        if (protocol != 1 && !PassThroughExecuteFields(At(cdb, 1), At(cdb, 2), d.moves)) {
            d.form = Form::InvalidField;
            return d;
        }
        d.form = protocol == 1 ? Form::SoftReset : Form::Execute;
        d.dialects = {1, 2};
        r.featuresOrError = At(cdb, 3);
        r.sectorCount = At(cdb, 4);
        r.lbaLow = At(cdb, 5);
        r.lbaMid = At(cdb, 6);
        r.lbaHigh = At(cdb, 7);
        r.device = At(cdb, 8);
        r.commandOrStatus = At(cdb, 9);
        return d;
    }
    case 0xDF:
        // Byte 1 holds only the direction bit (0x10: from the device).
        if ((At(cdb, 1) & ~0x10) != 0) {
            d.form = Form::InvalidField;
            return d;
        }
        d.form = Form::Execute;
        d.dialects = {3};
        r.featuresOrError = At(cdb, 5);
        r.sectorCount = At(cdb, 6);
        r.lbaLow = At(cdb, 7);
        r.lbaMid = At(cdb, 8);
        r.lbaHigh = At(cdb, 9);
        r.device = At(cdb, 10);
        r.commandOrStatus = At(cdb, 11);
        d.dataLimit = std::size_t{At(cdb, 3)} << 8 | At(cdb, 4);
        d.moves = d.dataLimit == 0           ? Moves::None
                  : (At(cdb, 1) & 0x10) != 0 ? Moves::In
                                             : Moves::Out;
        return d;
    default:
        return d;
    }
}

constexpr std::uint8_t kSenseUnitAttention = 0x06;
constexpr std::uint8_t kAscPowerOnReset = 0x29;

class Bridges final : public BridgeEmulator {
public:
    Bridges(Machine& machine, Transport transport) : machine_(machine), transport_(transport) {}

    ~Bridges() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : replugs_) {
            t.join();
        }
    }

    platform::ScsiResult Scsi(const UsbDeviceDesc& device, Disk& disk,
                              const platform::ScsiRequest& request) override {
        if (!device.bridge) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
        }
        if (transport_ == Transport::UsbEmulator) {
            return Answer(device, disk, request);
        }
        return Misbehave(device, disk, request);
    }

private:
    // The simulated transport's misbehaviour around the bridge's answer.
    platform::ScsiResult Misbehave(const UsbDeviceDesc& device, Disk& disk,
                                   const platform::ScsiRequest& request) {
        const BridgeDesc& bridge = *device.bridge;
        const std::uint8_t op = At(request.cdb, 0);
        if (bridge.noAtaPassThrough && (op == 0x85 || op == 0xA1)) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidField);
        }
        if (bridge.slowMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(bridge.slowMs));
        }
        if (bridge.unitAttention != 0 && CountCommand(device.id) % bridge.unitAttention == 0) {
            return CheckCondition(request, kSenseUnitAttention, kAscPowerOnReset);
        }
        if (MisbehavesOn(bridge, request.cdb)) {
            if (bridge.disconnectMs) {
                machine_.Unplug(device.id);
                PlugLater(device.id, *bridge.disconnectMs);
                return Lost(ENODEV);
            }
            if (bridge.hang) {
                // No answer: the host waits out its time-out and resets the device.
                machine_.Sleep(request.timeoutSeconds * 1000);
                return Lost(ETIMEDOUT);
            }
        }
        platform::ScsiResult result = Answer(device, disk, request);
        const bool cut = op == 0x12 || IsIdentifyBlock(request.cdb);
        if (result.completed && cut && bridge.shortData) {
            result.transferred = std::min<std::size_t>(result.transferred, *bridge.shortData);
            std::fill(request.data.begin() + static_cast<std::ptrdiff_t>(result.transferred),
                      request.data.end(), std::uint8_t{0});
        }
        if (result.completed && bridge.badResidue) {
            result.transferred = request.data.size();
        }
        return result;
    }

    // The device's bridge commands so far, this one included.
    std::uint64_t CountCommand(const std::string& id) {
        std::lock_guard lock(mutex_);
        return ++commands_[id];
    }

    // Plugs the device back after `ms` (or at once when the bridges end).
    void PlugLater(const std::string& id, std::uint32_t ms) {
        std::lock_guard lock(mutex_);
        replugs_.emplace_back([this, id, ms] {
            std::unique_lock wait(mutex_);
            wake_.wait_for(wait, std::chrono::milliseconds(ms), [this] { return ending_; });
            wait.unlock();
            machine_.Plug(id);
        });
    }

public:
    // The bridge's own answer, misbehaviour aside.
    platform::ScsiResult Answer(const UsbDeviceDesc& device, Disk& disk,
                                const platform::ScsiRequest& request) {
        const BridgeDesc& bridge = *device.bridge;
        const std::string target = "bridge:" + device.id;
        const Decoded decoded = Decode(request.cdb);

        if (decoded.form == Form::Inquiry) {
            if (bridge.inquiryFails) {
                return Lost(EIO);
            }
            if (auto fault = machine_.TakeFault(target, "inquiry")) {
                return FaultResult(*fault, device, request);
            }
            return Inquiry(bridge, request);
        }
        if (auto fault = machine_.TakeFault(target, "passThrough")) {
            return FaultResult(*fault, device, request);
        }
        if (decoded.form == Form::InvalidOpcode) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
        }
        if (decoded.form == Form::InvalidField) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidField);
        }
        const bool spoken = std::any_of(decoded.dialects.begin(), decoded.dialects.end(),
                                        [&](int d) { return Speaks(bridge, d); });
        if (!spoken) {
            // 0x85 is a standard operation code: a bridge that does not take
            // a form of it says the field is invalid; vendor codes are unknown.
            const bool standard = At(request.cdb, 0) == 0x85 || At(request.cdb, 0) == 0xA1;
            return CheckCondition(request, kSenseIllegalRequest,
                                  standard ? kAscInvalidField : kAscInvalidOpcode);
        }

        if (!TransportFits(decoded.moves, request)) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidField);
        }

        const std::string key = "usb:" + device.id;
        switch (decoded.form) {
        case Form::StatusRead:
            return Reply(request, At(request.cdb, 0) == 0xFE ? TaskFileReply(Registers(key))
                                                             : StatusDescriptor(Registers(key)));
        case Form::SoftReset:
            SetRegisters(key, ResetSignature());
            return Good(0);
        case Form::SataRegister:
            return Reply(request, SataRegisterReply(At(request.cdb, 2)));
        case Form::Execute:
            return Execute(device, disk, decoded, request, key);
        default:
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
        }
    }

    platform::AtaResult Ata(Disk& disk, const platform::AtaRequest& request) override {
        platform::AtaResult result;
        const std::string target = "drive:" + disk.id();
        if (!disk.desc().sataDrive) {
            result.error.code = EIO;
            return result;
        }
        if (auto fault = machine_.TakeFault(target, "passThrough")) {
            if (fault->kind == "vanish") {
                machine_.Unplug(disk.id());
                result.error.code = ENODEV;
            } else {
                result.error.code = fault->kind == "timeout" ? ETIMEDOUT : EIO;
            }
            return result;
        }
        AtaTaskFile registers{request.current[0],  request.current[1],  request.current[2],
                              request.current[3],  request.current[4],  request.current[5],
                              request.current[6],  request.previous[0], request.previous[1],
                              request.previous[2], request.previous[3], request.previous[4]};
        const AtaDataPhase phase =
            DataPhaseOf(registers.commandOrStatus, registers.featuresOrError);
        const bool in = (request.ataFlags & platform::kAtaFlagsDataIn) != 0;
        const bool out = (request.ataFlags & platform::kAtaFlagsDataOut) != 0;
        const bool directionFits = (phase == AtaDataPhase::In && in) ||
                                   (phase == AtaDataPhase::Out && out) ||
                                   phase == AtaDataPhase::None;
        if (!directionFits) {
            registers.commandOrStatus = 0x51; // the drive aborts a command it cannot feed
            registers.featuresOrError = 0x04;
        } else {
            const AtaCommandOutcome outcome = RunAtaCommand(
                machine_, target, *disk.desc().sataDrive, disk, registers,
                phase == AtaDataPhase::None ? std::span<std::uint8_t>{} : request.data);
            if (!outcome.completed) {
                result.error.code = outcome.errorCode;
                return result;
            }
        }
        result.completed = true;
        result.current = {registers.featuresOrError, registers.sectorCount,
                          registers.lbaLow,          registers.lbaMid,
                          registers.lbaHigh,         registers.device,
                          registers.commandOrStatus, 0};
        result.previous = {0,
                           registers.prevSectorCount,
                           registers.prevLbaLow,
                           registers.prevLbaMid,
                           registers.prevLbaHigh,
                           0,
                           0,
                           0};
        return result;
    }

private:
    // The transport's direction and buffer against the data phase the block
    // announces: a bridge refuses a block whose data would go the other way,
    // or that moves data the transport does not carry (or the reverse).
    static bool TransportFits(Moves moves, const platform::ScsiRequest& request) {
        const bool unspecified = request.direction == platform::DataDirection::Unspecified;
        switch (moves) {
        case Moves::None:
            return request.data.empty();
        case Moves::In:
            return unspecified || request.direction == platform::DataDirection::In;
        case Moves::Out:
            return unspecified || request.direction == platform::DataDirection::Out;
        case Moves::EitherWay:
            return !request.data.empty() && request.direction != platform::DataDirection::None;
        }
        return false;
    }

    platform::ScsiResult FaultResult(const FaultDesc& fault, const UsbDeviceDesc& device,
                                     const platform::ScsiRequest& request) {
        if (fault.kind == "timeout") {
            return Lost(ETIMEDOUT);
        }
        if (fault.kind == "vanish") {
            machine_.Unplug(device.id);
            return Lost(ENODEV);
        }
        if (fault.kind == "scsiStatus") {
            platform::ScsiResult result = CheckCondition(request, kSenseAbortedCommand, 0);
            result.scsiStatus = fault.scsiStatus;
            return result;
        }
        if (fault.kind == "refuse") {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
        }
        return Lost(EIO);
    }

    platform::ScsiResult Inquiry(const BridgeDesc& bridge, const platform::ScsiRequest& request) {
        std::vector<std::uint8_t> data(kInquiryBytes, 0);
        data[0] = 0x00; // direct-access block device
        data[2] = 0x06; // SPC-4
        data[3] = 0x02; // response data format
        data[4] = static_cast<std::uint8_t>(kInquiryBytes - 5);
        PutPadded(data, 8, bridge.vendor, 8);
        PutPadded(data, 16, bridge.product, 16);
        PutPadded(data, 32, bridge.revision, 4);
        PutPadded(data, 36, bridge.chipTag, 4);
        const std::size_t allocation = std::size_t{At(request.cdb, 3)} << 8 | At(request.cdb, 4);
        data.resize(std::min(data.size(), allocation));
        return Reply(request, data);
    }

    static std::vector<std::uint8_t> SataRegisterReply(std::uint8_t which) {
        std::vector<std::uint8_t> reply(64, 0);
        std::uint32_t value = 0;
        if (which == 0x00) {
            std::memcpy(reply.data(), "SSTATUS", 7);
            value = 0x113; // device present, Gen1 speed, interface active
        } else if (which == 0x01) {
            std::memcpy(reply.data(), "SCONTROL", 8);
            value = 0x300; // no partial/slumber transitions
        } else {
            return reply; // other register operations report nothing
        }
        for (std::size_t i = 0; i < 4; ++i) {
            reply[16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return reply;
    }

    platform::ScsiResult Execute(const UsbDeviceDesc& device, Disk& disk, const Decoded& decoded,
                                 const platform::ScsiRequest& request, const std::string& key) {
        if (!device.drive) {
            return CheckCondition(request, kSenseNotReady, 0x3A); // no drive behind the bridge
        }
        AtaTaskFile registers = decoded.registers;
        const AtaDataPhase phase =
            DataPhaseOf(registers.commandOrStatus, registers.featuresOrError);
        const bool unspecified = request.direction == platform::DataDirection::Unspecified;
        // The command's data phase must be the one the block announces (for
        // class 0, the one the transport carries).
        const bool directionFits =
            (phase == AtaDataPhase::None && decoded.moves == Moves::None) ||
            (phase == AtaDataPhase::In &&
             (decoded.moves == Moves::In || decoded.moves == Moves::EitherWay) &&
             (unspecified || request.direction == platform::DataDirection::In)) ||
            (phase == AtaDataPhase::Out &&
             (decoded.moves == Moves::Out || decoded.moves == Moves::EitherWay) &&
             (unspecified || request.direction == platform::DataDirection::Out));
        if (!directionFits) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidField);
        }
        std::span<std::uint8_t> data;
        if (phase != AtaDataPhase::None) {
            data = request.data.first(std::min(request.data.size(), decoded.dataLimit));
        }
        const AtaCommandOutcome outcome =
            RunAtaCommand(machine_, "drive:" + device.id, *device.drive, disk, registers, data);
        if (!outcome.completed) {
            return Lost(outcome.errorCode);
        }
        SetRegisters(key, registers);
        const bool driveFailed = (registers.status() & 0x21) != 0; // ERR or DF
        const bool passThroughBlocks = At(request.cdb, 0) == 0x85 && decoded.dialects.front() == 1;
        if (driveFailed && !passThroughBlocks) {
            return CheckCondition(request, kSenseAbortedCommand, 0);
        }
        return Good(outcome.transferred);
    }

    AtaTaskFile Registers(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = registers_.find(key);
        return it == registers_.end() ? ResetSignature() : it->second;
    }

    void SetRegisters(const std::string& key, const AtaTaskFile& registers) {
        std::lock_guard lock(mutex_);
        registers_[key] = registers;
    }

    Machine& machine_;
    const Transport transport_;
    std::mutex mutex_;
    std::map<std::string, AtaTaskFile> registers_;  // by "usb:<device id>", after each command
    std::map<std::string, std::uint64_t> commands_; // bridge commands by device id
    std::condition_variable wake_;
    bool ending_ = false;
    std::vector<std::thread> replugs_; // devices that come back after a disconnect
};

} // namespace

bool MisbehavesOn(const BridgeDesc& bridge, std::span<const std::uint8_t> cdb) {
    const std::uint8_t op = At(cdb, 0);
    if (!bridge.misbehaveOn.empty()) {
        return std::find(bridge.misbehaveOn.begin(), bridge.misbehaveOn.end(), op) !=
               bridge.misbehaveOn.end();
    }
    if (op == 0xFE) {
        return !Speaks(bridge, 0) && !(At(cdb, 1) == 0x02 && Speaks(bridge, 2));
    }
    return op == 0xDF && !Speaks(bridge, 3);
}

bool IsIdentifyBlock(std::span<const std::uint8_t> cdb) {
    const Decoded d = Decode(cdb);
    const std::uint8_t command = d.registers.commandOrStatus;
    return d.form == Form::Execute && (command == 0xEC || command == 0xA1);
}

std::unique_ptr<BridgeEmulator> BridgeEmulator::Create(Machine& machine, Transport transport) {
    return std::make_unique<Bridges>(machine, transport);
}

} // namespace sim
