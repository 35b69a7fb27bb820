// The command blocks of the bridge dialects and the decoding of their replies.
#include "drive/bridge_commands.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the whole byte array and ignores cdb.length, so a comparison also covers the unused zero
// bytes at the end. The length has to be checked separately.
Bytes BytesOf(const bridge::Cdb& cdb) {
    return Bytes(cdb.bytes.begin(), cdb.bytes.end());
}

// A one-sector PIO read with ATA command 0xEC, IDENTIFY DEVICE. Sector count and byte length must
// agree (1 * 512), since the class 3 block carries both.
DriveCommand IdentifyCommand() {
    DriveCommand command;
    command.kind = kRequestExecute;
    command.flags = kFlagPio | kFlagFromDevice;
    command.input.sectorCount = 1;
    command.input.device = 0xA0;
    command.input.command = 0xEC;
    command.transfer.length = 512;
    return command;
}

TEST(BridgeCdb, IdentifyDeviceBlocksOfEveryClass) {
    const DriveCommand command = IdentifyCommand();
    struct Case {
        std::uint8_t bridgeClass;
        Bytes expected;
    };
    // Classes 1 and 2 both use ATA PASS-THROUGH (16), opcode 0x85. Byte 1 is the protocol shifted
    // left by one plus the extend bit: PIO data-in is 4, so 4 * 2 + 1 = 0x09. Their blocks differ
    // only in byte 2, whose low two bits say where the transfer length is found: 2 in 0x0E means
    // the sector count, 3 in 0x0B leaves it to the transport. Class 3 holds the length 512 in
    // bytes 3 and 4, high byte first: 0x02, 0x00.
    const Case cases[] = {
        {0,
         {0xFE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00,
          0x00}},
        {1,
         {0x85, 0x09, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xEC,
          0x00}},
        {2,
         {0x85, 0x09, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xEC,
          0x00}},
        {3,
         {0xDF, 0x10, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00, 0x00,
          0x00}},
    };
    for (const Case& c : cases) {
        const bridge::Cdb cdb = bridge::BuildExecuteCdb(c.bridgeClass, command, 512);
        EXPECT_EQ(cdb.length, 16) << "class " << int(c.bridgeClass);
        EXPECT_EQ(BytesOf(cdb), c.expected) << "class " << int(c.bridgeClass);
    }
    // A class without a dialect yields length 0, which tells the caller that there is no block to
    // send.
    EXPECT_EQ(bridge::BuildExecuteCdb(4, command, 512).length, 0);
}

// Every register lands in its own byte: distinct values show any mix-up.
TEST(BridgeCdb, RegisterPlacementOf48BitCommand) {
    DriveCommand command;
    command.flags = kFlagDma | kFlagToDevice;
    // The values follow the declaration order of the input fields: the current features, sector
    // count and LBA low, mid and high (0x11 to 0x15), device, command, then the previous values of
    // those five registers (0x21 to 0x25). Reordering the fields would change what this line sets.
    command.input = {0x11, 0x12, 0x13, 0x14, 0x15, 0xE0, 0x35, 0x21, 0x22, 0x23, 0x24, 0x25};
    // Class 0 puts each current value before its previous one, starting at byte 2. The length
    // 0x1234 has no place in this block.
    EXPECT_EQ(BytesOf(bridge::BuildExecuteCdb(0, command, 0x1234)),
              (Bytes{0xFE, 0x00, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23, 0x14, 0x24, 0x15, 0x25, 0xE0,
                     0x35, 0x01, 0x00}));
    // Here the previous value comes first, 0x21 before 0x11, the reverse of class 0. Byte 1 is
    // UDMA data-out, protocol 11: 11 * 2 + 1 = 0x17.
    EXPECT_EQ(BytesOf(bridge::BuildExecuteCdb(1, command, 0x1234)),
              (Bytes{0x85, 0x17, 0x06, 0x21, 0x11, 0x22, 0x12, 0x23, 0x13, 0x24, 0x14, 0x25, 0x15,
                     0xE0, 0x35, 0x00}));
    // Class 3 carries the 28-bit registers and the transfer length.
    EXPECT_EQ(BytesOf(bridge::BuildExecuteCdb(3, command, 0x1234)),
              (Bytes{0xDF, 0x00, 0x00, 0x12, 0x34, 0x11, 0x12, 0x13, 0x14, 0x15, 0xE0, 0x35, 0x00,
                     0x00, 0x00, 0x00}));
}

// Protocol and flags bytes for every combination of the PIO, direction and
// DMA bits.
TEST(BridgeCdb, ProtocolAndFlagsBytesForEveryFlagCombination) {
    struct Case {
        std::uint8_t flags;
        std::uint8_t protocol;    // byte 1, classes 1 and 2
        std::uint8_t class1Flags; // byte 2, class 1
        std::uint8_t class2Flags; // byte 2, class 2
        std::uint8_t class0Proto; // byte 14, class 0
        std::uint8_t class3Byte1; // byte 1, class 3
    };
    // The flag bits are 0x04 PIO, 0x08 from device, 0x10 to device and 0x20 DMA. PIO wins over
    // DMA: 0x2C gives the same bytes as 0x0C. Both directions together mean no data, so 0x18 gives
    // protocol 3 (3 * 2 + 1 = 0x07) and clears the length bits of byte 2. With neither direction,
    // byte 1 is 0x01 whatever the transfer mode.
    const Case cases[] = {
        {0x00, 0x01, 0x06, 0x03, 0, 0x00}, {0x04, 0x01, 0x06, 0x03, 0, 0x00},
        {0x08, 0x01, 0x0E, 0x0B, 0, 0x10}, {0x0C, 0x09, 0x0E, 0x0B, 0, 0x10},
        {0x10, 0x01, 0x06, 0x03, 0, 0x00}, {0x14, 0x0B, 0x06, 0x03, 0, 0x00},
        {0x18, 0x07, 0x0C, 0x08, 2, 0x10}, {0x1C, 0x07, 0x0C, 0x08, 2, 0x10},
        {0x20, 0x01, 0x06, 0x03, 1, 0x00}, {0x24, 0x01, 0x06, 0x03, 0, 0x00},
        {0x28, 0x15, 0x0E, 0x0B, 1, 0x10}, {0x2C, 0x09, 0x0E, 0x0B, 0, 0x10},
        {0x30, 0x17, 0x06, 0x03, 1, 0x00}, {0x34, 0x0B, 0x06, 0x03, 0, 0x00},
        {0x38, 0x07, 0x0C, 0x08, 2, 0x10}, {0x3C, 0x07, 0x0C, 0x08, 2, 0x10},
    };
    for (const Case& c : cases) {
        // Registers keep their defaults, because only the bytes derived from the flags are
        // compared.
        DriveCommand command;
        command.flags = c.flags;
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.flags));
        const auto class0 = bridge::BuildExecuteCdb(0, command, 0);
        const auto class1 = bridge::BuildExecuteCdb(1, command, 0);
        const auto class2 = bridge::BuildExecuteCdb(2, command, 0);
        const auto class3 = bridge::BuildExecuteCdb(3, command, 0);
        EXPECT_EQ(class1.bytes[1], c.protocol);
        EXPECT_EQ(class2.bytes[1], c.protocol);
        EXPECT_EQ(class1.bytes[2], c.class1Flags);
        EXPECT_EQ(class2.bytes[2], c.class2Flags);
        EXPECT_EQ(class0.bytes[14], c.class0Proto);
        EXPECT_EQ(class3.bytes[1], c.class3Byte1);
    }
}

TEST(BridgeCdb, StatusReadAndSoftResetBlocks) {
    const Bytes taskFileRead{0xFE, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Byte 1 is protocol 15, return response information: 15 * 2 + 1 = 0x1F. It asks for the
    // result of an earlier command and carries no registers.
    const Bytes descriptorRead{0x85, 0x1F, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(BytesOf(bridge::BuildStatusReadCdb(0)), taskFileRead);
    for (std::uint8_t c : {1, 2, 3}) {
        EXPECT_EQ(BytesOf(bridge::BuildStatusReadCdb(c)), descriptorRead);
    }
    // The lengths match what the reply decoder needs: 64 bytes for the task file reply, 14 for the
    // status descriptor (2 header bytes plus 12).
    EXPECT_EQ(bridge::StatusReplyLength(0), 64u);
    EXPECT_EQ(bridge::StatusReplyLength(1), 14u);
    EXPECT_EQ(bridge::StatusReplyLength(2), 14u);
    EXPECT_EQ(bridge::StatusReplyLength(3), 0u); // class 3 never reads status

    // Class 0 asks for the reset through byte 14, the same byte that holds 0, 1 or 2 for execute
    // commands.
    const Bytes taskFileReset{0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0};
    // Software reset is protocol 1, so byte 1 is 1 * 2 + 1 = 0x03.
    const Bytes passThroughReset{0x85, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(BytesOf(bridge::BuildSoftResetCdb(0)), taskFileReset);
    for (std::uint8_t c : {1, 2, 3}) {
        EXPECT_EQ(BytesOf(bridge::BuildSoftResetCdb(c)), passThroughReset);
        EXPECT_EQ(bridge::BuildSoftResetCdb(c).length, 16);
    }
    EXPECT_EQ(bridge::BuildSoftResetCdb(7).length, 0);
}

TEST(BridgeCdb, SataRegisterBlocksBySubOperation) {
    struct Case {
        std::uint16_t subOperation;
        std::uint8_t flags;
        std::uint32_t value;
        std::uint8_t b2, b3, b4;
    };
    // The all-ones values show where the register value is ignored. Sub-operation 6 passes only
    // its low byte (0x1234 gives 0x34), and sub-operation 2 passes the top byte, 0xAB, with flags
    // 0x05 but not with flags 0. Sub-operations 5 and 0xFFFF give the same block as 3.
    const Case cases[] = {
        {2, 0x05, 0xAB000000, 0x02, 0x05, 0xAB},      {2, 0x00, 0xAB000000, 0x02, 0x00, 0x00},
        {3, 0x08, 0xFFFFFFFF, 0x00, 0x00, 0x00},      {4, 0x08, 0xFFFFFFFF, 0x01, 0x00, 0x00},
        {6, 0x08, 0x00001234, 0x04, 0x34, 0x00},      {7, 0x08, 0xFFFFFFFF, 0x03, 0x00, 0x00},
        {8, 0x08, 0xFFFFFFFF, 0x03, 0x01, 0x00},      {5, 0x08, 0xFFFFFFFF, 0x00, 0x00, 0x00},
        {0xFFFF, 0x08, 0xFFFFFFFF, 0x00, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        DriveCommand command;
        command.kind = kRequestSataRegister;
        command.subOperation = c.subOperation;
        command.flags = c.flags;
        command.sataRegisterValue = c.value;
        const Bytes expected{0xFE, 0x02, c.b2, c.b3, c.b4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Class 2 shares the 0xFE block of class 0 here, although its execute commands use 0x85.
        for (std::uint8_t bridgeClass : {0, 2}) {
            const auto cdb = bridge::BuildSataRegisterCdb(bridgeClass, command);
            EXPECT_EQ(cdb.length, 16);
            EXPECT_EQ(BytesOf(cdb), expected) << "sub-operation " << c.subOperation;
        }
        // Classes 1 and 3 have no such block and report it by length 0.
        EXPECT_EQ(bridge::BuildSataRegisterCdb(1, command).length, 0);
        EXPECT_EQ(bridge::BuildSataRegisterCdb(3, command).length, 0);
    }
}

TEST(BridgeCdb, InquiryBlock) {
    // The allocation length 0x28 is 40 bytes, just enough to include the chip tag at offsets 36 to
    // 39.
    const auto cdb = bridge::BuildInquiryCdb();
    EXPECT_EQ(cdb.length, 16);
    EXPECT_EQ(BytesOf(cdb), (Bytes{0x12, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BridgeCdb, ScsiTimeoutRounding) {
    // Zero selects the default of 3 seconds; other values round to the nearest second with halves
    // going up, so 499 ms becomes 0. The largest value guards against overflow: adding 500 to it
    // in 32 bits would wrap to 499 and give 0 instead of 4294967.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 3},    {3000, 3},   {1499, 1},
        {1500, 2}, {499, 0},    {500, 1},
        {2500, 3}, {60000, 60}, {0xFFFFFFFF, 4294967},
    };
    for (const auto& [ms, seconds] : cases) {
        EXPECT_EQ(bridge::ScsiTimeoutSeconds(ms), seconds) << ms << " ms";
    }
}

TEST(BridgeClass, ChipTagTable) {
    // Only j329, j336 and j353 map to class 1. The match is case-sensitive: J336 falls back to
    // class 2.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"j329", 1}, {"j335", 2}, {"j336", 1}, {"j339", 2}, {"j353", 1}, {"j509", 2},
        {"j519", 2}, {"j351", 2}, {"j352", 2}, {"j999", 2}, {"J336", 2}, {"\0\0\0\0", 2},
    };
    for (const auto& [tag, expected] : cases) {
        std::vector<std::uint8_t> inquiry(40, 0x20);
        // Exactly four bytes are copied, so the tag of four NULs arrives whole; a string copy
        // would stop at its first byte.
        std::memcpy(inquiry.data() + 36, tag, 4);
        EXPECT_EQ(bridge::BridgeClassFromInquiry(inquiry), expected) << tag;
    }
    // Data too short to hold a tag counts as an unlisted tag.
    EXPECT_EQ(bridge::BridgeClassFromInquiry(std::vector<std::uint8_t>(39, 'j')), 2);
}

TEST(BridgeReply, TaskFileReplyFields) {
    std::vector<std::uint8_t> reply(64, 0);
    std::memcpy(reply.data(), "TASKFILE", 8);
    // Each byte gets a value derived from its offset, so a field read from the wrong place shows
    // up: offset 16 holds 0xC0, offset 27 holds 0xCB.
    for (int i = 16; i < 28; ++i) {
        reply[i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    ASSERT_TRUE(bridge::IsValidStatusReply(0, reply));
    const auto r = bridge::ReadStatusReply(0, reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0xB0 + 16);
    EXPECT_EQ(r->sectorCount, 0xB0 + 18);
    EXPECT_EQ(r->prevSectorCount, 0xB0 + 19);
    EXPECT_EQ(r->lbaLow, 0xB0 + 20);
    EXPECT_EQ(r->prevLbaLow, 0xB0 + 21);
    EXPECT_EQ(r->lbaMid, 0xB0 + 22);
    EXPECT_EQ(r->prevLbaMid, 0xB0 + 23);
    EXPECT_EQ(r->lbaHigh, 0xB0 + 24);
    EXPECT_EQ(r->prevLbaHigh, 0xB0 + 25);
    EXPECT_EQ(r->device, 0xB0 + 26);
    EXPECT_EQ(r->status, 0xB0 + 27);

    // Spoiling only the last letter shows that all eight characters of the signature count.
    reply[7] = 'X';
    EXPECT_FALSE(bridge::IsValidStatusReply(0, reply));
    EXPECT_FALSE(bridge::IsValidStatusReply(0, std::span(reply).first(63)));
    EXPECT_FALSE(bridge::ReadStatusReply(0, std::span(reply).first(63)));
}

TEST(BridgeReply, StatusDescriptorFields) {
    // An ATA status return descriptor: code 0x09, additional length 12, error at byte 3, then
    // previous and current values in pairs, previous first, unlike the task file reply. Status
    // 0x51 has the error bit set, and the reply still decodes.
    const std::vector<std::uint8_t> reply{0x09, 0x0C, 0x00, 0x04, 0x21, 0x01, 0x22,
                                          0x02, 0x23, 0x03, 0x24, 0x04, 0xE0, 0x51};
    for (std::uint8_t c : {1, 2}) {
        ASSERT_TRUE(bridge::IsValidStatusReply(c, reply));
        const auto r = bridge::ReadStatusReply(c, reply);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 0x04);
        EXPECT_EQ(r->prevSectorCount, 0x21);
        EXPECT_EQ(r->sectorCount, 0x01);
        EXPECT_EQ(r->prevLbaLow, 0x22);
        EXPECT_EQ(r->lbaLow, 0x02);
        EXPECT_EQ(r->prevLbaMid, 0x23);
        EXPECT_EQ(r->lbaMid, 0x03);
        EXPECT_EQ(r->prevLbaHigh, 0x24);
        EXPECT_EQ(r->lbaHigh, 0x04);
        EXPECT_EQ(r->device, 0xE0);
        EXPECT_EQ(r->status, 0x51);
    }
    std::vector<std::uint8_t> wrongCode = reply;
    wrongCode[0] = 0x08;
    EXPECT_FALSE(bridge::IsValidStatusReply(2, wrongCode));
    EXPECT_FALSE(bridge::IsValidStatusReply(3, reply)); // class 3 has no reply form
    EXPECT_FALSE(bridge::ReadStatusReply(3, reply));
    // One byte short loses the status register, so no partial result is returned.
    EXPECT_FALSE(bridge::ReadStatusReply(1, std::span(reply).first(13)));
}

TEST(BridgeReply, SataRegisterReplies) {
    std::vector<std::uint8_t> reply(64, 0);
    // The value is stored low byte first at offsets 16 to 19: 13 01 00 80 reads as 0x80000113.
    reply[16] = 0x13;
    reply[17] = 0x01;
    reply[18] = 0x00;
    reply[19] = 0x80;
    std::memcpy(reply.data(), "SSTATUS", 7);
    EXPECT_EQ(bridge::ReadSataRegisterReply(reply), 0x80000113u);
    // Only the signature is replaced; the register bytes stay, so both names must give the same
    // value.
    std::memcpy(reply.data(), "SCONTROL", 8);
    EXPECT_EQ(bridge::ReadSataRegisterReply(reply), 0x80000113u);
    std::memcpy(reply.data(), "SERROR  ", 8);
    EXPECT_FALSE(bridge::ReadSataRegisterReply(reply));
    EXPECT_FALSE(bridge::ReadSataRegisterReply(std::span(reply).first(19)));
}

} // namespace
