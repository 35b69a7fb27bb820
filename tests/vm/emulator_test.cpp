// The device emulator without QEMU: the bulk-only and UAS transports driven
// packet by packet, the SCSI target's own commands and faults, the bench's
// placement on QEMU's buses, and the control commands.

#include "emulator/bench_layout.h"
#include "emulator/emulator.h"
#include "emulator/scsi_target.h"
#include "emulator/storage_function.h"
#include "platform/sim/bench.h"
#include "platform/sim/bridge.h"
#include "platform/sim/machine.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace emu {
namespace {

// Drives the emulator's parts directly and checks the bytes and statuses they answer with. Packets
// enter a StorageFunction through Bulk, which hands the SCSI command to its ScsiTarget; that works
// on a sim::Machine and its bridge, and the replies come back from the same call or stay due until
// a later one. The fixtures build this chain from a bench text, with device 0 speaking bulk-only
// and device 1 UAS. The last tests create a whole Emulator and use its text commands and control
// socket. Order counts: a bulk-only command goes wrapper, data, status, and UAS requests may wait
// for their command.
const char* kBench = R"({
  "disks": [ { "id": "d1", "sectors": 4096 }, { "id": "d2", "sectors": 4096 } ],
  "controllers": [ { "id": "x", "rootHub": { "name": "R", "ports": [
    { "device": { "id": "bot", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S1",
        "bridge": { "chipTag": "j339", "dialects": [2], "vendor": "Halvern", "product": "Portable Drive", "revision": "0100" },
        "drive": { "model": "HALVERN TEST", "serial": "D1", "firmware": "F1" }, "disk": "d1" } },
    { "hub": { "name": "H", "ports": [ {}, { "device": { "id": "uas", "vendorId": "0x3F1A",
        "productId": "0x0541", "speed": 3, "transport": "uas", "serial": "S2",
        "bridge": { "chipTag": "j339", "dialects": [2] },
        "drive": { "model": "HALVERN UAS", "serial": "D2", "firmware": "F1" }, "disk": "d2" } } ] } },
    { "device": { "id": "bad,id", "vendorId": "1", "productId": "2" } }
  ] } } ]
})";

// Builds one target and one function for each placed device of kBench. functions[0] is the
// bulk-only device with disk d1, functions[1] the UAS device behind the hub with disk d2.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvo-emu-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        auto load = sim::LoadBenchText(kBench, "bench");
        ASSERT_TRUE(load.bench) << load.error;
        bench = *load.bench;
        std::string error;
        sim::MachineOptions options;
        options.stateDir = folder;
        machine = sim::Machine::Create(bench, options, &error);
        ASSERT_TRUE(machine) << error;
        bridge = sim::BridgeEmulator::Create(*machine);
        log = std::make_unique<CommandLog>((folder / "emu.log").string());
        layout = LayoutOf(machine->bench());
        // The bench has three devices, but the one with a comma in its id is not placed. The tests
        // index functions 0 and 1, so the count is settled here.
        ASSERT_EQ(layout.devices.size(), 2u);
        for (const PlacedDevice& d : layout.devices) {
            targets.push_back(std::make_unique<ScsiTarget>(*machine, *bridge, *d.desc, *log));
            // The function is built on the target just added. Both vectors hold pointers, so a
            // target keeps its address when the vector grows.
            functions.push_back(std::make_unique<StorageFunction>(*targets.back(), *d.desc, *log));
        }
    }
    void TearDown() override {
        // The functions go first because they were built on the targets, and the folder last
        // because the machine keeps its state there.
        functions.clear();
        targets.clear();
        machine.reset();
        std::filesystem::remove_all(folder);
    }

    // Builds the 31-byte command wrapper of the bulk-only transport: signature, tag at 4, data
    // length at 8, direction at 12, CDB length at 14, CDB from 15. The integers are copied as they
    // lie in memory, which gives the little-endian order of the wire on a little-endian host. The
    // CDB may have 16 bytes at most, as 15 + 16 = 31.
    static std::vector<std::uint8_t> Cbw(std::uint32_t tag, std::uint32_t length, bool in,
                                         std::vector<std::uint8_t> cdb) {
        std::vector<std::uint8_t> cbw(31, 0);
        std::memcpy(cbw.data(), "USBC", 4);
        std::memcpy(cbw.data() + 4, &tag, 4);
        std::memcpy(cbw.data() + 8, &length, 4);
        cbw[12] = in ? 0x80 : 0x00;
        cbw[14] = static_cast<std::uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        return cbw;
    }

    // One bulk-only command: its data in (or out) and the CSW status.
    struct BotResult {
        std::vector<std::uint8_t> data;
        int status = -1;
        std::uint32_t residue = 0;
    };
    // Runs one command through its stages: wrapper to endpoint 0x02, data on 0x81 or 0x02, then
    // the 13-byte status wrapper from 0x81. A length of 0 skips the data stage. The status stays
    // -1 when no proper status wrapper came, so it cannot be taken for 0, passed, or 1, failed.
    BotResult Bot(StorageFunction& f, std::vector<std::uint8_t> cdb, std::uint32_t length, bool in,
                  std::vector<std::uint8_t> out = {}) {
        BotResult r;
        auto replies = f.Bulk(1, 0x02, 0, 31, Cbw(7, length, in, cdb));
        EXPECT_EQ(replies.size(), 1u);
        if (length != 0 && in) {
            replies = f.Bulk(2, 0x81, 0, length, {});
            EXPECT_EQ(replies.size(), 1u);
            r.data = replies.at(0).data;
        } else if (length != 0) {
            replies = f.Bulk(2, 0x02, 0, length, out);
            // For data out the reply carries no bytes, just the count the device took, which must
            // be the whole of it.
            EXPECT_EQ(replies.at(0).length, out.size());
        }
        replies = f.Bulk(3, 0x81, 0, 13, {});
        EXPECT_EQ(replies.size(), 1u);
        const auto& csw = replies.at(0).data;
        EXPECT_EQ(csw.size(), 13u);
        // The expectation above does not stop the function, so this test keeps the reads below
        // inside the buffer.
        if (csw.size() == 13) {
            EXPECT_EQ(std::memcmp(csw.data(), "USBS", 4), 0);
            std::uint32_t tag = 0;
            std::memcpy(&tag, csw.data() + 4, 4);
            // The tag that Cbw was given above: the status must belong to this command.
            EXPECT_EQ(tag, 7u);
            std::memcpy(&r.residue, csw.data() + 8, 4);
            r.status = csw[12];
        }
        return r;
    }

    std::filesystem::path folder;
    sim::Bench bench;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<sim::BridgeEmulator> bridge;
    std::unique_ptr<CommandLog> log;
    BenchLayout layout;
    std::vector<std::unique_ptr<ScsiTarget>> targets;
    std::vector<std::unique_ptr<StorageFunction>> functions;
};

// Each command depends on what earlier ones left: the read returns the block just written, and the
// sense data describe the command that failed last.
TEST_F(EmulatorTest, BulkOnlyCarriesInquiryBlocksAndSense) {
    StorageFunction& f = *functions[0];
    auto inquiry = Bot(f, {0x12, 0, 0, 0, 56, 0}, 56, true);
    EXPECT_EQ(inquiry.status, 0);
    ASSERT_EQ(inquiry.data.size(), 56u);
    // The vendor field starts at byte 8 of the INQUIRY data. Byte 36 begins the vendor-specific
    // part, where the bench's chipTag appears.
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 15), "Halvern");
    EXPECT_EQ(std::string(inquiry.data.begin() + 36, inquiry.data.begin() + 40), "j339");

    // WRITE (16) then READ (10) of the same block; READ CAPACITY (16).
    std::vector<std::uint8_t> block(512, 0x5A);
    // WRITE (16) has its block address in bytes 2 to 9 and its count in bytes 10 to 13: block 9,
    // one block. The READ (10) below names the same block in bytes 2 to 5.
    EXPECT_EQ(Bot(f, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0}, 512, false, block).status,
              0);
    const auto read = Bot(f, {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, true);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, block);
    const auto capacity = Bot(f, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true);
    ASSERT_EQ(capacity.data.size(), 32u);
    // The first 8 bytes are the address of the last block, most significant byte first: 4096
    // sectors end at 4095, or 0x0FFF, so the two low bytes are 0x0F and 0xFF.
    EXPECT_EQ(capacity.data[6], 0x0F); // last block 4095
    EXPECT_EQ(capacity.data[7], 0xFF);

    // An unknown command: failed CSW with the whole length left, then the sense.
    const auto unknown = Bot(f, {0xC7, 0, 0, 0, 0, 0}, 8, true);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.residue, 8u);
    const auto sense = Bot(f, {0x03, 0, 0, 0, 18, 0}, 18, true);
    ASSERT_EQ(sense.data.size(), 18u);
    // In fixed-format sense data byte 2 holds the key, here ILLEGAL REQUEST, and byte 12 the
    // additional code, here INVALID COMMAND OPERATION CODE.
    EXPECT_EQ(sense.data[2], 0x05);
    EXPECT_EQ(sense.data[12], 0x20);
    // Reading the sense clears it, so the same request now reports key 0, NO SENSE.
    EXPECT_EQ(Bot(f, {0x03, 0, 0, 0, 18, 0}, 18, true).data[2], 0x00) << "read once";

    // Reading past the end: LOGICAL BLOCK ADDRESS OUT OF RANGE.
    EXPECT_EQ(Bot(f, {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 512, true).status, 1);
    EXPECT_EQ(Bot(f, {0x03, 0, 0, 0, 18, 0}, 18, true).data[12], 0x21);
}

// Status 4 is the stall of the usbredir protocol. Three requests out of turn get it: a wrong
// signature, a wrapper of 30 bytes, and a status request with no command before it. The good
// command after them passes without a reset in between.
TEST_F(EmulatorTest, BulkOnlyStallsAMalformedWrapper) {
    StorageFunction& f = *functions[0];
    auto cbw = Cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0});
    cbw[0] = 'X';
    EXPECT_EQ(f.Bulk(1, 0x02, 0, 31, cbw).at(0).status, 4);
    EXPECT_EQ(f.Bulk(2, 0x02, 0, 30, std::vector<std::uint8_t>(30, 0)).at(0).status, 4);
    EXPECT_EQ(f.Bulk(3, 0x81, 0, 13, {}).at(0).status, 4) << "no status without a command";
    EXPECT_EQ(Bot(f, {0x00, 0, 0, 0, 0, 0}, 0, false).status, 0) << "and it carries on";
}

// Builds a UAS command IU: id 1, the tag in bytes 2 and 3 with the high byte first, the CDB from
// byte 16. A nonzero lun goes into the last byte of the LUN field, bytes 8 to 15. The CDB must fit
// the 16 bytes left.
std::vector<std::uint8_t> CommandIu(std::uint16_t tag, std::vector<std::uint8_t> cdb,
                                    std::uint8_t lun = 0) {
    std::vector<std::uint8_t> iu(32, 0);
    iu[0] = 0x01;
    iu[2] = static_cast<std::uint8_t>(tag >> 8);
    iu[3] = static_cast<std::uint8_t>(tag);
    iu[15] = lun;
    std::copy(cdb.begin(), cdb.end(), iu.begin() + 16);
    return iu;
}

// Endpoint 0x04 takes commands, 0x83 gives status, 0x85 data in and 0x06 data out; on the last
// three the stream number equals the tag of the command. The request ids differ throughout, so
// each reply can be matched to its request.
TEST_F(EmulatorTest, UasAnswersOnTheStreamOfEachTag) {
    StorageFunction& f = *functions[1];
    ASSERT_TRUE(f.uas());
    f.SetAlternate(0, 1);
    // Status and data requests come before the command, as the kernel sends them.
    EXPECT_TRUE(f.Bulk(10, 0x83, 3, 96, {}).empty());
    EXPECT_TRUE(f.Bulk(11, 0x85, 3, 36, {}).empty());
    auto replies = f.Bulk(12, 0x04, 0, 32, CommandIu(3, {0x12, 0, 0, 0, 36, 0}));
    // One call releases all three, in a fixed order: the command is acknowledged, the data follow,
    // and the status comes last although its request was first.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].id, 12u); // the command IU taken
    EXPECT_EQ(replies[1].id, 11u); // data on stream 3
    EXPECT_EQ(replies[1].stream, 3u);
    EXPECT_EQ(replies[1].data.size(), 36u);
    EXPECT_EQ(replies[2].id, 10u); // then the sense IU: GOOD, no sense
    ASSERT_GE(replies[2].data.size(), 16u);
    // 0x03 is the id of a sense IU, byte 3 the low half of the tag, and byte 6 the SCSI status.
    EXPECT_EQ(replies[2].data[0], 0x03);
    EXPECT_EQ(replies[2].data[3], 3);
    EXPECT_EQ(replies[2].data[6], 0);

    // A failed command carries its sense data in the sense IU.
    EXPECT_TRUE(f.Bulk(20, 0x83, 4, 96, {}).empty());
    replies = f.Bulk(21, 0x04, 0, 32, CommandIu(4, {0xC7, 0, 0, 0, 0, 0}));
    ASSERT_EQ(replies.size(), 2u);
    const auto& iu = replies[1].data;
    // A header of 16 bytes and 18 bytes of sense data, so an offset in the sense data is found 16
    // further on: the key at 18, the additional code at 28.
    ASSERT_EQ(iu.size(), 16u + 18u);
    EXPECT_EQ(iu[6], 2);   // CHECK CONDITION
    EXPECT_EQ(iu[15], 18); // sense length
    EXPECT_EQ(iu[16 + 2], 0x05);
    EXPECT_EQ(iu[16 + 12], 0x20);

    // A write waits for its data, whichever comes first.
    std::vector<std::uint8_t> block(512, 0xA5);
    EXPECT_TRUE(f.Bulk(30, 0x83, 5, 96, {}).empty());
    replies = f.Bulk(31, 0x04, 0, 32, CommandIu(5, {0x2A, 0, 0, 0, 0, 2, 0, 0, 1, 0}));
    EXPECT_EQ(replies.size(), 1u) << "only the command IU: no data yet";
    replies = f.Bulk(32, 0x06, 5, 512, block);
    // The data are acknowledged first; the write can then run, and its status answers request 30.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].data[6], 0);
    // A second logical unit does not exist.
    EXPECT_TRUE(f.Bulk(40, 0x83, 6, 96, {}).empty());
    EXPECT_TRUE(f.Bulk(41, 0x85, 6, 36, {}).empty());
    replies = f.Bulk(42, 0x04, 0, 32, CommandIu(6, {0x12, 0, 0, 0, 36, 0}, 1));
    ASSERT_EQ(replies.size(), 3u);
    // Still a completed INQUIRY with data: 0x7F in the first byte says that no device can be at
    // this logical unit.
    EXPECT_EQ(replies[1].data.at(0), 0x7F);
    // A cancelled request is answered as such, once.
    EXPECT_TRUE(f.Bulk(50, 0x83, 7, 96, {}).empty());
    // The first cancel takes the request out of the waiting ones, so a second finds nothing to
    // answer.
    ASSERT_EQ(f.Cancel(50).size(), 1u);
    EXPECT_EQ(f.Cancel(50).size(), 0u);
}

TEST_F(EmulatorTest, ACommandAskingMoreThanTheLargestTransferFails) {
    // Bulk-only data in and data out past the bound: a failed CSW with the
    // whole length left, the sense INVALID FIELD IN CDB, and nothing written.
    StorageFunction& f = *functions[0];
    // The largest value the field can hold, and the smallest that lies past the bound.
    for (const std::uint32_t length : {0xFFFFFFFFu, kMaxTransferBytes + 1}) {
        SCOPED_TRACE(length);
        auto replies = f.Bulk(1, 0x02, 0, 31, Cbw(7, length, true, {0x12, 0, 0, 0, 56, 0}));
        ASSERT_EQ(replies.size(), 1u);
        // The wrapper itself is well formed and is taken; the refusal shows only in the status
        // stage, so the host can go through the stages as usual.
        EXPECT_EQ(replies[0].status, 0);
        replies = f.Bulk(2, 0x81, 0, 512, {});
        ASSERT_EQ(replies.size(), 1u);
        // The data request is ended with no bytes instead of being left waiting, which lets the
        // host move on to the status.
        EXPECT_TRUE(replies[0].data.empty());
        replies = f.Bulk(3, 0x81, 0, 13, {});
        ASSERT_EQ(replies.at(0).data.size(), 13u);
        std::uint32_t residue = 0;
        std::memcpy(&residue, replies[0].data.data() + 8, 4);
        // No byte was transferred, so the residue equals the length asked for, even at 0xFFFFFFFF.
        EXPECT_EQ(residue, length);
        EXPECT_EQ(replies[0].data[12], 1);
        const auto sense = Bot(f, {0x03, 0, 0, 0, 18, 0}, 18, true);
        EXPECT_EQ(sense.data.at(2), 0x05);
        EXPECT_EQ(sense.data.at(12), 0x24);
    }
    const std::uint32_t over = kMaxTransferBytes + 512;
    const std::vector<std::uint8_t> data(over, 0x77);
    // One block more than the bound allows; the count 0x8001 in the CDB is 32769 blocks. Bot also
    // expects the data to be taken in full, although the command then fails.
    const auto write = Bot(f, {0x2A, 0, 0, 0, 0, 9, 0, 0x80, 0x01, 0}, over, false, data);
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.residue, over);
    const auto read = Bot(f, {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, true);
    // Block 9 is where the write would have started, and it still reads as zeros.
    EXPECT_EQ(read.data, std::vector<std::uint8_t>(512, 0)) << "nothing of it written";
    EXPECT_EQ(Bot(f, {0x00, 0, 0, 0, 0, 0}, 0, false).status, 0) << "and it carries on";

    // UAS: a data-in request past the bound ends the command with CHECK CONDITION.
    StorageFunction& u = *functions[1];
    u.SetAlternate(0, 1);
    EXPECT_TRUE(u.Bulk(10, 0x83, 3, 96, {}).empty());
    // With UAS the size comes from the data request, since the command IU has no length field of
    // its own. The CDB asks for 65535 blocks, 33553920 bytes.
    EXPECT_TRUE(u.Bulk(11, 0x85, 3, 0xFFFFFFFFu, {}).empty());
    auto replies = u.Bulk(12, 0x04, 0, 32, CommandIu(3, {0x28, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}));
    // The three replies of a normal read: even the refused command answers its data request,
    // empty, before the status.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[1].data.empty());
    ASSERT_GE(replies[2].data.size(), 16u + 13u);
    EXPECT_EQ(replies[2].data[6], 2);
    EXPECT_EQ(replies[2].data[16 + 12], 0x24);
}

// The USB version lies in bytes 2 and 3 of the device descriptor with the low byte first, so 0x00,
// 0x02 reads as 2.00.
TEST_F(EmulatorTest, DescriptorsFollowTheBenchAndTheTransport) {
    const StorageFunction& bot = *functions[0];
    EXPECT_EQ(bot.deviceDescriptor()[2], 0x00);
    EXPECT_EQ(bot.deviceDescriptor()[3], 0x02) << "USB 2.0";
    EXPECT_EQ(bot.endpoints().size(), 2u);
    const StorageFunction& uas = *functions[1];
    EXPECT_EQ(uas.deviceDescriptor()[3], 0x03) << "SuperSpeed declares USB 3";
    // The two bulk-only endpoints and the four of UAS make six.
    EXPECT_EQ(uas.endpoints().size(), 6u);
    int streams = 0;
    for (const EndpointInfo& e : uas.endpoints()) {
        // The command endpoint is the UAS one without streams, which is why three and not four are
        // counted.
        streams += e.maxStreams == 32 ? 1 : 0;
    }
    EXPECT_EQ(streams, 3) << "status, data in, data out";
    const auto& c = uas.configurationDescriptor();
    // The total length field in bytes 2 and 3, low byte first; a host reads that many bytes, so it
    // must match the descriptor's real size.
    EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
}

// Two kinds of fault: one bound to a range of blocks and one that counts commands. The second
// removes the device, so it has to be the last thing done to it.
TEST_F(EmulatorTest, FaultsOfTheBenchAndOfTheDevice) {
    ScsiTarget& t = *targets[0];
    sim::FaultDesc write;
    write.target = "disk:d1";
    write.operation = "write";
    write.kind = "scsiStatus";
    write.lba = 100;
    // Covers blocks 100 and 101. Block 99 is the last one before the range and 101 the last one
    // inside it.
    write.blocks = 2;
    machine->AddFault(write);
    std::vector<std::uint8_t> block(512, 1);
    const std::uint8_t at99[] = {0x2A, 0, 0, 0, 0, 99, 0, 0, 1, 0};
    const std::uint8_t at101[] = {0x2A, 0, 0, 0, 0, 101, 0, 0, 1, 0};
    EXPECT_EQ(t.Execute({at99, 0, platform::DataDirection::Out, block}).status, 0);
    const auto refused = t.Execute({at101, 0, platform::DataDirection::Out, block});
    // The SCSI status CHECK CONDITION, as the target reports it; in the bulk-only status wrapper a
    // failure appears as 1.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.sense.at(2), 0x03) << "MEDIUM ERROR";

    sim::FaultDesc vanish;
    vanish.target = "usb:bot";
    vanish.operation = "command";
    vanish.kind = "vanish";
    // Two commands pass untouched and the third sets it off.
    vanish.after = 2;
    machine->AddFault(vanish);
    const std::uint8_t tur[6] = {};
    EXPECT_FALSE(t.Execute({tur, 0, platform::DataDirection::None, {}}).unplugged);
    EXPECT_FALSE(t.Execute({tur, 0, platform::DataDirection::None, {}}).unplugged);
    EXPECT_TRUE(t.Execute({tur, 0, platform::DataDirection::None, {}}).unplugged);
    EXPECT_FALSE(machine->IsPresent("bot"));
    // Through the transport: no status for the command, the link disconnects.
    auto& f = *functions[0];
    // An empty list even for the wrapper: the device has gone, so the request gets no reply, and
    // unplugged tells this apart from a request that waits.
    EXPECT_TRUE(f.Bulk(1, 0x02, 0, 31, Cbw(1, 0, false, {0, 0, 0, 0, 0, 0})).empty());
    EXPECT_TRUE(f.unplugged());
}

TEST_F(EmulatorTest, TheBenchIsPlacedOnQemusBuses) {
    ASSERT_EQ(layout.devices.size(), 2u);
    EXPECT_EQ(layout.devices[0].port, "1");
    // Port 2 of the root, then port 2 of the hub. The hub's first port is empty but keeps its
    // number.
    EXPECT_EQ(layout.devices[1].port, "2.2");
    ASSERT_EQ(layout.skipped.size(), 1u);
    EXPECT_NE(layout.skipped[0].find("bad,id"), std::string::npos);
    // The comma in the folder is there on purpose: QEMU separates options by commas, and one
    // inside a value has to be doubled, as in /run/a,,b below.
    const auto args = QemuArguments(layout, "/run/a,b");
    const std::vector<std::string> expected = {
        "-device",  "qemu-xhci,id=xhci0,p2=4,p3=4",
        "-device",  "usb-hub,id=hub0,bus=xhci0.0,port=2,ports=2",
        "-chardev", "socket,id=emu-bot,path=/run/a,,b/bot.sock",
        "-device",  "usb-redir,chardev=emu-bot,id=redir-bot,bus=xhci0.0,port=1",
        "-chardev", "socket,id=emu-uas,path=/run/a,,b/uas.sock",
        "-device",  "usb-redir,chardev=emu-uas,id=redir-uas,bus=xhci0.0,port=2.2"};
    EXPECT_EQ(args, expected);
}

// A bench of one bulk-only and one UAS device behind the same misbehaving bridge.
std::string MisbehavingBench(const std::string& keys) {
    const std::string bridge = R"("bridge": { "chipTag": "j339", "dialects": [2])" + keys + "}";
    return R"({ "disks": [ { "id": "d1", "sectors": 4096 }, { "id": "d2", "sectors": 4096 } ],
      "controllers": [ { "id": "x", "rootHub": { "name": "R", "ports": [
        { "device": { "id": "bot", "vendorId": "0x3F1A", "productId": "0x0539", "serial": "S1", )" +
           bridge + R"(, "drive": { "model": "HALVERN TEST", "serial": "D1" }, "disk": "d1" } },
        { "device": { "id": "uas", "vendorId": "0x3F1A", "productId": "0x0541", "speed": 3,
          "transport": "uas", "serial": "S2", )" +
           bridge + R"(, "drive": { "model": "HALVERN UAS", "serial": "D2" }, "disk": "d2" } }
      ] } } ] })";
}

// Like EmulatorTest, but the bench is chosen in the test by calling Use, and as often as needed.
// Until the first call there are no functions to drive.
class MisbehavingBridge : public ::testing::Test {
protected:
    // Replaces the whole set-up by one for the given bridge keys. A failed ASSERT leaves just this
    // method, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void Use(const std::string& keys) {
        functions.clear();
        targets.clear();
        char pattern[] = "/tmp/tarvo-emu-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Each call has a folder of its own, so the disk state left under earlier keys does not
        // reach the next bench. TearDown removes them all.
        folders.emplace_back(pattern);
        auto load = sim::LoadBenchText(MisbehavingBench(keys), "bench");
        ASSERT_TRUE(load.bench) << load.error;
        std::string error;
        sim::MachineOptions options;
        options.stateDir = folders.back();
        machine = sim::Machine::Create(*load.bench, options, &error);
        ASSERT_TRUE(machine) << error;
        bridge = sim::BridgeEmulator::Create(*machine, sim::BridgeEmulator::Transport::UsbEmulator);
        log = std::make_unique<CommandLog>((folders.back() / "emu.log").string());
        layout = LayoutOf(machine->bench());
        for (const PlacedDevice& d : layout.devices) {
            targets.push_back(std::make_unique<ScsiTarget>(*machine, *bridge, *d.desc, *log));
            functions.push_back(std::make_unique<StorageFunction>(*targets.back(), *d.desc, *log));
        }
    }
    void TearDown() override {
        functions.clear();
        targets.clear();
        bridge.reset();
        machine.reset();
        for (const auto& f : folders) {
            std::filesystem::remove_all(f);
        }
    }
    // A bulk-only command's CBW, then its data-in request: the replies to the data request.
    std::vector<PacketReply> BotIn(std::vector<std::uint8_t> cdb, std::uint32_t length) {
        std::vector<std::uint8_t> cbw(31, 0);
        std::memcpy(cbw.data(), "USBC", 4);
        std::memcpy(cbw.data() + 8, &length, 4);
        cbw[12] = 0x80;
        cbw[14] = static_cast<std::uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        if (functions[0]->Bulk(1, 0x02, 0, 31, cbw).empty()) {
            return {}; // the device left on the command
        }
        return functions[0]->Bulk(2, 0x81, 0, length, {});
    }
    // Request 3, to be sent after BotIn; a test that cancels the status request uses this id.
    std::vector<PacketReply> Csw() { return functions[0]->Bulk(3, 0x81, 0, 13, {}); }

    std::vector<std::filesystem::path> folders;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<sim::BridgeEmulator> bridge;
    std::unique_ptr<CommandLog> log;
    BenchLayout layout;
    std::vector<std::unique_ptr<ScsiTarget>> targets;
    std::vector<std::unique_ptr<StorageFunction>> functions;
};

// An IDENTIFY in a dialect the bench's bridge does not list, as it has only 2; this is what sets
// off the hang and the disconnect below.
const std::vector<std::uint8_t> kVendorIdentify = {0xFE, 0x00, 0, 0, 0,    0,    0, 0,
                                                   0,    0,    0, 0, 0xA0, 0xEC, 0, 0};
// Class 2: the length in bytes (512) in the sector count.
const std::vector<std::uint8_t> kIdentify85 = {0x85, 0x08, 0x0A, 0, 0, 0x02, 0,    0,
                                               0,    0,    0,    0, 0, 0xA0, 0xEC, 0};

TEST_F(MisbehavingBridge, AHungCommandWaitsForTheCancelOrTheReset) {
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "hang": true)"));
    // Bulk-only: no data, no status until the host gives up and resets.
    EXPECT_TRUE(BotIn(kVendorIdentify, 512).empty());
    EXPECT_TRUE(Csw().empty());
    const auto cancelled = functions[0]->Cancel(3);
    ASSERT_EQ(cancelled.size(), 1u);
    // Status 1 is usbredir's "cancelled". The data request with id 2 is still waiting and is left
    // to the reset.
    EXPECT_EQ(cancelled[0].status, 1);
    // The class request 0xFF to the interface, Bulk-Only Mass Storage Reset. After it the device
    // takes a new wrapper again.
    EXPECT_TRUE(functions[0]->Control(0x21, 0xFF, 0, 0, 0, {}).has_value()); // bulk-only reset
    EXPECT_EQ(BotIn({0x12, 0, 0, 0, 56, 0}, 56).at(0).data.size(), 56u) << "answers again";
    EXPECT_EQ(Csw().at(0).data.at(12), 0);
    // A dialect it speaks is answered.
    EXPECT_EQ(BotIn(kIdentify85, 512).at(0).data.size(), 512u);
    EXPECT_EQ(Csw().at(0).data.at(12), 0);

    // UAS: the tag's status and data requests wait; the reset ends them.
    StorageFunction& u = *functions[1];
    u.SetAlternate(0, 1);
    EXPECT_TRUE(u.Bulk(10, 0x83, 3, 96, {}).empty());
    EXPECT_TRUE(u.Bulk(11, 0x85, 3, 512, {}).empty());
    EXPECT_EQ(u.Bulk(12, 0x04, 0, 32, CommandIu(3, kVendorIdentify)).size(), 1u)
        << "only the command IU is taken";
    // Only the data request is cancelled here; the status request with id 10 is still open when
    // the reset comes.
    EXPECT_EQ(u.Cancel(11).size(), 1u);
    u.Reset();
    EXPECT_TRUE(u.Bulk(20, 0x83, 4, 96, {}).empty());
    // The command and its status, two replies: tag 4 works without anything of tag 3 showing up in
    // between.
    EXPECT_EQ(u.Bulk(21, 0x04, 0, 32, CommandIu(4, {0x00, 0, 0, 0, 0, 0})).size(), 2u);
}

// Each key gets a fresh bench from Use, so counters and a missing device do not carry over from
// one part to the next.
TEST_F(MisbehavingBridge, AnswersOfTheOtherKeys) {
    // disconnect: the device leaves on the command, its return is due.
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "disconnect": 250)"));
    // The wrapper itself goes unanswered here, so BotIn returns before it sends the data request.
    EXPECT_TRUE(BotIn(kVendorIdentify, 512).empty());
    EXPECT_TRUE(functions[0]->unplugged());
    EXPECT_FALSE(machine->IsPresent("bot"));
    ASSERT_TRUE(targets[0]->replugAt().has_value());
    EXPECT_GT(*targets[0]->replugAt(), std::chrono::steady_clock::now());

    // unitAttention: every 3rd command.
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "unitAttention": 3)"));
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
        BotIn({0x12, 0, 0, 0, 36, 0}, 36);
        statuses.push_back(Csw().at(0).data.at(12));
    }
    // Of six commands the third and the sixth fail, so the count goes on after the first attention
    // and starts no earlier for it.
    EXPECT_EQ(statuses, std::vector<int>({0, 0, 1, 0, 0, 1}));

    // shortData: INQUIRY and IDENTIFY cut, the residue says so; badResidue
    // claims every byte.
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "shortData": 20)"));
    EXPECT_EQ(BotIn({0x12, 0, 0, 0, 56, 0}, 56).at(0).data.size(), 20u);
    std::uint32_t residue = 0;
    std::memcpy(&residue, Csw().at(0).data.data() + 8, 4);
    // 56 asked for and 20 given leave 36.
    EXPECT_EQ(residue, 36u);
    EXPECT_EQ(BotIn(kIdentify85, 512).at(0).data.size(), 20u);
    Csw();
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "shortData": 20, "badResidue": true)"));
    // With both keys the answer has its full 56 bytes and the residue is 0, so neither tells the
    // host that the data were cut.
    EXPECT_EQ(BotIn({0x12, 0, 0, 0, 56, 0}, 56).at(0).data.size(), 56u);
    std::memcpy(&residue, Csw().at(0).data.data() + 8, 4);
    EXPECT_EQ(residue, 0u);

    // slow: the delay the link holds every answer back by.
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "slow": 200)"));
    // The function only reports the delay and does not wait itself, so this test takes no longer
    // for it.
    EXPECT_EQ(functions[0]->answerDelay(), std::chrono::milliseconds(200));

    // noAtaPassThrough is the guest kernel's: its quirk argument.
    ASSERT_NO_FATAL_FAILURE(Use(R"(, "noAtaPassThrough": true)"));
    // One entry per device with vendor and product id in hex, joined by a comma. The letter t
    // tells the kernel's usb-storage to send the device no ATA pass-through commands.
    EXPECT_EQ(GuestKernelArguments(layout),
              std::vector<std::string>({"usb-storage.quirks=3f1a:0539:t,3f1a:0541:t"}));
    ASSERT_NO_FATAL_FAILURE(Use(""));
    EXPECT_TRUE(GuestKernelArguments(layout).empty());
}

TEST(EmulatorBench, TransportIsBulkOnlyOrUas) {
    // The text breaks off before the value of transport; each case adds its value together with
    // the closing brackets.
    const std::string base = R"({"disks":[{"id":"d","sectors":100}],"controllers":[{"id":"c",
      "rootHub":{"name":"R","ports":[{"device":{"id":"u","vendorId":"1","productId":"2","disk":"d",
      "transport": )";
    auto uas = sim::LoadBenchText(base + R"("uas"}}]}}]})", "b");
    ASSERT_TRUE(uas.bench) << uas.error;
    EXPECT_EQ(uas.bench->controllers[0].rootHub->ports[0].device->transport, "uas");
    auto bad = sim::LoadBenchText(base + R"("usb4"}}]}}]})", "b");
    EXPECT_FALSE(bad.bench);
    EXPECT_NE(bad.error.find("transport"), std::string::npos) << bad.error;
}

// Gives commands straight to the object, without a socket. An answer counts as refused when it
// starts with "error", which is what rfind with position 0 tests.
TEST(EmulatorControl, CommandsAreCheckedBeforeAnythingChanges) {
    char pattern[] = "/tmp/tarvo-emu-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    auto load = sim::LoadBenchText(kBench, "bench");
    ASSERT_TRUE(load.bench);
    EmulatorOptions options;
    options.stateFolder = pattern;
    options.logFile = std::string(pattern) + "/log";
    std::string error;
    auto e = Emulator::Create(*load.bench, options, &error);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->Command("unplug nobody").rfind("error", 0), 0u);
    EXPECT_EQ(e->Command("fault usb:bot command vanish after=x").rfind("error", 0), 0u);
    EXPECT_EQ(e->Command("fault usb:bot command").rfind("error", 0), 0u);
    EXPECT_EQ(e->Command("reboot bot").rfind("error", 0), 0u);
    EXPECT_EQ(e->Command("fault usb:bot command vanish after=3 count=1"), "ok");
    // Counts the SCSI commands the device has had, and none was sent; setting a fault is not one
    // of them.
    EXPECT_EQ(e->Command("commands bot"), "ok 0");
    EXPECT_EQ(e->Command("unplug bot"), "ok");
    EXPECT_EQ(e->Command("plug bot"), "ok");
    EXPECT_EQ(e->Command("mark hello there"), "ok");

    // Faults whose target names nothing, and lines with escape or other
    // non-printable bytes, are refused and never reach the log.
    for (const std::string& line : std::vector<std::string>{
             "fault usb:nobody command vanish", "fault bridge:d1 inquiry fail",
             "fault disk:bot read fail", "fault nothing:x read fail", "fault volume:1 read fail",
             "mark \x1b]2;owned\x07", "mark \x1b[31mred", "unplug bot\x1b", "mark caf\xc3\xa9",
             std::string("mark a\0b", 8), "mark tab\there"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(e->Command(line).rfind("error", 0), 0u);
    }
    // The same kinds of line with a target that exists are taken, so the refusals above are due to
    // the target.
    EXPECT_EQ(e->Command("fault drive:bot identify fail count=1"), "ok");
    EXPECT_EQ(e->Command("fault disk:d1 read fail lba=5"), "ok");
    // Destroys the emulator before its log is read.
    e.reset();
    std::ifstream logFile(std::string(pattern) + "/log");
    std::stringstream logText;
    logText << logFile.rdbuf();
    EXPECT_EQ(logText.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(logText.str().find("nobody"), std::string::npos);
    std::filesystem::remove_all(pattern);
}

TEST(EmulatorControl, TheControlSocketIsTheOwnersWhateverTheUmask) {
    char pattern[] = "/tmp/tarvo-emu-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    auto load = sim::LoadBenchText(kBench, "bench");
    ASSERT_TRUE(load.bench);
    EmulatorOptions options;
    options.stateFolder = pattern;
    options.socketFolder = pattern;
    options.logFile = std::string(pattern) + "/log";
    // With a umask of 0 nothing is masked out of a new file's mode, so the 0600 expected below
    // must be the emulator's own doing.
    const mode_t previous = ::umask(0);
    std::string error;
    auto e = Emulator::Create(*load.bench, options, &error);
    // Does two things at once: it reads the umask that Create left behind, which must be the 0 set
    // above, and puts the test's own back. It comes before the assertion on e so that a failure
    // cannot skip it.
    EXPECT_EQ(::umask(previous), 0u) << "the umask is given back";
    ASSERT_TRUE(e) << error;
    struct stat info {};
    ASSERT_EQ(::stat((std::string(pattern) + "/control.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    e.reset();
    std::filesystem::remove_all(pattern);
}

// UBSan's type checks in clang's runtime cannot run once every descriptor
// of the process is taken, so the sanitizer build leaves this case to the
// default build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_UNDER_ASAN 1
#endif
#endif

// Fills the descriptor table while a client waits, lets the loop run for a while, and counts the
// failed accepts in the log. The order matters: the emulator, the client socket and the log must
// be open before the table is full.
TEST(EmulatorControl, AtTheDescriptorLimitTheAcceptLoopRests) {
#ifdef TARVO_UNDER_ASAN
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    // A connection waits on the control socket while no descriptor is left
    // for accepting it: the loop must not poll the listener again at once.
    char pattern[] = "/tmp/tarvo-emu-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    auto load = sim::LoadBenchText(kBench, "bench");
    ASSERT_TRUE(load.bench);
    EmulatorOptions options;
    options.stateFolder = pattern;
    options.socketFolder = pattern;
    options.logFile = std::string(pattern) + "/log";
    // No device peer connects in this test, and the loop is to end through the stop flag.
    options.exitWhenPeersLeave = false;
    std::string error;
    auto e = Emulator::Create(*load.bench, options, &error);
    ASSERT_TRUE(e) << error;

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(pattern) + "/control.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Succeeds without an accept, because the kernel queues the connection at the listening
    // socket. It stays there and keeps the listener readable.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers the soft limit alone, so that at most 256 descriptors are needed to fill the table
    // and the old value can be set again afterwards.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(fd);
    }
    // Makes sure that the loop ended at the process's own limit and not for another reason, such
    // as a missing /dev/null.
    ASSERT_EQ(errno, EMFILE) << "no descriptor is free now";
    std::atomic<bool> stop{false};
    // Run does not return until stop is set, so it needs a thread of its own.
    std::thread serve([&] { e->Run(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.store(true);
    serve.join();
    // The descriptors must be free again before the log can be opened for reading below.
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(client);
    e.reset();
    std::ifstream logFile(options.logFile);
    int rests = 0;
    for (std::string line; std::getline(logFile, line);) {
        rests += line.find("accept: ") != std::string::npos ? 1 : 0;
    }
    // Both bounds are needed: no failed accept would mean that the limit was never met, and a loop
    // without a rest would log far more than 10 in the 600 ms.
    EXPECT_GE(rests, 1) << "the accept did fail";
    EXPECT_LE(rests, 10) << "one failed accept per rest of " << Emulator::kAcceptPause.count()
                         << " ms, not a spin";
    std::filesystem::remove_all(pattern);
}

} // namespace
} // namespace emu
