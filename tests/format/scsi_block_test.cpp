// SCSI block transfer over a recorded pass-through: command blocks,
// directions, lengths and the time-out, the clearing pieces and every way the
// clearing and the sector write fail.

#include "fake_platform.h"
#include "format/scsi_block.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using format_test::FakePlatform;
using format_test::RecordedScsi;
using platform::DataDirection;
using platform::ScsiRequest;
using platform::ScsiResult;

// Runs the block functions against a fake platform whose scsi.answer callback plays the device and
// whose scsi.commands list records what was sent. A test sets the answer, makes the call, then
// checks the result together with the number, order and content of the recorded commands. Clearing
// asks for the block length first and then writes and reads back piece by piece, so command 0 is
// READ CAPACITY and the pairs follow it. The fake stores no written data; what a read returns is
// decided by the answer alone.
constexpr platform::Handle kVolume = 42;

// Bytes 2 to 5 hold the address, highest byte first: 00 00 04 68 gives 1128. Widening before the
// shift keeps a top byte of 0x80 or more out of the sign bit of an int.
std::uint32_t Lba(const RecordedScsi& c) {
    return (std::uint32_t{c.cdb[2]} << 24) | (std::uint32_t{c.cdb[3]} << 16) |
           (std::uint32_t{c.cdb[4]} << 8) | c.cdb[5];
}
// The block count sits in bytes 7 and 8, past the unused byte 6: 00 80 gives 128.
std::uint32_t Blocks(const RecordedScsi& c) {
    return (std::uint32_t{c.cdb[7]} << 8) | c.cdb[8];
}

// The SCSI status keeps its default here; tests that want a rejected command set it afterwards.
ScsiResult Done(std::size_t bytes) {
    ScsiResult r;
    r.completed = true;
    r.transferred = bytes;
    return r;
}

// A device with the given block length that reads back whatever `fill`
// says for each block address.
FakePlatform& DeviceWithBlocks(std::uint32_t blockLength,
                               std::function<std::uint8_t(std::uint32_t lba)> fill = {}) {
    FakePlatform& fake = format_test::InstallFakePlatform();
    // The callback is called after this function has returned, so it captures its values by copy.
    fake.scsi.answer = [blockLength, fill](const ScsiRequest& request) {
        if (request.cdb[0] == kScsiReadCapacity10) {
            // The block length goes into bytes 4 to 7 of the reply, highest byte first: 4096
            // becomes 00 00 10 00. The first four bytes are left alone.
            request.data[4] = static_cast<std::uint8_t>(blockLength >> 24);
            request.data[5] = static_cast<std::uint8_t>(blockLength >> 16);
            request.data[6] = static_cast<std::uint8_t>(blockLength >> 8);
            request.data[7] = static_cast<std::uint8_t>(blockLength);
        } else if (request.cdb[0] == kScsiRead10) {
            const std::uint32_t lba = (std::uint32_t{request.cdb[2]} << 24) |
                                      (std::uint32_t{request.cdb[3]} << 16) |
                                      (std::uint32_t{request.cdb[4]} << 8) | request.cdb[5];
            for (std::size_t i = 0; i < request.data.size(); ++i) {
                // Each byte takes the value of the block it lies in: with 512-byte blocks, byte
                // 1024 of a read at 1128 belongs to block 1130. Without fill, all blocks read as
                // zero.
                request.data[i] =
                    fill ? fill(lba + static_cast<std::uint32_t>(i / blockLength)) : 0;
            }
        }
        // Writes land here too: they are reported as complete in full, but their data is not kept
        // for later reads.
        return Done(request.data.size());
    };
    return fake;
}

TEST(ScsiBlock, CommandBlocksAreBigEndianAsTabled) {
    EXPECT_EQ(BuildReadCapacity10Cdb(), (ScsiCdb10{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(BuildRead10Cdb(0x12345678, 0x9ABC),
              (ScsiCdb10{0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x9A, 0xBC, 0}));
    EXPECT_EQ(BuildWrite10Cdb(0xFFFFFFFE, 1),
              (ScsiCdb10{0x2A, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 1, 0}));
}

TEST(ScsiBlock, ClearingSendsPiecesOf128BlocksEachWrittenAndReadBack) {
    FakePlatform& fake = DeviceWithBlocks(512);
    // The count comes before the first address: 300 blocks from 1000 on. They split into 128 + 128
    // + 44, a full piece being 128 * 512 = 65536 bytes.
    ASSERT_TRUE(zero_sectors_LBA(kVolume, 300, 1000));

    const auto& c = fake.scsi.commands;
    ASSERT_EQ(c.size(), 7u); // READ CAPACITY, then WRITE + READ per piece
    EXPECT_EQ(c[0].cdb.size(), 10u);
    EXPECT_EQ(c[0].cdb[0], kScsiReadCapacity10);
    EXPECT_EQ(c[0].direction, DataDirection::In);
    EXPECT_EQ(c[0].dataBytes, 8u);
    const std::uint32_t lbas[] = {1000, 1128, 1256};
    const std::uint32_t counts[] = {128, 128, 44};
    for (int piece = 0; piece < 3; ++piece) {
        // Piece 0 is commands 1 and 2, piece 1 is 3 and 4, piece 2 is 5 and 6.
        const RecordedScsi& write = c[1 + 2 * piece];
        const RecordedScsi& read = c[2 + 2 * piece];
        SCOPED_TRACE(piece);
        EXPECT_EQ(write.cdb[0], kScsiWrite10);
        EXPECT_EQ(write.direction, DataDirection::Out);
        EXPECT_EQ(Lba(write), lbas[piece]);
        EXPECT_EQ(Blocks(write), counts[piece]);
        EXPECT_EQ(write.dataBytes, counts[piece] * 512u);
        // As many zeros as bytes means that the whole buffer is zero.
        EXPECT_EQ(std::count(write.dataOut.begin(), write.dataOut.end(), 0),
                  static_cast<std::ptrdiff_t>(write.dataOut.size()));
        EXPECT_EQ(read.cdb[0], kScsiRead10);
        EXPECT_EQ(read.direction, DataDirection::In);
        EXPECT_EQ(Lba(read), lbas[piece]);
        EXPECT_EQ(Blocks(read), counts[piece]);
        EXPECT_EQ(read.dataBytes, counts[piece] * 512u);
    }
    for (const RecordedScsi& command : c) {
        EXPECT_EQ(command.timeoutSeconds, 10u);
        EXPECT_EQ(command.targetId, 1);
        EXPECT_EQ(command.senseLength, 0u);
    }
}

TEST(ScsiBlock, ClearingWith4096ByteBlocksSendsPiecesOf16) {
    FakePlatform& fake = DeviceWithBlocks(4096);
    // The piece stays at 65536 bytes, which is 16 blocks of 4096. So 40 blocks from 8 on go as 16
    // at 8, 16 at 24 and 8 at 40; commands 1, 3 and 5 are the writes.
    ASSERT_TRUE(zero_sectors_LBA(kVolume, 40, 8));
    const auto& c = fake.scsi.commands;
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(Blocks(c[1]), 16u);
    EXPECT_EQ(c[1].dataBytes, 65536u);
    EXPECT_EQ(Lba(c[3]), 24u);
    EXPECT_EQ(Blocks(c[5]), 8u);
    EXPECT_EQ(c[5].dataBytes, 8u * 4096);
}

TEST(ScsiBlock, ClearingNothingFailsWithoutACommand) {
    FakePlatform& fake = DeviceWithBlocks(512);
    // A count of 0 is refused before even the block length is asked for.
    EXPECT_FALSE(zero_sectors_LBA(kVolume, 0, 100));
    EXPECT_TRUE(fake.scsi.commands.empty());
}

TEST(ScsiBlock, NonZeroReadBackStopsTheClearingAfterThatPiece) {
    // Block 1200 (in the second piece) reads back non-zero.
    FakePlatform& fake = DeviceWithBlocks(
        512, [](std::uint32_t lba) { return static_cast<std::uint8_t>(lba == 1200 ? 0x5A : 0); });
    // The second piece covers 1128 to 1255 and so holds block 1200. Its write goes through, and
    // its read-back is the last command sent.
    EXPECT_FALSE(zero_sectors_LBA(kVolume, 300, 1000));
    ASSERT_EQ(fake.scsi.commands.size(), 5u); // capacity, piece 1, piece 2; no piece 3
    EXPECT_EQ(fake.scsi.commands.back().cdb[0], kScsiRead10);
}

// A command that does not complete and one that completes with a non-zero
// SCSI status both stop the clearing at once; nothing later is sent.
TEST(ScsiBlock, FailedOrRejectedCommandsFailTheClearing) {
    for (const bool completes : {false, true}) {
        SCOPED_TRACE(completes ? "CHECK CONDITION" : "not completed");
        FakePlatform& fake = format_test::InstallFakePlatform();
        int writes = 0;
        fake.scsi.answer = [&](const ScsiRequest& request) {
            ScsiResult r = Done(request.data.size());
            // The counter moves only on writes, since the opcode is tested first; the first piece
            // therefore passes and the second write is the one that fails.
            if (request.cdb[0] == kScsiWrite10 && ++writes == 2) {
                r.completed = completes;
                r.scsiStatus = completes ? 2 : 0;
            }
            return r;
        };
        EXPECT_FALSE(zero_sectors_LBA(kVolume, 300, 0));
        EXPECT_EQ(fake.scsi.commands.size(), 4u); // capacity, write+read, rejected write
        EXPECT_EQ(fake.scsi.commands.back().cdb[0], kScsiWrite10);
    }
}

TEST(ScsiBlock, RejectedReadCapacityMeans512ByteBlocks) {
    FakePlatform& fake = format_test::InstallFakePlatform();
    fake.scsi.answer = [](const ScsiRequest& request) {
        ScsiResult r = Done(request.data.size());
        if (request.cdb[0] == kScsiReadCapacity10) {
            r.scsiStatus = 2;
            // Byte 6 set to 0x10 would mean a length of 4096, so an answer of 512 shows that the
            // status is checked before the data is used.
            request.data[6] = 0x10; // 4096 in a reply that must not be believed
        }
        return r;
    };
    EXPECT_EQ(scsi_read_capacity(kVolume), 512u);
    ASSERT_TRUE(zero_sectors_LBA(kVolume, 200, 0));
    // The direct call sent command 0 and the clearing sent its own capacity query as command 1, so
    // the first write is command 2. With a believed length of 4096 it would carry 16 blocks.
    EXPECT_EQ(Blocks(fake.scsi.commands[2]), 128u); // after both READ CAPACITYs

    // A default result, with completed not set by the callback, must lead to the same 512 bytes.
    fake.scsi.answer = [](const ScsiRequest&) { return ScsiResult{}; };
    EXPECT_EQ(scsi_read_capacity(kVolume), 512u);
}

TEST(ScsiBlock, SectorWriteTakesTheImageOrPadsALargerBlock) {
    FakePlatform& fake = DeviceWithBlocks(512);
    std::vector<std::uint8_t> image(4096);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Since 7 is odd, 256 bytes in a row all differ, so a block taken from a slightly wrong
        // offset would not match.
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // 4096-byte blocks and a 4096-byte image: the block sent is the image.
    ASSERT_TRUE(write_sector_LBA(kVolume, image, 4096, 77, 4096));
    // 512-byte blocks: one block from the start of the image.
    ASSERT_TRUE(write_sector_LBA(kVolume, std::span(image).first(512), 512, 78, 512));
    // A block larger than the sector: the image followed by zeros.
    ASSERT_TRUE(write_sector_LBA(kVolume, std::span(image).first(512), 512, 79, 4096));

    const auto& c = fake.scsi.commands;
    // Three writes make exactly three commands: the block length is passed in as the last
    // argument, so no capacity query is sent.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(Lba(c[0]), 77u);
    EXPECT_EQ(Blocks(c[0]), 1u);
    EXPECT_EQ(c[0].dataOut, image);
    EXPECT_EQ(c[1].dataOut, std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
    ASSERT_EQ(c[2].dataOut.size(), 4096u);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 512, c[2].dataOut.begin()));
    EXPECT_EQ(std::count(c[2].dataOut.begin() + 512, c[2].dataOut.end(), 0), 4096 - 512);

    // The command now completes but carries a non-zero status, and the write must report failure
    // for that alone.
    fake.scsi.answer = [](const ScsiRequest& request) {
        ScsiResult r = Done(request.data.size());
        r.scsiStatus = 2;
        return r;
    };
    EXPECT_FALSE(write_sector_LBA(kVolume, image, 4096, 77, 4096));
}

// Addresses past 32 bits cannot be put into a 10-byte command: nothing is
// sent rather than a truncated address.
TEST(ScsiBlock, AddressesBeyond32BitsAreNotSent) {
    FakePlatform& fake = DeviceWithBlocks(512);
    std::vector<std::uint8_t> sector(512);
    EXPECT_FALSE(write_sector_LBA(kVolume, sector, 512, 0x100000000ull, 512));
    // The start address still fits, but 1024 bytes are two blocks and the second would be at
    // 0x100000000. The end of the range counts, not just its start.
    EXPECT_FALSE(scsi_write_10(kVolume, 0xFFFFFFFFull, std::vector<std::uint8_t>(1024), 512));
    // This has to be checked before the clearing below, which may send commands of its own.
    EXPECT_TRUE(fake.scsi.commands.empty());
    // Only 256 addresses remain from 0xFFFFFF00 on, so 300 blocks cannot fit. Two pieces of 128
    // would end exactly at 0xFFFFFFFF; the third would start past it.
    EXPECT_FALSE(zero_sectors_LBA(kVolume, 300, 0xFFFFFF00ull));
    for (const RecordedScsi& c : fake.scsi.commands) {
        if (c.cdb[0] != kScsiReadCapacity10) {
            // The sum is made in 64 bits, because in 32 bits a range past the end would wrap to a
            // small number and pass.
            EXPECT_LE(std::uint64_t{Lba(c)} + Blocks(c) - 1, 0xFFFFFFFFull);
        }
    }
}

} // namespace
