// SCSI block commands on a simulated disk's image: READ CAPACITY (10),
// READ (10/16), WRITE (10/16), VERIFY (10) and VERIFY (16).
//
// Scripted faults (target "disk:<id>", and "volume:<L>" for the blocks of
// that volume): operations "readCapacity" (disk only), "read", "write" and
// "verify", optionally for an lba range; kinds "fail", "timeout", "refuse"
// and "vanish" (the request does not complete; vanish unplugs the disk), "scsiStatus" (it completes
// with the fault's status, CHECK CONDITION by default, and nothing is moved), and for "read"
// "nonZeroReadBack" (the blocks of the fault's range that the read covers come back non-zero).

#include "platform/sim/scsi_block.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace sim {
namespace {

constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kVerify10 = 0x2F;
constexpr std::uint8_t kVerify16 = 0x8F;
constexpr std::uint8_t kRead16 = 0x88;
constexpr std::uint8_t kWrite16 = 0x8A;

constexpr std::uint8_t kStatusGood = 0;
constexpr std::uint8_t kStatusCheckCondition = 2;
constexpr std::uint8_t kSenseIllegalRequest = 0x05;
constexpr std::uint8_t kSenseMediumError = 0x03;
constexpr std::uint8_t kAscInvalidOpcode = 0x20;
constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr std::uint8_t kAscUnrecoveredReadError = 0x11;
constexpr std::uint8_t kReadBackFill = 0xA5;

// Shifts bytes in from the most significant end, the order CDB fields use: 00 00 08 00 becomes
// 2048.
std::uint64_t BigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) {
        value = (value << 8) | b;
    }
    return value;
}

platform::ScsiResult Good(std::size_t transferred) {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = kStatusGood;
    result.transferred = transferred;
    return result;
}

// CHECK CONDITION with fixed-format sense data, as much as was asked for.
platform::ScsiResult CheckCondition(const platform::ScsiRequest& request, std::uint8_t key,
                                    std::uint8_t asc, std::uint8_t status = kStatusCheckCondition) {
    platform::ScsiResult result;
    result.completed = true;
    result.scsiStatus = status;
    std::uint8_t sense[18] = {};
    // Response code 70h marks current errors in fixed format, where the key sits in byte 2 and the
    // additional sense code in byte 12.
    sense[0] = 0x70;
    sense[2] = key;
    // Additional length counts the bytes after byte 7: 18 - 8 = 10.
    sense[7] = 10;
    sense[12] = asc;
    // A caller that asks for 8 bytes gets the key but not the code at byte 12; one that asks for
    // 32 gets 18.
    const std::size_t n = std::min<std::size_t>(request.senseLength, sizeof sense);
    result.sense.assign(sense, sense + n);
    return result;
}

// Reports a failure of the request itself: code is an errno value, and neither status nor sense is
// filled in, unlike CheckCondition, where the device did answer.
platform::ScsiResult NotCompleted(int code) {
    platform::ScsiResult result;
    result.completed = false;
    result.error.code = static_cast<std::uint32_t>(code);
    return result;
}

// The answer a fault gives instead of the command, or nullopt when the
// command goes ahead (possibly to be altered afterwards: nonZeroReadBack).
std::optional<platform::ScsiResult> FaultAnswer(const FaultDesc& fault,
                                                const platform::ScsiRequest& request) {
    if (fault.kind == "fail") {
        return NotCompleted(EIO);
    }
    if (fault.kind == "timeout") {
        return NotCompleted(ETIMEDOUT);
    }
    if (fault.kind == "vanish") {
        return NotCompleted(ENODEV); // the machine has unplugged the disk
    }
    if (fault.kind == "refuse") {
        return NotCompleted(EACCES);
    }
    if (fault.kind == "scsiStatus") {
        return CheckCondition(request, kSenseMediumError, kAscUnrecoveredReadError,
                              fault.scsiStatus);
    }
    return std::nullopt;
}

// Compares by subtraction because lba + blocks could wrap for a 64-bit address. On a 100-sector
// disk, lba 99 with 2 blocks fails (2 > 1), while lba 100 with 0 blocks passes. The lba test must
// come first, or the subtraction would underflow.
bool InRange(const Disk& disk, std::uint64_t lba, std::uint64_t blocks) {
    return lba <= disk.sectors() && blocks <= disk.sectors() - lba;
}

platform::ScsiResult ReadCapacity(Machine& machine, Disk& disk,
                                  const platform::ScsiRequest& request) {
    if (request.direction != platform::DataDirection::In || request.data.size() < 8) {
        return CheckCondition(request, kSenseIllegalRequest, kAscInvalidFieldInCdb);
    }
    if (const auto fault = machine.TakeFault("disk:" + disk.id(), "readCapacity")) {
        if (auto answer = FaultAnswer(*fault, request)) {
            return *answer;
        }
    }
    // The reply carries the last address, not the count: 2048 sectors give 2047. An empty disk
    // reports 0 instead of wrapping round, and an address too large for 32 bits is clamped to
    // FFFFFFFF.
    const std::uint64_t last = disk.sectors() == 0 ? 0 : disk.sectors() - 1;
    const auto lastLba = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFull));
    const std::uint32_t blockLength = disk.sectorBytes();
    for (int i = 0; i < 4; ++i) {
        request.data[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(lastLba >> (24 - 8 * i));
        request.data[static_cast<std::size_t>(4 + i)] =
            static_cast<std::uint8_t>(blockLength >> (24 - 8 * i));
    }
    return Good(8);
}

// Rejects bad parameters and ranges first, then lets a fault answer, and only then touches the
// image, so a fault that answers leaves the blocks unmoved. BlockCommand has already checked that
// the CDB is long enough for the fields taken here.
platform::ScsiResult Transfer(Machine& machine, Disk& disk, const platform::ScsiRequest& request,
                              bool write) {
    // The 10-byte form keeps the address in bytes 2-5 and the count in bytes 7-8; the 16-byte form
    // uses bytes 2-9 and 10-13.
    const bool sixteen = request.cdb[0] == kRead16 || request.cdb[0] == kWrite16;
    const std::uint64_t lba =
        sixteen ? BigEndian(request.cdb.subspan(2, 8)) : BigEndian(request.cdb.subspan(2, 4));
    const std::uint64_t blocks =
        sixteen ? BigEndian(request.cdb.subspan(10, 4)) : BigEndian(request.cdb.subspan(7, 2));
    const std::uint64_t bytes = blocks * disk.sectorBytes();
    const auto expected = write ? platform::DataDirection::Out : platform::DataDirection::In;
    // The buffer must match the count exactly, so ReadBlocks and WriteBlocks get whole sectors.
    // With a count of zero the direction is free, but the buffer must be empty.
    if ((blocks != 0 && request.direction != expected) || request.data.size() != bytes) {
        return CheckCondition(request, kSenseIllegalRequest, kAscInvalidFieldInCdb);
    }
    if (!InRange(disk, lba, blocks)) {
        return CheckCondition(request, kSenseIllegalRequest, kAscLbaOutOfRange);
    }
    // Zero blocks is a valid no-op; it returns before the fault lookup and so takes no fault.
    if (blocks == 0) {
        return Good(0);
    }
    const auto fault = machine.TakeTransferFault(disk, write ? "write" : "read", lba, blocks);
    if (fault) {
        if (auto answer = FaultAnswer(*fault, request)) {
            return *answer;
        }
    }
    const bool ok =
        write ? disk.WriteBlocks(lba, request.data) : disk.ReadBlocks(lba, request.data);
    if (!ok) {
        return CheckCondition(request, kSenseMediumError, kAscUnrecoveredReadError);
    }
    // Applied after the real read, over the data just fetched. A read of 8 blocks at 100 with a
    // fault of 16 blocks at 104 gives first 104 and end 108, so the last four blocks are filled. A
    // fault without an lba covers the whole read, and ranges that do not meet leave the loop
    // empty.
    if (!write && fault && fault->kind == "nonZeroReadBack") {
        // The blocks of the fault's range that this read covers.
        const std::uint64_t first = std::max(lba, fault->lba.value_or(lba));
        const std::uint64_t end =
            fault->lba ? std::min(lba + blocks, *fault->lba + fault->blocks) : lba + blocks;
        for (std::uint64_t b = first; b < end; ++b) {
            const auto at = static_cast<std::size_t>((b - lba) * disk.sectorBytes());
            std::fill_n(request.data.begin() + static_cast<std::ptrdiff_t>(at), disk.sectorBytes(),
                        kReadBackFill);
        }
    }
    return Good(request.data.size());
}

// Succeeds on a valid range unless a fault answers; no block is read. The CDB length is checked
// here because BlockCommand passes both forms on unchecked, and a data buffer is refused.
platform::ScsiResult VerifyBlocks(Machine& machine, Disk& disk,
                                  const platform::ScsiRequest& request) {
    const bool sixteen = request.cdb[0] == kVerify16;
    if (request.cdb.size() < (sixteen ? 16u : 10u) || !request.data.empty()) {
        return CheckCondition(request, kSenseIllegalRequest, kAscInvalidFieldInCdb);
    }
    const std::uint64_t lba =
        sixteen ? BigEndian(request.cdb.subspan(2, 8)) : BigEndian(request.cdb.subspan(2, 4));
    const std::uint64_t blocks =
        sixteen ? BigEndian(request.cdb.subspan(10, 4)) : BigEndian(request.cdb.subspan(7, 2));
    if (!InRange(disk, lba, blocks)) {
        return CheckCondition(request, kSenseIllegalRequest, kAscLbaOutOfRange);
    }
    if (blocks != 0) {
        if (const auto fault = machine.TakeTransferFault(disk, "verify", lba, blocks)) {
            if (auto answer = FaultAnswer(*fault, request)) {
                return *answer;
            }
        }
    }
    return Good(0);
}

} // namespace

// Must list the same opcodes as the switch in BlockCommand: SimPassThrough::Scsi asks here first,
// so one handled only there would never be reached through it.
bool IsBlockCommand(std::uint8_t opcode) {
    return opcode == kReadCapacity10 || opcode == kRead10 || opcode == kWrite10 ||
           opcode == kRead16 || opcode == kWrite16 || opcode == kVerify10 || opcode == kVerify16;
}

platform::ScsiResult BlockCommand(Machine& machine, Disk& disk,
                                  const platform::ScsiRequest& request) {
    if (request.cdb.empty()) {
        return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
    }
    switch (request.cdb[0]) {
    case kReadCapacity10:
        return ReadCapacity(machine, disk, request);
    case kRead10:
    case kWrite10:
        // Transfer cuts fields out of the CDB with subspan, which has undefined behaviour past the
        // end, so the length is settled here.
        if (request.cdb.size() < 10) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidFieldInCdb);
        }
        return Transfer(machine, disk, request, request.cdb[0] == kWrite10);
    case kRead16:
    case kWrite16:
        if (request.cdb.size() < 16) {
            return CheckCondition(request, kSenseIllegalRequest, kAscInvalidFieldInCdb);
        }
        return Transfer(machine, disk, request, request.cdb[0] == kWrite16);
    case kVerify10:
    case kVerify16:
        return VerifyBlocks(machine, disk, request);
    default:
        return CheckCondition(request, kSenseIllegalRequest, kAscInvalidOpcode);
    }
}

} // namespace sim
