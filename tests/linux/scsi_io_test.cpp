// SG_IO request building and status decoding, ATA PASS-THROUGH (16)
// building and register decoding, the write window of volume handles, and the
// block-command emulation for devices that refuse SG_IO, run on a file.

#include "platform/linux/linux_passthrough.h"
#include "platform/linux/scsi_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using linuxbackend::BuildSgIo;
using linuxbackend::DecodeSgIo;
using platform::DataDirection;

// Each row is turned into a request, and the header is compared field by field. The direction
// follows the data as well as the request: In with no bytes becomes SG_DXFER_NONE, while
// Unspecified with 64 bytes becomes SG_DXFER_TO_FROM_DEV. Data with an explicit None is an error
// instead.
TEST(SgIoRequest, DirectionLengthAndTimeout) {
    struct Row {
        std::size_t cdbBytes;
        DataDirection direction;
        std::size_t dataBytes;
        std::uint32_t timeoutSeconds;
        int error; // 0: built
        int sgDirection;
        unsigned timeoutMs;
    };
    // Seconds become milliseconds, so 3 gives 3000. The large row would need 5000000 * 1000 =
    // 5000000000, more than an unsigned int holds, and has to stop at UINT_MAX instead of wrapping
    // to a much shorter time-out. Zero stays zero.
    const Row rows[] = {
        {16, DataDirection::In, 512, 3, 0, SG_DXFER_FROM_DEV, 3000},
        {10, DataDirection::Out, 4096, 10, 0, SG_DXFER_TO_DEV, 10000},
        {16, DataDirection::None, 0, 0, 0, SG_DXFER_NONE, 0},
        {16, DataDirection::Unspecified, 0, 3, 0, SG_DXFER_NONE, 3000},
        {16, DataDirection::Unspecified, 64, 3, 0, SG_DXFER_TO_FROM_DEV, 3000},
        {12, DataDirection::In, 0, 1, 0, SG_DXFER_NONE, 1000},
        {6, DataDirection::In, 36, 5000000, 0, SG_DXFER_FROM_DEV, UINT_MAX},
        {16, DataDirection::None, 8, 3, EINVAL, 0, 0}, // data with no data phase
        {5, DataDirection::None, 0, 3, EINVAL, 0, 0},  // command block too short
        {17, DataDirection::None, 0, 3, EINVAL, 0, 0}, // and too long
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cdbBytes << " bytes, " << row.dataBytes << " data");
        // The header points into these buffers, as the cmdp and sbp checks below show, so they
        // must live until the last check of the row. The fill value 0x12 plays no part in the
        // expectations.
        std::vector<std::uint8_t> cdb(row.cdbBytes, 0x12);
        std::vector<std::uint8_t> data(row.dataBytes);
        std::array<std::uint8_t, 32> sense{};
        platform::ScsiRequest request;
        request.cdb = cdb;
        request.direction = row.direction;
        request.data = data;
        request.timeoutSeconds = row.timeoutSeconds;
        int error = 0;
        const auto header = BuildSgIo(request, sense, &error);
        // A refused request yields no header, so the row ends before anything is dereferenced. Its
        // last two columns are placeholders that are not compared.
        if (row.error != 0) {
            EXPECT_FALSE(header);
            EXPECT_EQ(error, row.error);
            continue;
        }
        ASSERT_TRUE(header);
        EXPECT_EQ(header->interface_id, 'S');
        EXPECT_EQ(header->dxfer_direction, row.sgDirection);
        EXPECT_EQ(header->cmd_len, row.cdbBytes);
        EXPECT_EQ(header->cmdp, cdb.data());
        EXPECT_EQ(header->dxfer_len, row.dataBytes);
        EXPECT_EQ(header->timeout, row.timeoutMs);
        EXPECT_EQ(header->mx_sb_len, 32);
        EXPECT_EQ(header->sbp, sense.data());
    }
}

// A command that took its whole time-out went unanswered, whatever status
// the kernel's recovery left on it; one that ended sooner keeps its own.
TEST(SgIoResult, ACommandThatRanItsTimeOutWentUnanswered) {
    // Both times are in milliseconds. The limit itself counts as run out: 3000 of 3000 gives
    // ETIMEDOUT, 2999 does not. The same host code 0x08 gives ETIMEDOUT after 3011 ms but EIO
    // after 120 ms, so the duration has to be weighed before the host code. A timeout of 0
    // switches the rule off, or the 5000 ms row would fail.
    struct Row {
        unsigned int timeout, duration;
        unsigned short host;
        unsigned char status;
        bool completed;
        std::uint32_t error;
    } const rows[] = {
        {3000, 3004, 0x03, 0, false, ETIMEDOUT}, // bulk-only: DID_TIME_OUT
        {3000, 3011, 0x08, 0, false, ETIMEDOUT}, // UAS: DID_RESET from the device reset
        {3000, 3000, 0x05, 0, false, ETIMEDOUT}, // DID_ABORT
        {3000, 3002, 0, 2, false, ETIMEDOUT},    // a status left by the recovery
        {3000, 120, 0x08, 0, false, EIO},        // reset early: not a time-out
        {3000, 2999, 0, 0, true, 0},             // answered just in time
        {0, 5000, 0, 0, true, 0},                // no time-out set
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "duration " << row.duration << " host " << row.host);
        sg_io_hdr_t header{};
        header.timeout = row.timeout;
        header.duration = row.duration;
        header.host_status = row.host;
        header.status = row.status;
        header.dxfer_len = 512;
        std::array<std::uint8_t, 32> sense{};
        const auto result = DecodeSgIo(header, 0, sense, 32);
        EXPECT_EQ(result.completed, row.completed);
        EXPECT_EQ(result.error.code, row.error);
    }
}

// A row completes when the ioctl, the host and the driver report no failure; a check condition
// still counts as completed, with its status and sense handed on. Driver value 0x08 accompanies
// sense data and is no error, unlike 0x06 and 0x04.
TEST(SgIoResult, CompletionStatusSenseAndErrors) {
    struct Row {
        int ioctlError;
        unsigned char status;
        unsigned short host;
        unsigned short driver;
        unsigned char senseWritten;
        int resid;
        std::size_t senseWanted;
        bool completed;
        std::uint8_t scsiStatus;
        std::uint32_t error;
        std::size_t senseBytes;
        std::size_t transferred;
    };
    // The bytes transferred are the 512 requested less the residue: 312 left over gives 200. A
    // residue of -4 would give 516, more than was asked for, so it is ignored and 512 stands.
    // Sense length is the smaller of what was written and what was wanted: 18 and 32 give 18, 18
    // and 8 give 8.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0, 32, true, 0, 0, 0, 512},           // good
        {0, 2, 0, 0x08, 18, 512, 32, true, 2, 0, 18, 0},      // check condition with sense
        {0, 2, 0, 0x08, 18, 512, 8, true, 2, 0, 8, 0},        // sense cut to what was asked
        {0, 2, 0, 0x08, 18, 512, 0, true, 2, 0, 0, 0},        // no sense wanted
        {0, 0, 0, 0, 0, 312, 32, true, 0, 0, 0, 200},         // short transfer
        {0, 0, 0, 0, 0, -4, 32, true, 0, 0, 0, 512},          // nonsense residue
        {0, 0, 0x03, 0, 0, 0, 32, false, 0, ETIMEDOUT, 0, 0}, // DID_TIME_OUT
        {0, 0, 0x01, 0, 0, 0, 32, false, 0, ENODEV, 0, 0},    // DID_NO_CONNECT
        {0, 0, 0x07, 0, 0, 0, 32, false, 0, EIO, 0, 0},       // DID_ERROR
        {0, 0, 0, 0x06, 0, 0, 32, false, 0, ETIMEDOUT, 0, 0}, // driver time-out
        {0, 0, 0, 0x04, 0, 0, 32, false, 0, EIO, 0, 0},       // driver error
        {EINVAL, 0, 0, 0, 0, 0, 32, false, 0, EINVAL, 0, 0},  // refused (loop)
        {EPERM, 0, 0, 0, 0, 0, 32, false, 0, EPERM, 0, 0},    // no CAP_SYS_RAWIO
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status " << int(row.status) << " host " << row.host
                                        << " driver " << row.driver << " ioctl " << row.ioctlError);
        // Timeout and duration stay zero, which keeps the elapsed-time rule out of this test. The
        // time-outs expected here come from the host or driver code alone.
        sg_io_hdr_t header{};
        header.status = row.status;
        header.host_status = row.host;
        header.driver_status = row.driver;
        header.sb_len_wr = row.senseWritten;
        header.resid = row.resid;
        header.dxfer_len = 512;
        std::array<std::uint8_t, 32> sense{};
        for (std::size_t i = 0; i < sense.size(); ++i) {
            // Neighbouring bytes differ, running from 0x70 to 0x8F, so a copy that starts at the
            // wrong offset fails the comparison below.
            sense[i] = static_cast<std::uint8_t>(0x70 + i);
        }
        const auto result = DecodeSgIo(header, row.ioctlError, sense, row.senseWanted);
        EXPECT_EQ(result.completed, row.completed);
        EXPECT_EQ(result.error.code, row.error);
        if (row.completed) {
            EXPECT_EQ(result.scsiStatus, row.scsiStatus);
            // The length is asserted before the loop because the loop indexes the local array by
            // the result's size; a wrong length ends the test here.
            ASSERT_EQ(result.sense.size(), row.senseBytes);
            for (std::size_t i = 0; i < result.sense.size(); ++i) {
                EXPECT_EQ(result.sense[i], sense[i]);
            }
            EXPECT_EQ(result.transferred, row.transferred);
        }
    }
}

TEST(AtaPassThrough, CommandBlocks) {
    using platform::kAtaFlags48Bit;
    using platform::kAtaFlagsDataIn;
    using platform::kAtaFlagsDataOut;
    using platform::kAtaFlagsDrdyRequired;
    using platform::kAtaFlagsUseDma;
    // Registers are listed in the order features or error, count, LBA low, mid and high, device,
    // command or status, and a last byte that is zero throughout. With 48-bit commands, previous
    // holds the high-order byte of each pair.
    struct Row {
        const char* what;
        std::uint16_t flags;
        platform::AtaRegisters current;
        platform::AtaRegisters previous;
        std::size_t dataBytes;
        std::array<std::uint8_t, 16> cdb;
    };
    // Byte 1 is the SAT protocol shifted left by one, plus 1 for 48-bit: DMA is 6, so READ DMA EXT
    // gives 6 * 2 + 1 = 0x0D. Byte 2 is 0x20 to ask for the registers back, plus 0x06 when data
    // moves, counted in blocks by the count field, plus 0x08 when it moves towards the host. PIO
    // in thus gives 0x2E, PIO out 0x26, no data 0x20. From byte 3 on, each high-order byte
    // precedes its low-order one: count 8 with previous 0 becomes 0, 8.
    const Row rows[] = {
        {"IDENTIFY DEVICE",
         kAtaFlagsDrdyRequired | kAtaFlagsDataIn,
         {0, 1, 0, 0, 0, 0xA0, 0xEC, 0},
         {},
         512,
         {0x85, 0x08, 0x2E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0}},
        {"READ DMA EXT",
         kAtaFlagsDataIn | kAtaFlags48Bit | kAtaFlagsUseDma,
         {0, 8, 0x10, 0x20, 0x30, 0x40, 0x25, 0},
         {0, 0, 0x01, 0x02, 0x03, 0, 0, 0},
         4096,
         {0x85, 0x0D, 0x2E, 0, 0, 0, 8, 0x01, 0x10, 0x02, 0x20, 0x03, 0x30, 0x40, 0x25, 0}},
        {"WRITE SECTORS",
         kAtaFlagsDataOut,
         {0, 1, 5, 0, 0, 0xE0, 0x30, 0},
         {},
         512,
         {0x85, 0x0A, 0x26, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0xE0, 0x30, 0}},
        {"FLUSH CACHE",
         kAtaFlagsDrdyRequired,
         {0, 0, 0, 0, 0, 0xA0, 0xE7, 0},
         {},
         0,
         {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xE7, 0}},
        {"SET FEATURES, 48-bit registers",
         kAtaFlags48Bit,
         {0x02, 0, 0, 0, 0, 0xA0, 0xEF, 0},
         {0x77, 0, 0, 0, 0, 0, 0, 0},
         0,
         {0x85, 0x07, 0x20, 0x77, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xEF, 0}},
        {"data-in flag without a buffer",
         kAtaFlagsDataIn,
         {0, 0, 0, 0, 0, 0xA0, 0xE5, 0},
         {},
         0,
         {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xE5, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The buffer size matters as much as the flags: with the data-in flag but no bytes, the
        // last row must come out as a non-data command.
        std::vector<std::uint8_t> data(row.dataBytes);
        platform::AtaRequest request;
        request.ataFlags = row.flags;
        request.current = row.current;
        request.previous = row.previous;
        request.data = data;
        EXPECT_EQ(linuxbackend::BuildAtaPassThrough16(request), row.cdb);
    }
}

TEST(AtaPassThrough, ReturnedRegistersAndOutcome) {
    // Descriptor-format sense with an ATA Status Return descriptor.
    std::vector<std::uint8_t> descriptor = {0x72, 0x01, 0x00, 0x1D, 0,    0,    0,    14,
                                            0x09, 0x0C, 0x01, 0x04, 0x11, 0x22, 0x33, 0x44,
                                            0x55, 0x66, 0x77, 0x88, 0xE0, 0x51};
    // Fixed-format sense as libata writes it (VALID bit set).
    std::vector<std::uint8_t> fixed(18, 0);
    // Unlike the descriptor, fixed format has one byte for count and for each LBA part, at 6 and 9
    // to 11. High-order values cannot be carried in full, hence the empty previous registers
    // expected for this row. Byte 7 gives the 10 bytes that follow the first 8, 18 in all.
    fixed[0] = 0xF0;
    fixed[2] = 0x0B;
    fixed[3] = 0x04; // error
    fixed[4] = 0x51; // status
    fixed[5] = 0xE0; // device
    fixed[6] = 0x22; // count
    fixed[7] = 10;
    fixed[9] = 0x44;
    fixed[10] = 0x66;
    fixed[11] = 0x88;
    // Also fixed format, but with key 5, illegal request. It must be taken as a refusal of the
    // pass-through and not misread as returned registers.
    std::vector<std::uint8_t> illegal = linuxbackend::FixedSense(0x05, 0x24, 0x00);
    // Well-formed descriptor sense whose one descriptor has type 0x02, not the 0x09 of an ATA
    // Status Return, so it holds no registers to decode.
    std::vector<std::uint8_t> noAtaDescriptor = {0x72, 0x05, 0x24, 0x00, 0, 0,
                                                 0,    4,    0x02, 0x02, 0, 0};

    struct Row {
        const char* what;
        bool completed;
        std::uint8_t status;
        std::vector<std::uint8_t> sense;
        bool ataCompleted;
        std::uint32_t error;
        platform::AtaRegisters current;
        platform::AtaRegisters previous;
    };
    // An ATA error is not a failed request: status 0x51 has the error bit set, yet the command
    // completed and the caller reads the registers. A good SCSI status without sense leaves
    // nothing to read, so 0x50, ready and without error, stands in for the status register. A
    // refusal becomes EOPNOTSUPP, which tells it apart from a busy device, EIO.
    const Row rows[] = {
        {"descriptor",
         true,
         2,
         descriptor,
         true,
         0,
         {0x04, 0x22, 0x44, 0x66, 0x88, 0xE0, 0x51, 0},
         {0, 0x11, 0x33, 0x55, 0x77, 0, 0, 0}},
        {"fixed", true, 2, fixed, true, 0, {0x04, 0x22, 0x44, 0x66, 0x88, 0xE0, 0x51, 0}, {}},
        {"good without registers", true, 0, {}, true, 0, {0, 0, 0, 0, 0, 0, 0x50, 0}, {}},
        {"pass-through refused", true, 2, illegal, false, EOPNOTSUPP, {}, {}},
        {"sense without ATA descriptor", true, 2, noAtaDescriptor, false, EOPNOTSUPP, {}, {}},
        {"busy", true, 0x08, {}, false, EIO, {}, {}},
        {"not completed", false, 0, {}, false, ETIMEDOUT, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform::ScsiResult scsi;
        scsi.completed = row.completed;
        scsi.scsiStatus = row.status;
        scsi.sense = row.sense;
        // An error from the transport has to pass through unchanged; the last row expects this
        // same code in the ATA result.
        if (!row.completed) {
            scsi.error.code = ETIMEDOUT;
        }
        const auto ata = linuxbackend::DecodeAtaResult(scsi);
        EXPECT_EQ(ata.completed, row.ataCompleted);
        EXPECT_EQ(ata.error.code, row.error);
        if (row.ataCompleted) {
            EXPECT_EQ(ata.current, row.current);
            EXPECT_EQ(ata.previous, row.previous);
        }
    }
    // Truncated descriptors carry nothing.
    platform::AtaRegisters current{}, previous{};
    // Byte 7 still promises 14 bytes after the 8-byte header, 22 in all, but 15 are present. The
    // decoder has to go by the real size, or it would read past the end. The 5-byte case below
    // does not even hold a full header.
    std::vector<std::uint8_t> cut(descriptor.begin(), descriptor.begin() + 15);
    cut[7] = 14;
    EXPECT_FALSE(linuxbackend::DecodeAtaRegisters(cut, current, previous));
    EXPECT_FALSE(
        linuxbackend::DecodeAtaRegisters(std::vector<std::uint8_t>(5, 0x72), current, previous));
}

TEST(VolumeWriteWindow, BlockWritesStayInsideTheVolume) {
    struct Row {
        std::vector<std::uint8_t> cdb;
        bool inside;
    };
    // The window is blocks 100 to 199. In the first WRITE (16) row the address is 2^32 + 100: cut
    // to 32 bits it would be 100 and look inside, so the whole 64-bit field must count. The WRITE
    // (10) at 0xFFFFFFFF with 0xFFFF blocks likewise overflows a 32-bit sum. Reads pass at any
    // address here, and a write too short to hold its length is refused, since its extent is
    // unknown.
    const Row rows[] = {
        {{0x2A, 0, 0, 0, 0, 100, 0, 0, 8, 0}, true},                    // WRITE (10) 100+8
        {{0x2A, 0, 0, 0, 0, 99, 0, 0, 1, 0}, false},                    // one block before
        {{0x2A, 0, 0, 0, 0, 199, 0, 0, 1, 0}, true},                    // the last block
        {{0x2A, 0, 0, 0, 0, 199, 0, 0, 2, 0}, false},                   // past the end
        {{0x2A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0}, false},   // no wrap-around
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, true},                      // READ (10) anywhere
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},                      // READ CAPACITY
        {{0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0}, false}, // WRITE (16) far away
        {{0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 150, 0, 0, 0, 1, 0, 0}, true},
        {{0x0A, 0, 0, 120, 4, 0}, true}, // WRITE (6)
        {{0x0A, 0, 0, 10, 4, 0}, false},
        {{0x41, 0, 0, 0, 0, 50, 0, 0, 1, 0}, false}, // WRITE SAME (10)
        {{0x2A, 0, 0, 0, 0, 100}, false},            // cut short: refused
    };
    for (const Row& row : rows) {
        EXPECT_EQ(linuxbackend::WriteInside(row.cdb, 100, 100), row.inside)
            << "opcode " << std::hex << int(row.cdb[0]);
    }
}

// Gives each test a fresh file of zeroes in place of a block device, with the process number in
// its name so that parallel runs don't share it. Run sends one command to the emulation and
// ExpectSense checks a refusal. The file is 1 MiB in 512-byte blocks, 2048 in all, so the last
// valid block is 0x7FF; the addresses in the tests depend on that.
class Emulation : public ::testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("tarvo-emulation-" + std::to_string(::getpid())))
                   .string();
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        device.fd = fd;
        device.sizeBytes = 1 << 20;
        device.blockSize = 512;
    }
    void TearDown() override {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Taking the command block by value keeps its bytes alive for the whole call, also when a test
    // passes a braced list. EINVAL plays the error that SG_IO was refused with, which comes back
    // for commands the emulation does not handle.
    platform::ScsiResult Run(std::vector<std::uint8_t> cdb, DataDirection direction,
                             std::span<std::uint8_t> data) {
        platform::ScsiRequest request;
        request.cdb = cdb;
        request.direction = direction;
        request.data = data;
        request.senseLength = 32;
        return linuxbackend::EmulateBlockCommand(device, request, EINVAL);
    }
    // A refusal by the emulated device is a completed command with status 2, check condition. The
    // key is at byte 2 and the additional code at byte 12 of fixed-format sense, so the size is
    // asserted before either is read.
    static void ExpectSense(const platform::ScsiResult& result, std::uint8_t key,
                            std::uint8_t asc) {
        EXPECT_TRUE(result.completed);
        EXPECT_EQ(result.scsiStatus, 2);
        ASSERT_GE(result.sense.size(), 14u);
        EXPECT_EQ(result.sense[2], key);
        EXPECT_EQ(result.sense[12], asc);
    }

    std::string path;
    int fd = -1;
    linuxbackend::EmulatedDevice device;
};

TEST_F(Emulation, CapacityReadWriteAndVerify) {
    std::vector<std::uint8_t> capacity(8);
    auto result = Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, capacity);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    // READ CAPACITY returns the last block's address, not the number of blocks: 2048 - 1 = 0x7FF,
    // then the block size 512 = 0x200, both big-endian. The 16-byte form below widens the address
    // to 8 bytes, which moves the block size to bytes 8 to 11.
    EXPECT_EQ(capacity, (std::vector<std::uint8_t>{0, 0, 0x07, 0xFF, 0, 0, 0x02, 0x00}));

    std::vector<std::uint8_t> capacity16(32);
    result =
        Run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, DataDirection::In, capacity16);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(capacity16[7], 0xFF);
    EXPECT_EQ(capacity16[10], 0x02);

    std::vector<std::uint8_t> written(1024);
    for (std::size_t i = 0; i < written.size(); ++i) {
        written[i] = static_cast<std::uint8_t>(i * 7);
    }
    // Block 0x7FE is 2046, and 2046 + 2 = 2048 is exactly the end, so this also proves that the
    // range check admits the last block.
    result = Run({0x2A, 0, 0, 0, 0x07, 0xFE, 0, 0, 2, 0}, DataDirection::Out,
                 written); // the last two blocks
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    EXPECT_EQ(result.transferred, 1024u);
    std::vector<std::uint8_t> read(1024);
    result = Run({0x28, 0, 0, 0, 0x07, 0xFE, 0, 0, 2, 0}, DataDirection::In, read);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(read, written);
    std::vector<std::uint8_t> onDisk(1024);
    // Reading the file directly catches an offset mistake that the emulated write and read might
    // share. The offset 1048576 - 1024 equals 2046 * 512.
    ASSERT_EQ(::pread(fd, onDisk.data(), onDisk.size(), (1 << 20) - 1024), 1024);
    EXPECT_EQ(onDisk, written);

    // VERIFY (16) has its length in bytes 10 to 13, here 0x800 = 2048 blocks, so the whole device
    // is checked in one command without a data buffer.
    result = Run({0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0}, DataDirection::None, {});
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.scsiStatus, 0);
    result = Run({0x00, 0, 0, 0, 0, 0}, DataDirection::None, {});
    EXPECT_EQ(result.scsiStatus, 0);
}

// Sense key 5 is an illegal request; code 0x21 means the address is out of range, 0x24 an invalid
// field in the command block.
TEST_F(Emulation, RefusalsAndSense) {
    std::vector<std::uint8_t> block(512);
    ExpectSense(Run({0x2A, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0}, DataDirection::Out, block), 5,
                0x21); // past the end
    // One block at 0x7FF would fit, two do not. The 512-byte buffer is too small for two blocks as
    // well, so expecting 0x21 also fixes the order: the range is checked before the buffer.
    ExpectSense(Run({0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, DataDirection::In, block), 5,
                0x21); // runs past it
    ExpectSense(Run({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, DataDirection::In, block), 5,
                0x24); // buffer too small
    ExpectSense(Run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::Out, block), 5,
                0x24); // wrong direction
    // Bit 0x02 in byte 1 asks VERIFY to compare the medium with data from the caller, which the
    // emulation answers as an invalid field.
    ExpectSense(Run({0x2F, 0x02, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::None, {}), 5,
                0x24); // byte check
    std::vector<std::uint8_t> small(4);
    ExpectSense(Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In, small), 5, 0x24);
    // Commands outside the block set: the device refused SG_IO.
    std::vector<std::uint8_t> inquiry(36);
    // INQUIRY is not answered with made-up sense: the result stays uncompleted and carries the
    // EINVAL passed by Run, so the caller sees why SG_IO itself failed. The ATA pass-through below
    // is left uncompleted too, even though its buffer and direction fit.
    auto result = Run({0x12, 0, 0, 0, 36, 0}, DataDirection::In, inquiry);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error.code, static_cast<std::uint32_t>(EINVAL));
    result = Run({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0}, DataDirection::In,
                 block);
    EXPECT_FALSE(result.completed);
}

} // namespace
