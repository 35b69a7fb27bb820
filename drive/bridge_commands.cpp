/*
 * Translates between ATA requests and the byte layouts that USB bridges understand, keeping no
 * state and sending nothing itself. BridgeClassFromInquiry picks a bridge class, and that class
 * then selects the layout in the builders and in the reply readers, so a block and its reply must
 * be handled with the same class. A builder that has no layout for a class returns a block of
 * length 0. Decoding a status reply checks only its size; IsValidStatusReply checks the signature
 * separately.
 */
#include "drive/bridge_commands.h"

#include <cstring>

namespace bridge {
namespace {

// True for a no-data request as well, since that has both direction bits set. Code that must tell
// the cases apart has to test NoData first.
bool FromDevice(std::uint8_t flags) {
    return (flags & kFlagFromDevice) != 0;
}
bool ToDevice(std::uint8_t flags) {
    return (flags & kFlagToDevice) != 0;
}
bool NoData(std::uint8_t flags) {
    // The comparison with the whole mask matters: a plain non-zero test would also accept a
    // request with a single direction.
    return (flags & kFlagNoData) == kFlagNoData;
}

// Chip tags at bytes 36-39 of INQUIRY, in the order they are compared.
struct ChipTag {
    // Four characters without a terminator, so tags are compared with memcmp and not as strings.
    char tag[4];
    std::uint8_t bridgeClass;
};
constexpr ChipTag kChipTags[] = {
    {{'j', '3', '2', '9'}, 1}, {{'j', '3', '3', '5'}, 2}, {{'j', '3', '3', '6'}, 1},
    {{'j', '3', '3', '9'}, 2}, {{'j', '3', '5', '3'}, 1}, {{'j', '5', '0', '9'}, 2},
    {{'j', '5', '1', '9'}, 2}, {{'j', '3', '5', '1'}, 2}, {{'j', '3', '5', '2'}, 2},
};
constexpr std::size_t kChipTagOffset = 36;

constexpr char kTaskFileSignature[] = "TASKFILE";

} // namespace

std::uint8_t ProtocolByte(std::uint8_t flags) {
    // This test must stay first because a no-data request also satisfies FromDevice and ToDevice.
    // If both transfer modes are set, PIO wins over DMA.
    if (NoData(flags)) {
        return 0x07; // non-data
    }
    if ((flags & kFlagPio) != 0 && FromDevice(flags)) {
        return 0x09; // PIO data-in
    }
    if ((flags & kFlagPio) != 0 && ToDevice(flags)) {
        return 0x0B; // PIO data-out
    }
    if ((flags & kFlagDma) != 0 && FromDevice(flags)) {
        // Protocol 10 (Ultra DMA data-in) shifted left by one plus the extend bit: 10 * 2 + 1 =
        // 0x15. Data-out is protocol 11 and gives 0x17 in the same way.
        return 0x15;
    }
    if ((flags & kFlagDma) != 0 && ToDevice(flags)) {
        return 0x17;
    }
    return 0x01;
}

// Reading from the device gives 0x08 + 0x04 + 0x02 = 0x0E for class 1 and 0x08 + 0x03 = 0x0B for
// class 2. A no-data request keeps the direction bit, because FromDevice holds for it, but its
// length bits stay 0.
std::uint8_t PassThroughFlagsByte(std::uint8_t bridgeClass, std::uint8_t flags) {
    std::uint8_t value = 0;
    if (FromDevice(flags)) {
        value |= 0x08; // T_DIR: from the device
    }
    if (bridgeClass == kClassPassThroughBlocks) {
        value |= 0x04; // BYT_BLOK: length in blocks
    }
    if (!NoData(flags)) {
        value |= bridgeClass == kClassPassThroughBlocks ? 0x02  // in the sector count
                                                        : 0x03; // in the transfer length
    }
    return value;
}

std::uint8_t TaskFileProtocol(std::uint8_t flags) {
    if (NoData(flags)) {
        return 2;
    }
    if ((flags & kFlagPio) != 0) {
        return 0;
    }
    if ((flags & kFlagDma) != 0) {
        return 1;
    }
    return 0;
}

Cdb BuildExecuteCdb(std::uint8_t bridgeClass, const DriveCommand& command,
                    std::uint32_t transferLength) {
    const InputRegisters& in = command.input;
    Cdb cdb;
    auto& b = cdb.bytes;
    switch (bridgeClass) {
    case kClassTaskFile:
        // In this layout each current register comes before its previous value, the reverse of the
        // 0x85 block below. Swapping a pair would exchange the low and high halves of a 48-bit
        // address.
        b = {0xFE,
             0x00,
             in.features,
             in.prevFeatures,
             in.sectorCount,
             in.prevSectorCount,
             in.lbaLow,
             in.prevLbaLow,
             in.lbaMid,
             in.prevLbaMid,
             in.lbaHigh,
             in.prevLbaHigh,
             in.device,
             in.command,
             TaskFileProtocol(command.flags),
             0x00};
        break;
    case kClassPassThroughBlocks:
    case kClassPassThroughBytes:
        // Here the previous value comes first in each pair, so the high byte precedes the low one.
        b = {0x85,
             ProtocolByte(command.flags),
             PassThroughFlagsByte(bridgeClass, command.flags),
             in.prevFeatures,
             in.features,
             in.prevSectorCount,
             in.sectorCount,
             in.prevLbaLow,
             in.lbaLow,
             in.prevLbaMid,
             in.lbaMid,
             in.prevLbaHigh,
             in.lbaHigh,
             in.device,
             in.command,
             0x00};
        break;
    case kClassShort:
        // Only the current registers are sent; the previous ones have no place in this block. The
        // transfer length goes in high byte first, so 512 becomes 0x02, 0x00. The field has 16
        // bits, so a length must stay below 65536 to arrive whole.
        b = {0xDF,
             static_cast<std::uint8_t>(FromDevice(command.flags) ? 0x10 : 0x00),
             0x00,
             static_cast<std::uint8_t>(transferLength >> 8),
             static_cast<std::uint8_t>(transferLength),
             in.features,
             in.sectorCount,
             in.lbaLow,
             in.lbaMid,
             in.lbaHigh,
             in.device,
             in.command,
             0x00,
             0x00,
             0x00,
             0x00};
        break;
    default:
        return cdb; // no such class: nothing to send
    }
    // Set only after a layout has been filled in, because callers take a non-zero length as a
    // block to send.
    cdb.length = 16;
    return cdb;
}

Cdb BuildStatusReadCdb(std::uint8_t bridgeClass) {
    Cdb cdb;
    if (bridgeClass == kClassTaskFile) {
        cdb.bytes[0] = 0xFE;
        cdb.bytes[1] = 0x01;
    } else if (bridgeClass <= kClassShort) {
        cdb.bytes[0] = 0x85;
        cdb.bytes[1] = 0x1F; // protocol 15, return response information, extend
        cdb.bytes[2] = 0x0B;
    } else {
        return cdb;
    }
    cdb.length = 16;
    return cdb;
}

// These sizes are also the minimum that ReadStatusReply and IsValidStatusReply accept, so the
// three must change together. For class 3 the 0 says that no reply is defined, although
// BuildStatusReadCdb does build a block for it.
std::size_t StatusReplyLength(std::uint8_t bridgeClass) {
    if (bridgeClass == kClassTaskFile) {
        return kTaskFileReplyBytes;
    }
    if (bridgeClass == kClassPassThroughBlocks || bridgeClass == kClassPassThroughBytes) {
        return kDescriptorReplyBytes;
    }
    return 0;
}

Cdb BuildSoftResetCdb(std::uint8_t bridgeClass) {
    Cdb cdb;
    if (bridgeClass == kClassTaskFile) {
        cdb.bytes[0] = 0xFE;
        // Byte 14 is where the class-0 execute block carries its protocol; 3 lies outside the
        // values 0 to 2 that TaskFileProtocol gives.
        cdb.bytes[14] = 0x03;
    } else if (bridgeClass <= kClassShort) {
        cdb.bytes[0] = 0x85;
        cdb.bytes[1] = 0x03; // protocol 1 (software reset), extend
    } else {
        return cdb;
    }
    cdb.length = 16;
    return cdb;
}

Cdb BuildSataRegisterCdb(std::uint8_t bridgeClass, const DriveCommand& command) {
    Cdb cdb;
    if (bridgeClass != kClassTaskFile && bridgeClass != kClassPassThroughBytes) {
        return cdb;
    }
    auto& b = cdb.bytes;
    // Class 2 uses the vendor code 0xFE here too, unlike its execute and status blocks, which
    // start with 0x85.
    b[0] = 0xFE;
    b[1] = 0x02;
    switch (command.subOperation) {
    case 2:
        b[2] = 0x02;
        b[3] = command.flags;
        // Only the top byte of the register value is sent, and only with non-zero flags:
        // 0x12345678 gives 0x12. Sub-operation 6 sends the lowest byte instead, here 0x78.
        b[4] =
            command.flags != 0 ? static_cast<std::uint8_t>(command.sataRegisterValue >> 24) : 0x00;
        break;
    case 4:
        b[2] = 0x01;
        break;
    case 6:
        b[2] = 0x04;
        b[3] = static_cast<std::uint8_t>(command.sataRegisterValue);
        break;
    case 7:
        b[2] = 0x03;
        break;
    case 8:
        b[2] = 0x03;
        b[3] = 0x01;
        break;
    default: // 3 and every other sub-operation: bytes 2-4 stay 0
        break;
    }
    cdb.length = 16;
    return cdb;
}

Cdb BuildInquiryCdb() {
    Cdb cdb;
    cdb.bytes[0] = 0x12;
    // Forty bytes reach exactly to the end of the chip tag at bytes 36-39; a shorter reply would
    // make BridgeClassFromInquiry fall back to class 2.
    cdb.bytes[4] = static_cast<std::uint8_t>(kInquiryBytes);
    cdb.length = 16;
    return cdb;
}

std::uint8_t BridgeClassFromInquiry(std::span<const std::uint8_t> inquiry) {
    if (inquiry.size() < kChipTagOffset + 4) {
        return kClassPassThroughBytes;
    }
    for (const ChipTag& entry : kChipTags) {
        if (std::memcmp(inquiry.data() + kChipTagOffset, entry.tag, 4) == 0) {
            return entry.bridgeClass;
        }
    }
    return kClassPassThroughBytes;
}

std::uint32_t ScsiTimeoutSeconds(std::uint32_t timeoutMs) {
    // Zero gets a default here, whereas AtaTimeoutSeconds turns it into 0 s.
    if (timeoutMs == 0) {
        return 3;
    }
    // Rounded to the nearest second (no wrap-around for the largest values).
    return static_cast<std::uint32_t>((std::uint64_t{timeoutMs} + 500U) / 1000U);
}

std::optional<StatusReply> ReadStatusReply(std::uint8_t bridgeClass,
                                           std::span<const std::uint8_t> reply) {
    StatusReply r;
    if (bridgeClass == kClassTaskFile) {
        if (reply.size() < kTaskFileReplyBytes) {
            return std::nullopt;
        }
        // The registers follow the class-0 execute order, current before previous. Byte 17 is
        // skipped because StatusReply has no field for a previous features value.
        r.error = reply[16];
        r.sectorCount = reply[18];
        r.prevSectorCount = reply[19];
        r.lbaLow = reply[20];
        r.prevLbaLow = reply[21];
        r.lbaMid = reply[22];
        r.prevLbaMid = reply[23];
        r.lbaHigh = reply[24];
        r.prevLbaHigh = reply[25];
        r.device = reply[26];
        r.status = reply[27];
        return r;
    }
    if (bridgeClass == kClassPassThroughBlocks || bridgeClass == kClassPassThroughBytes) {
        if (reply.size() < kDescriptorReplyBytes) {
            return std::nullopt;
        }
        // The descriptor has the previous value first in each pair, as in the 0x85 block.
        r.error = reply[3];
        r.prevSectorCount = reply[4];
        r.sectorCount = reply[5];
        r.prevLbaLow = reply[6];
        r.lbaLow = reply[7];
        r.prevLbaMid = reply[8];
        r.lbaMid = reply[9];
        r.prevLbaHigh = reply[10];
        r.lbaHigh = reply[11];
        r.device = reply[12];
        r.status = reply[13];
        return r;
    }
    return std::nullopt;
}

bool IsValidStatusReply(std::uint8_t bridgeClass, std::span<const std::uint8_t> reply) {
    if (bridgeClass == kClassTaskFile) {
        return reply.size() >= kTaskFileReplyBytes &&
               std::memcmp(reply.data(), kTaskFileSignature, 8) == 0;
    }
    if (bridgeClass == kClassPassThroughBlocks || bridgeClass == kClassPassThroughBytes) {
        return reply.size() >= kDescriptorReplyBytes && reply[0] == 0x09;
    }
    return false;
}

std::optional<std::uint32_t> ReadSataRegisterReply(std::span<const std::uint8_t> reply) {
    // The value ends at byte 19, so 20 bytes are enough even though the full reply is longer.
    if (reply.size() < 20) {
        return std::nullopt;
    }
    const bool sstatus = std::memcmp(reply.data(), "SSTATUS", 7) == 0;
    const bool scontrol = std::memcmp(reply.data(), "SCONTROL", 8) == 0;
    if (!sstatus && !scontrol) {
        return std::nullopt;
    }
    // Each byte is widened to unsigned 32 bits before the shift, since a byte of 0x80 or more
    // shifted by 24 as an int would reach the sign bit. Bytes 23 01 00 00 (hex) give 0x123.
    return std::uint32_t{reply[16]} | (std::uint32_t{reply[17]} << 8) |
           (std::uint32_t{reply[18]} << 16) | (std::uint32_t{reply[19]} << 24);
}

} // namespace bridge
