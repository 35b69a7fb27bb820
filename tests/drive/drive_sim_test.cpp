// Round trips through the simulated machine: the back-ends' command blocks
// reach emulated USB–ATA bridges of every dialect and the ATA drives behind
// them (and a SATA drive through direct ATA pass-through).
#include "drive/drive_context.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One USB device per dialect (and one whose chip tag promises class 1 while
// it speaks only class 2), and a SATA disk with 4096-byte logical sectors.
std::string Bench() {
    auto diskEntry = [](const std::string& id) {
        return R"({ "id": ")" + id + R"(", "sectors": 8192 })";
    };
    auto device = [](const std::string& id, const std::string& tag, const std::string& dialects,
                     const std::string& model, const std::string& disk, int port) {
        const std::string serial = "SN" + std::to_string(port);
        return R"({ "status": "connected", "device": {
            "id": ")" +
               id + R"(", "vendorId": "0x3F1A", "productId": "0x053)" + std::to_string(port) + R"(",
            "instanceId": "USB\\VID_3F1A&PID_053)" +
               std::to_string(port) + R"(\\)" + serial + R"(",
            "manufacturer": "Halvern", "product": "Drive", "serial": ")" +
               serial + R"(",
            "bridge": { "chipTag": ")" +
               tag + R"(", "dialects": )" + dialects +
               R"(, "vendor": "Halvern", "product": "Bridge", "revision": "0100" },
            "drive": { "model": ")" +
               model + R"(", "serial": "D)" + serial +
               R"(", "firmware": "HV01" },
            "disk": ")" +
               disk + R"(" } })";
    };
    return R"({ "disks": [ )" + diskEntry("d0") + "," + diskEntry("d1") + "," + diskEntry("d2") +
           "," + diskEntry("d3") + "," + diskEntry("only2") + "," + R"(
      { "id": "sata", "sectors": 8192, "sectorBytes": 4096,
        "sata": { "service": "iaStor",
                  "drive": { "model": "ACME SSD 4K", "serial": "AC1", "firmware": "1.00",
                             "logicalSectorBytes": 4096 } } } ],
      "controllers": [ { "id": "xhci0", "fixedNumber": 0, "rootHub": {
        "name": "USB#ROOT_HUB30#4&1&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [ )" +
           device("bridge0", "j000", "[0]", "HALVERN CLASS ZERO", "d0", 1) + "," +
           device("bridge1", "j336", "[1]", "HALVERN CLASS ONE", "d1", 2) + "," +
           device("bridge2", "j339", "[2]", "HALVERN CLASS TWO", "d2", 3) + "," +
           device("bridge3", "j509", "[3]", "HALVERN CLASS THREE", "d3", 4) + "," +
           device("bridgeOnly2", "j336", "[2]", "HALVERN ONLY TWO", "only2", 5) + R"( ] } } ] })";
}

sim::FaultDesc Once(const std::string& target, const std::string& operation,
                    const std::string& kind) {
    sim::FaultDesc fault;
    fault.target = target;
    fault.operation = operation;
    fault.kind = kind;
    fault.count = 1;
    return fault;
}

class DriveThroughSim : public tarvo_test::SimFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UseBench(Bench()));
        context_ = std::make_unique<DriveContext>();
        context_->current = context_->usb.get();
        context_->usbCurrent = 1;
    }

    void TearDown() override {
        context_.reset(); // closes its handles while the machine is still there
        SimFixture::TearDown();
    }

    int NumberOf(const std::string& diskId) {
        sim::Disk* disk = machine().FindDisk(diskId);
        return disk != nullptr ? disk->physicalNumber() : -1;
    }

    // Opens the disk through the USB back-end (which detects the bridge class).
    void Select(const std::string& diskId) {
        ASSERT_EQ(context_->usb->SelectDrive(NumberOf(diskId)), 1) << diskId;
    }

    int Identify() { return context_->IdentifyDrive(block_); }

    int RunNoData(std::uint8_t command) {
        AtaCommandDescription description;
        description.command.flags = kFlagNoData;
        description.command.input.device = 0xA0;
        description.command.input.command = command;
        return context_->RunAtaCommand(description);
    }

    std::unique_ptr<DriveContext> context_;
    std::array<std::uint8_t, 512> block_{};
};

TEST_F(DriveThroughSim, IdentifyThroughEveryBridgeClass) {
    struct Case {
        const char* disk;
        std::uint8_t detected; // from the chip tag
        std::uint8_t bridgeClass;
        const char* model;
    };
    const Case cases[] = {
        {"d0", 2, 0, "HALVERN CLASS ZERO"},
        {"d1", 1, 1, "HALVERN CLASS ONE"},
        {"d2", 2, 2, "HALVERN CLASS TWO"},
        {"d3", 2, 3, "HALVERN CLASS THREE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        Select(c.disk);
        EXPECT_EQ(context_->usb->m_nBridgeClass, c.detected);
        context_->usb->m_nBridgeClass = c.bridgeClass;
        block_.fill(0);
        ASSERT_EQ(Identify(), 0);
        EXPECT_STREQ(context_->identify->GetModel(), c.model);
        EXPECT_EQ(context_->identify->GetLogicalSectorBytes(), 512u);
        EXPECT_STREQ(context_->identify->GetFirmware(), "HV01    ");
        context_->CloseDrive();
    }
}

// The retry the device list and the format job make: class after class.
TEST_F(DriveThroughSim, BridgeOfOnlyClassTwoRefusesClassOne) {
    Select("only2");
    ASSERT_EQ(context_->usb->m_nBridgeClass, 1); // its tag says class 1
    EXPECT_EQ(Identify(), 1);                    // refused: the drive itself is fine
    EXPECT_FALSE(context_->identify->IsValid());
    context_->usb->m_nBridgeClass = 2;
    ASSERT_EQ(Identify(), 0);
    EXPECT_STREQ(context_->identify->GetModel(), "HALVERN ONLY TWO");
    // The other vendor dialects are refused as unknown operation codes.
    for (std::uint8_t bridgeClass : {0, 3}) {
        context_->usb->m_nBridgeClass = bridgeClass;
        EXPECT_NE(Identify(), 0) << int(bridgeClass);
    }
}

// A command the drive does not know is aborted (status 0x51, error 0x04) and
// reported as "command aborted" through each class that can read it back.
TEST_F(DriveThroughSim, AbortedCommandIsReportedThroughEveryClass) {
    struct Case {
        const char* disk;
        std::uint8_t bridgeClass;
        int code;
    };
    const Case cases[] = {
        {"d0", 0, 0x8011},
        {"d1", 1, 0x8011},
        {"d2", 2, 0x8011},
        {"d3", 3, 1}, // no status read: the failure cannot be read back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        Select(c.disk);
        context_->usb->m_nBridgeClass = c.bridgeClass;
        EXPECT_EQ(RunNoData(0xB0), c.code); // SMART: not emulated
        // The drive is still usable afterwards.
        EXPECT_EQ(RunNoData(0xE7), 0); // FLUSH CACHE
        context_->CloseDrive();
    }
}

TEST_F(DriveThroughSim, ExecuteRequestOnClassOneReportsTheDrivesStatus) {
    Select("d1");
    DriveCommand command;
    command.kind = kRequestExecute;
    command.flags = kFlagNoData;
    command.timeout = 3000;
    command.input.command = 0xB0;
    EXPECT_EQ(context_->usb->Command(&command), 0);
    EXPECT_EQ(command.result, kResultFailed);
    EXPECT_EQ(command.status, 0x51);
    EXPECT_EQ(command.error, 0x04);

    DriveCommand readBack;
    readBack.kind = kRequestReadTaskFile;
    ASSERT_EQ(context_->usb->Command(&readBack), 1);
    EXPECT_EQ(readBack.returned.status, 0x51);
    EXPECT_EQ(readBack.returned.error, 0x04);
}

TEST_F(DriveThroughSim, ScriptedFaults) {
    Select("d2");
    // The drive fails IDENTIFY once.
    machine().AddFault(Once("drive:bridge2", "identify", "fail"));
    EXPECT_EQ(Identify(), 0x8011);
    EXPECT_EQ(Identify(), 0);

    // The bridge loses one request: the error is recorded with its text.
    machine().AddFault(Once("bridge:bridge2", "passThrough", "timeout"));
    EXPECT_EQ(Identify(), 1);
    EXPECT_EQ(context_->usb->m_nLastError, static_cast<std::uint32_t>(ETIMEDOUT));
    // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for
    // an overlapping copy (a false -Wrestrict).
    std::string expected = "[";
    expected.append(std::to_string(ETIMEDOUT)).append("] ").append(std::strerror(ETIMEDOUT));
    EXPECT_EQ(context_->usb->m_szLastError, expected);

    // A bridge that fails INQUIRY leaves the class as it was.
    machine().AddFault(Once("bridge:bridge2", "inquiry", "fail"));
    context_->usb->m_nBridgeClass = 3;
    Select("d2");
    EXPECT_EQ(context_->usb->m_nBridgeClass, 3);
    Select("d2");
    EXPECT_EQ(context_->usb->m_nBridgeClass, 2);
}

TEST_F(DriveThroughSim, SectorsMoveThroughTheBridge) {
    Select("d2");
    std::vector<std::uint8_t> out(2 * 512);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    AtaCommandDescription write;
    write.command.flags = kFlagDma | kFlagToDevice;
    write.command.input = {0, 2, 0x10, 0, 0, 0x40, 0x35, 0, 0, 0, 0, 0}; // WRITE DMA EXT at 16
    write.command.transfer.buffer = out.data();
    write.bytesPerSector = 512;
    write.sectorCount = 2;
    ASSERT_EQ(context_->RunAtaCommand(write), 0);

    std::vector<std::uint8_t> image(2 * 512);
    ASSERT_TRUE(machine().FindDisk("d2")->ReadBlocks(16, image));
    EXPECT_EQ(image, out);

    std::vector<std::uint8_t> in(2 * 512);
    AtaCommandDescription read = write;
    read.command.flags = kFlagPio | kFlagFromDevice;
    read.command.input.command = 0x24; // READ SECTORS EXT
    read.command.transfer.buffer = in.data();
    ASSERT_EQ(context_->RunAtaCommand(read), 0);
    EXPECT_EQ(in, out);

    // Past the end of the disk: ID not found.
    read.command.input.lbaHigh = 0xFF;
    EXPECT_EQ(context_->RunAtaCommand(read), 0x8010);
}

// The simulated bridges check a pass-through block as a real bridge does:
// the protocol against the length and direction bits, the block against the
// transport's direction, and the ATA command's data phase against both. A
// wrong block ends with CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN
// CDB, and the drive never sees the command.
TEST_F(DriveThroughSim, BridgesRefuseInconsistentPassThroughBlocks) {
    using Block = std::array<std::uint8_t, 16>;
    using platform::DataDirection;
    const Block identify1 = {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0};
    const Block identify2 = {0x85, 0x09, 0x0B, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0};
    const Block identify0 = {0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0, 0};
    const Block identify3 = {0xDF, 0x10, 0, 0x02, 0, 0, 1, 0, 0, 0, 0xA0, 0xEC, 0, 0, 0, 0};
    auto with = [](Block b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        const char* disk;
        Block cdb;
        DataDirection direction;
        std::size_t bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"class 1 as built", "d1", identify1, DataDirection::In, 512, true},
        {"class 1 non-data protocol with a length", "d1", with(identify1, 1, 0x07),
         DataDirection::In, 512, false},
        {"class 1 non-data protocol for a data-in command", "d1",
         with(with(identify1, 1, 0x07), 2, 0x0C), DataDirection::None, 0, false},
        {"class 1 data-in without T_DIR", "d1", with(identify1, 2, 0x06), DataDirection::In, 512,
         false},
        {"class 1 data-in without a length field", "d1", with(identify1, 2, 0x0C),
         DataDirection::In, 512, false},
        {"class 1 hard-reset protocol", "d1", with(identify1, 1, 0x01), DataDirection::In, 512,
         false},
        {"class 1 block read, transport writes", "d1", identify1, DataDirection::Out, 512, false},
        {"class 2 as built", "d2", identify2, DataDirection::In, 512, true},
        {"class 2 data-out protocol for a data-in command", "d2",
         with(with(identify2, 1, 0x0B), 2, 0x03), DataDirection::Out, 512, false},
        {"class 0 as built", "d0", identify0, DataDirection::In, 512, true},
        {"class 0 no-data protocol with data", "d0", with(identify0, 14, 0x02), DataDirection::In,
         512, false},
        {"class 0 unknown protocol", "d0", with(identify0, 14, 0x05), DataDirection::In, 512,
         false},
        {"class 3 as built", "d3", identify3, DataDirection::In, 512, true},
        {"class 3 direction bit clear for a read", "d3", with(identify3, 1, 0x00),
         DataDirection::In, 512, false},
        {"class 3 other bits in byte 1", "d3", with(identify3, 1, 0x30), DataDirection::In, 512,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.disk);
        std::vector<std::uint8_t> data(c.bytes, 0xCC);
        platform::ScsiRequest request;
        request.cdb = c.cdb;
        request.direction = c.direction;
        request.data = data;
        request.timeoutSeconds = 3;
        request.senseLength = 18;
        const platform::ScsiResult result =
            platform::Current().passThrough().Scsi(context_->usb->m_hDevice, request);
        ASSERT_TRUE(result.completed);
        if (c.accepted) {
            EXPECT_EQ(result.scsiStatus, 0);
            EXPECT_EQ(result.transferred, 512u);
            EXPECT_NE(data[0], 0xCC); // IDENTIFY data arrived
            continue;
        }
        EXPECT_EQ(result.scsiStatus, 2);
        ASSERT_GE(result.sense.size(), 13u);
        EXPECT_EQ(result.sense[2], 0x05);  // ILLEGAL REQUEST
        EXPECT_EQ(result.sense[12], 0x24); // INVALID FIELD IN CDB
        EXPECT_TRUE(
            std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xCC; }));
    }
}

TEST_F(DriveThroughSim, SataRegisterThroughAClassTwoBridge) {
    Select("d2");
    DriveCommand command;
    command.kind = kRequestSataRegister;
    command.subOperation = 3; // SStatus
    command.flags = kFlagFromDevice;
    ASSERT_EQ(context_->usb->Command(&command), 1);
    EXPECT_EQ(command.result, kResultDone);
    EXPECT_EQ(command.sataRegisterValue, 0x113u);
    // A class-1 bridge has no such command: nothing is sent.
    Select("d1");
    DriveCommand refused;
    refused.kind = kRequestSataRegister;
    refused.subOperation = 3;
    EXPECT_EQ(context_->usb->Command(&refused), 0);
    EXPECT_EQ(refused.result, kResultFailed);
}

TEST_F(DriveThroughSim, SataDriveThroughDirectAtaPassThrough) {
    CAtaDrive& ata = *context_->ata;
    context_->current = &ata;
    context_->usbCurrent = 0;
    ASSERT_GE(ata.Enumerate(0), 1);
    const int sata = NumberOf("sata");
    int index = -1;
    for (int i = 0; i < ata.m_nDriveCount; ++i) {
        EXPECT_NE(ata.m_driveNumbers[i], NumberOf("d2")) << "USB disks belong to the USB back-end";
        if (ata.m_driveNumbers[i] == sata) {
            index = i;
        }
    }
    ASSERT_GE(index, 0);
    ASSERT_EQ(ata.OpenByIndex(index), 1);
    ASSERT_EQ(Identify(), 0);
    EXPECT_STREQ(context_->identify->GetModel(), "ACME SSD 4K");
    EXPECT_EQ(context_->identify->GetLogicalSectorBytes(), 4096u);
    EXPECT_EQ(RunNoData(0xB0), 0x8011);
    EXPECT_EQ(ata.Close(0), 1);
    EXPECT_EQ(ata.m_hDevice, platform::kNullHandle);
}

} // namespace
