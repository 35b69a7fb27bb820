// CUsbDrive's bridge command set against a scripted SCSI pass-through.
#include "drive/usb_drive.h"
#include "tests/drive/fake_platform.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>

namespace {

using drivetest::CheckCondition;
using drivetest::Good;
using drivetest::NotCompleted;
using platform::DataDirection;
using platform::ScsiRequest;
using platform::ScsiResult;
using Bytes = std::vector<std::uint8_t>;

// The one path the fake platform lets the tests open; any other drive path fails to open.
constexpr char kDrivePath[] = "\\\\.\\PHYSICALDRIVE3";

// Builds the 40-byte INQUIRY answer with the chip tag in its last four bytes. The tag is copied
// without a terminator, so it must have at least four characters.
Bytes InquiryReply(const char* tag) {
    Bytes reply(40, ' ');
    reply[0] = 0x00;
    std::memcpy(reply.data() + 36, tag, 4);
    return reply;
}

// The 64-byte reply of class 0 bridges: a signature at the start, the error register at byte 16
// and the status register at byte 27.
Bytes TaskFileReply(std::uint8_t status, std::uint8_t error) {
    Bytes reply(64, 0);
    std::memcpy(reply.data(), "TASKFILE", 8);
    reply[16] = error;
    reply[27] = status;
    return reply;
}

// The 14-byte reply used by classes 1 and 2. The 0x0C in byte 1 counts the 12 bytes that follow
// it; the error register is at byte 3 and the status register at byte 13.
Bytes Descriptor(std::uint8_t status, std::uint8_t error) {
    Bytes reply(14, 0);
    reply[0] = 0x09;
    reply[1] = 0x0C;
    reply[3] = error;
    reply[13] = status;
    return reply;
}

// An IDENTIFY DEVICE request (0xEC) with a time-out of three seconds. It sets neither transfer
// length nor buffer; tests that care about the data add them.
DriveCommand Identify() {
    DriveCommand command;
    command.kind = kRequestExecute;
    command.flags = kFlagPio | kFlagFromDevice;
    command.timeout = 3000;
    command.input.sectorCount = 1;
    command.input.device = 0xA0;
    command.input.command = 0xEC;
    return command;
}

// Tells status reads from other requests by the first two CDB bytes: 0xFE 0x01 for class 0 and
// 0x85 0x1F for classes 1 and 2. A soft reset or a SATA register access counts as an execute.
bool IsStatusRead(const ScsiRequest& request) {
    return (request.cdb[0] == 0xFE && request.cdb[1] == 0x01) ||
           (request.cdb[0] == 0x85 && request.cdb[1] == 0x1F);
}

class UsbDriveCommands : public testing::Test {
protected:
    void SetUp() override {
        // The fake must be in place before the drive object is made, because its constructor
        // already reads the counter frequency.
        fake_ = drivetest::InstallFakePlatform();
        fake_->storageFake.openable.insert(kDrivePath);
        drive_ = std::make_unique<CUsbDrive>();
    }

    // Opens the drive behind a bridge of `bridgeClass` (by its chip tag) and
    // forgets the INQUIRY; further requests go to `answer`.
    void Open(std::uint8_t bridgeClass) {
        const char* tag = bridgeClass == 1 ? "j336" : "j509";
        fake_->passFake.onScsi = [tag](const ScsiRequest& r) { return Good(r, InquiryReply(tag)); };
        ASSERT_EQ(drive_->OpenByName(kDrivePath), 1);
        // Overrides what the INQUIRY found. The two tags used here lead only to classes 1 and 2,
        // so classes 0 and 3 have to be forced.
        drive_->m_nBridgeClass = bridgeClass;
        // Makes the request counts of a test start at zero after every Open, which the loops over
        // bridge classes depend on.
        fake_->passFake.scsi.clear();
        // The handler looks up execute and status on each request, so a test can replace either
        // one after Open without opening the drive again.
        fake_->passFake.onScsi = [this](const ScsiRequest& r) { return Answer(r); };
    }

    // The execute answers `execute`; status reads answer `status`.
    std::function<ScsiResult(const ScsiRequest&)> execute = [](const ScsiRequest& r) {
        return Good(r);
    };
    // The default answer is in the descriptor form, with status 0x50 and no error. A class 0 test
    // that reads the status has to supply a TASKFILE reply instead.
    std::function<ScsiResult(const ScsiRequest&)> status = [](const ScsiRequest& r) {
        return Good(r, Descriptor(0x50, 0));
    };
    ScsiResult Answer(const ScsiRequest& r) { return IsStatusRead(r) ? status(r) : execute(r); }

    const std::vector<drivetest::SentScsi>& Sent() const { return fake_->passFake.scsi; }

    std::shared_ptr<drivetest::FakePlatform> fake_;
    std::unique_ptr<CUsbDrive> drive_;
};

TEST_F(UsbDriveCommands, DetectsTheClassFromTheChipTag) {
    // The last tag is unknown, and its class must be 2, the fallback.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"j336", 1}, {"j509", 2}, {"j329", 1}, {"j353", 1}, {"zzzz", 2}};
    for (const auto& [tag, expected] : cases) {
        // Cleared each time, because an open can leave the previous class standing. Without this,
        // a tag that was not recognised could pass on the result of the case before it.
        drive_->m_nBridgeClass = 0;
        fake_->passFake.onScsi = [tag = tag](const ScsiRequest& r) {
            return Good(r, InquiryReply(tag));
        };
        ASSERT_EQ(drive_->OpenByName(kDrivePath), 1);
        EXPECT_EQ(drive_->m_nBridgeClass, expected) << tag;
    }
    const auto& inquiry = Sent().back();
    // The 0x28 in the CDB is the allocation length, 40 bytes, and has to agree with the data
    // length checked below.
    EXPECT_EQ(inquiry.cdb, (Bytes{0x12, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(inquiry.direction, DataDirection::In);
    EXPECT_EQ(inquiry.dataLength, 40u);
    EXPECT_EQ(inquiry.timeoutSeconds, 3u);
    EXPECT_EQ(inquiry.targetId, 1);
    EXPECT_EQ(inquiry.senseLength, 32u);
}

TEST_F(UsbDriveCommands, FailedInquiryKeepsThePreviousClass) {
    fake_->passFake.onScsi = [](const ScsiRequest& r) { return Good(r, InquiryReply("j336")); };
    ASSERT_EQ(drive_->OpenByName(kDrivePath), 1);
    ASSERT_EQ(drive_->m_nBridgeClass, 1);

    // The INQUIRY now fails in two ways, first refused by the device and then never completed. The
    // open still succeeds in both, since the class is the only thing that depends on the answer.
    fake_->passFake.onScsi = [](const ScsiRequest&) { return CheckCondition(); };
    ASSERT_EQ(drive_->OpenByName(kDrivePath), 1);
    EXPECT_EQ(drive_->m_nBridgeClass, 1);
    fake_->passFake.onScsi = [](const ScsiRequest&) { return NotCompleted(31); };
    ASSERT_EQ(drive_->OpenByName(kDrivePath), 1);
    EXPECT_EQ(drive_->m_nBridgeClass, 1);

    // A failed open leaves no handle: nothing is asked and the class stays.
    const std::size_t sent = Sent().size();
    // This path is not among those the fake opens. The request count taken before it shows that no
    // INQUIRY was sent on the null handle.
    EXPECT_EQ(drive_->OpenByName("\\\\.\\PHYSICALDRIVE9"), 0);
    EXPECT_EQ(drive_->m_hDevice, platform::kNullHandle);
    EXPECT_EQ(Sent().size(), sent);
    EXPECT_EQ(drive_->m_nBridgeClass, 1);
}

TEST_F(UsbDriveCommands, KindsWithoutIo) {
    Open(2);
    struct Case {
        std::uint8_t kind;
        std::uint8_t result; // expected result after the call (0x77: untouched)
    };
    // Kinds 3, 6, 7, 8, 10 and 11 just report success. Kind 0 returns the version text, and 12,
    // 200 and 255 stand for values without a handler; these four leave the result alone. The call
    // itself returns nonzero for all ten.
    const Case cases[] = {{0, 0x77}, {3, 1},  {6, 1},     {7, 1},      {8, 1},
                          {10, 1},   {11, 1}, {12, 0x77}, {200, 0x77}, {255, 0x77}};
    for (const Case& c : cases) {
        DriveCommand command;
        command.kind = c.kind;
        command.result = 0x77;
        EXPECT_NE(drive_->Command(&command), 0) << int(c.kind);
        EXPECT_EQ(command.result, c.result) << int(c.kind);
        EXPECT_EQ(command.status, 0);
        if (c.kind == 0) {
            EXPECT_STREQ(command.versionText, "USBDRIVE v0.4");
        } else {
            EXPECT_EQ(command.versionText, nullptr);
        }
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(UsbDriveCommands, ClosedBackEndLeavesRequestsUntouched) {
    // These are the kinds that need a device. The drive is never opened in this test, so each must
    // be turned away before it changes anything in the command.
    for (std::uint8_t kind : {1, 2, 4, 5, 9}) {
        DriveCommand command = Identify();
        command.kind = kind;
        // Each field gets its own odd value, so a stray write shows up and can be traced to its
        // field. The time-out matters too, because some of these kinds set it to 3000 on an open
        // drive.
        command.result = 0x77;
        command.status = 0x66;
        command.error = 0x55;
        command.timeout = 1234;
        command.returned.status = 0x44;
        EXPECT_EQ(drive_->Command(&command), 0) << int(kind);
        EXPECT_EQ(command.result, 0x77);
        EXPECT_EQ(command.status, 0x66);
        EXPECT_EQ(command.error, 0x55);
        EXPECT_EQ(command.flags, kFlagPio | kFlagFromDevice);
        EXPECT_EQ(command.timeout, 1234u);
        EXPECT_EQ(command.timesValid, 0u);
        EXPECT_EQ(command.returned.status, 0x44);
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(UsbDriveCommands, ExecuteSucceedsWithoutStatusReadOnClasses023) {
    for (std::uint8_t bridgeClass : {0, 2, 3}) {
        Open(bridgeClass);
        Bytes data(512);
        DriveCommand command = Identify();
        command.transfer.length = 512;
        command.transfer.buffer = data.data();
        EXPECT_EQ(drive_->Command(&command), 1);
        EXPECT_EQ(command.result, kResultDone);
        // Only one request goes out and it is not a status read, so this 0x50 is filled in by the
        // back-end for a successful execute, not read from the drive.
        EXPECT_EQ(command.status, 0x50);
        EXPECT_EQ(command.error, 0);
        EXPECT_EQ(command.timesValid, 1u);
        ASSERT_EQ(Sent().size(), 1u) << "class " << int(bridgeClass);
        EXPECT_EQ(Sent()[0].dataLength, 512u);
        EXPECT_EQ(Sent()[0].direction, DataDirection::In);
        EXPECT_EQ(Sent()[0].handle, drive_->m_hDevice);
    }
}

TEST_F(UsbDriveCommands, ClassOneExecuteIsJudgedByItsStatusRead) {
    struct Case {
        std::uint8_t replyStatus, replyError;
        int returned;
        std::uint8_t result, status, error;
    };
    // The last row has the error bit clear and no error code, yet it counts as a failure. A status
    // must therefore show more than a missing error bit to pass.
    const Case cases[] = {
        {0x50, 0x00, 1, kResultDone, 0x50, 0x00},
        {0x51, 0x04, 0, kResultFailed, 0x51, 0x04},
        {0x40, 0x00, 0, kResultFailed, 0x40, 0x00},
    };
    for (const Case& c : cases) {
        Open(1);
        status = [c](const ScsiRequest& r) {
            return Good(r, Descriptor(c.replyStatus, c.replyError));
        };
        DriveCommand command = Identify();
        EXPECT_EQ(drive_->Command(&command), c.returned);
        EXPECT_EQ(command.result, c.result);
        EXPECT_EQ(command.status, c.status);
        EXPECT_EQ(command.error, c.error);
        // The execute comes first and the status read second, even though the execute itself
        // succeeded: on class 1 that success says nothing about the drive's result.
        ASSERT_EQ(Sent().size(), 2u);
        EXPECT_EQ(Sent()[1].cdb, (Bytes{0x85, 0x1F, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Sent()[1].dataLength, 14u);
        EXPECT_EQ(Sent()[1].direction, DataDirection::In);
        EXPECT_EQ(Sent()[1].timeoutSeconds, 3u);
    }
}

// A status read that fails leaves an earlier reply in the buffer; it must not
// turn the command into a success.
TEST_F(UsbDriveCommands, ClassOneFailedStatusReadIsNotJudgedOnAStaleReply) {
    Open(1);
    DriveCommand first = Identify();
    ASSERT_EQ(drive_->Command(&first), 1); // the buffer now holds status 0x50
    // The execute still succeeds here and only the status read breaks off, so the failure must
    // come from that read alone.
    status = [](const ScsiRequest&) { return NotCompleted(121); };
    DriveCommand second = Identify();
    EXPECT_EQ(drive_->Command(&second), 0);
    EXPECT_EQ(second.result, kResultFailed);
    EXPECT_EQ(second.status, 0);
    // Status 0 with error 0x20 is the pair reported when no usable drive status exists, the same
    // as for a failed execute without one.
    EXPECT_EQ(second.error, 0x20);
}

TEST_F(UsbDriveCommands, FailedExecuteReportsTheDrivesStatus) {
    struct Case {
        std::uint8_t bridgeClass;
        Bytes statusReply;
        bool statusReadCompletes;
        std::uint8_t status, error;
        std::size_t requests;
    };
    // A status of 0x50 cannot explain a failed execute, so it is replaced by status 0 and error
    // 0x20. A reply with the error bit set, such as 0x51 with 0x04, is passed on as read.
    const Case cases[] = {
        {2, Descriptor(0x50, 0x00), true, 0x00, 0x20, 2},
        {2, Descriptor(0x51, 0x04), true, 0x51, 0x04, 2},
        {1, Descriptor(0x51, 0x10), true, 0x51, 0x10, 2},
        {0, TaskFileReply(0x50, 0x00), true, 0x00, 0x20, 2},
        {0, TaskFileReply(0x51, 0x40), true, 0x51, 0x40, 2},
        // The failure path reads the reply without judging its signature.
        {2, Bytes{0x00, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51}, true, 0x51, 0x04, 2},
        {2, Descriptor(0x51, 0x04), false, 0x00, 0x20, 2},
        {3, {}, true, 0x00, 0x20, 1}, // class 3 has no status read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << int(c.bridgeClass));
        Open(c.bridgeClass);
        execute = [](const ScsiRequest&) { return CheckCondition(); };
        // Lets a row choose between a completed status read with its own reply and one that never
        // completes.
        status = [c](const ScsiRequest& r) {
            return c.statusReadCompletes ? Good(r, c.statusReply) : NotCompleted(5);
        };
        DriveCommand command = Identify();
        EXPECT_EQ(drive_->Command(&command), 0);
        EXPECT_EQ(command.result, kResultFailed);
        EXPECT_EQ(command.status, c.status);
        EXPECT_EQ(command.error, c.error);
        EXPECT_EQ(Sent().size(), c.requests);
    }
}

TEST_F(UsbDriveCommands, ExecuteEnvelope) {
    struct Case {
        std::uint8_t flags;
        std::uint32_t timeoutMs;
        DataDirection direction;
        std::size_t dataLength;
        std::uint32_t seconds;
    };
    // Milliseconds are rounded to the nearest second: 1499 gives 1 and 1500 gives 2, while 0 gives
    // the default of 3. Without any flag the direction is out, and the no-data flag brings the
    // length down to 0 although the command asks for 1024.
    const Case cases[] = {
        {kFlagPio | kFlagFromDevice, 3000, DataDirection::In, 1024, 3},
        {kFlagPio | kFlagToDevice, 0, DataDirection::Out, 1024, 3},
        {kFlagNoData, 1499, DataDirection::Unspecified, 0, 1},
        {0x00, 1500, DataDirection::Out, 1024, 2},
    };
    for (const Case& c : cases) {
        Open(2);
        Bytes data(1024);
        DriveCommand command = Identify();
        command.flags = c.flags;
        command.timeout = c.timeoutMs;
        command.transfer.length = 1024;
        command.transfer.buffer = data.data();
        drive_->Command(&command);
        // The execute succeeds on class 2, so no status read follows and the first request is the
        // one to inspect.
        ASSERT_EQ(Sent().size(), 1u);
        EXPECT_EQ(Sent()[0].direction, c.direction) << int(c.flags);
        EXPECT_EQ(Sent()[0].dataLength, c.dataLength) << int(c.flags);
        EXPECT_EQ(Sent()[0].timeoutSeconds, c.seconds) << c.timeoutMs;
        EXPECT_EQ(Sent()[0].targetId, 1);
        EXPECT_EQ(Sent()[0].senseLength, 32u);
        EXPECT_EQ(command.timeout, c.timeoutMs); // kind 2 keeps the caller's time-out
    }
}

TEST_F(UsbDriveCommands, TransferWithoutBufferIsNotSent) {
    Open(2);
    DriveCommand command = Identify();
    // The execute is rejected before it is sent, but the failure path still asks the drive for its
    // status. That is why one request is expected rather than none.
    command.transfer.length = 512; // and no buffer
    EXPECT_EQ(drive_->Command(&command), 0);
    EXPECT_EQ(command.result, kResultFailed);
    ASSERT_EQ(Sent().size(), 1u); // only the status read
    EXPECT_EQ(Sent()[0].cdb[1], 0x1F);
}

TEST_F(UsbDriveCommands, TimesAreMicrosecondsOfTheCounterAroundTheExecute) {
    fake_->systemFake.frequency = 3000000;  // 3 MHz
    drive_ = std::make_unique<CUsbDrive>(); // reads the frequency at construction
    Open(1);
    // Set after Open, so that the first reading of the command is exactly this value: 21,000,000
    // ticks at 3 MHz are 7,000,000 microseconds.
    fake_->systemFake.counter = 3000000 * 7;
    // Each reading moves the counter by 1500 ticks. The second reading therefore gives 7,000,500,
    // and an end time taken after the status read would be later than that.
    fake_->systemFake.counterStep = 1500; // 500 us per reading
    DriveCommand command = Identify();
    drive_->Command(&command);
    EXPECT_EQ(command.timesValid, 1u);
    EXPECT_EQ(command.startTime, 7000000u);
    EXPECT_EQ(command.endTime, 7000500u); // before the status read's own readings
}

TEST_F(UsbDriveCommands, ReadStatus) {
    struct Case {
        std::uint8_t bridgeClass;
        Bytes reply;
        int returned;
        std::uint8_t result, status, error;
        std::size_t requests;
    };
    // The result tells whether the read worked, not whether the drive is well: 0x51 with error
    // 0x04 still counts as done. Unlike the failure path of an execute, this request insists on
    // the signature, either "TASKFILE" or 0x09 in the first byte.
    const Case cases[] = {
        {0, TaskFileReply(0x51, 0x04), 1, kResultDone, 0x51, 0x04, 1},
        {2, Descriptor(0x50, 0x00), 1, kResultDone, 0x50, 0x00, 1},
        {1, Descriptor(0x41, 0x10), 1, kResultDone, 0x41, 0x10, 1},
        {0, Bytes(64, 0x51), 0, kResultFailed, 0, 0, 1}, // no "TASKFILE"
        {2, Bytes{0x08, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51}, 0, kResultFailed, 0, 0, 1},
        {3, {}, 0, kResultFailed, 0, 0, 0}, // nothing to read
    };
    for (const Case& c : cases) {
        Open(c.bridgeClass);
        status = [c](const ScsiRequest& r) { return Good(r, c.reply); };
        DriveCommand command;
        command.kind = kRequestReadStatus;
        // Preset to a value that no reply contains, so the zeros expected after a failed read
        // prove that both fields were cleared.
        command.status = 0x99;
        command.error = 0x99;
        EXPECT_EQ(drive_->Command(&command), c.returned);
        EXPECT_EQ(command.result, c.result);
        EXPECT_EQ(command.status, c.status);
        EXPECT_EQ(command.error, c.error);
        // The caller leaves direction and time-out alone here; the back-end fills in both, even
        // when class 3 sends nothing.
        EXPECT_EQ(command.flags & kFlagFromDevice, kFlagFromDevice);
        EXPECT_EQ(command.timeout, 3000u);
        EXPECT_EQ(Sent().size(), c.requests);
    }
}

TEST_F(UsbDriveCommands, SoftReset) {
    for (std::uint8_t bridgeClass : {0, 1, 2, 3}) {
        Open(bridgeClass);
        DriveCommand command;
        command.kind = kRequestSoftReset;
        command.result = 0x77;
        EXPECT_EQ(drive_->Command(&command), 1);
        EXPECT_EQ(command.result, 0x77); // left as the caller set it
        EXPECT_EQ(command.flags, kFlagNoData);
        EXPECT_EQ(command.timeout, 3000u);
        EXPECT_EQ(command.timesValid, 1u);
        ASSERT_EQ(Sent().size(), 1u);
        // Class 0 resets through its own 0xFE command, and the other classes through 0x85. The
        // reset carries no data in either form.
        EXPECT_EQ(Sent()[0].cdb[0], bridgeClass == 0 ? 0xFE : 0x85);
        EXPECT_EQ(Sent()[0].direction, DataDirection::Unspecified);
        EXPECT_EQ(Sent()[0].dataLength, 0u);

        execute = [](const ScsiRequest&) { return CheckCondition(); };
        // Puts a good status in place first, so the failed reset below has something to clear.
        command.status = 0x50;
        EXPECT_EQ(drive_->Command(&command), 0);
        EXPECT_EQ(command.result, kResultFailed);
        EXPECT_EQ(command.status, 0);
        // Restores the success answer for the next bridge class, because Open does not reset the
        // handlers.
        execute = [](const ScsiRequest& r) { return Good(r); };
    }
}

TEST_F(UsbDriveCommands, ReadTaskFileFillsTheReturnedRegisters) {
    Open(0);
    Bytes reply(64, 0);
    std::memcpy(reply.data(), "TASKFILE", 8);
    // Gives each register byte its own offset as value, so the numbers expected below are the
    // positions in the reply. From byte 18 to 25 the current value of a register comes first and
    // its previous value right after it.
    for (int i = 16; i < 28; ++i) {
        reply[i] = static_cast<std::uint8_t>(i);
    }
    status = [reply](const ScsiRequest& r) { return Good(r, reply); };
    DriveCommand command;
    command.kind = kRequestReadTaskFile;
    // The two presets separate a field that is left alone from one that is cleared: the first must
    // keep 0xAA, the second must become 0.
    command.returned.untouched = 0xAA;
    command.returned.zero = 0xBB;
    EXPECT_EQ(drive_->Command(&command), 1);
    const ReturnedRegisters& out = command.returned;
    EXPECT_EQ(out.status, 27);
    EXPECT_EQ(out.error, 16);
    EXPECT_EQ(out.sectorCount, 18);
    EXPECT_EQ(out.lbaLow, 20);
    EXPECT_EQ(out.lbaMid, 22);
    EXPECT_EQ(out.lbaHigh, 24);
    EXPECT_EQ(out.device, 26);
    EXPECT_EQ(out.untouched, 0xAA);
    EXPECT_EQ(out.zero, 0);
    EXPECT_EQ(out.prevSectorCount, 19);
    EXPECT_EQ(out.prevLbaLow, 21);
    EXPECT_EQ(out.prevLbaMid, 23);
    EXPECT_EQ(out.prevLbaHigh, 25);
    EXPECT_EQ(command.status, 27);
    EXPECT_EQ(command.error, 16);
    EXPECT_EQ(command.result, kResultDone);
    EXPECT_EQ(Sent()[0].dataLength, 64u);

    Open(2);
    status = [](const ScsiRequest& r) {
        // In the descriptor the order within a pair is reversed: the previous value comes first.
        // Bytes 4 and 5 are 0x21 and 0x01, so the previous sector count is 0x21 and the current
        // one 0x01. The device register is at byte 12 and the status at byte 13.
        return Good(r, Bytes{0x09, 0x0C, 0, 0x04, 0x21, 0x01, 0x22, 0x02, 0x23, 0x03, 0x24, 0x04,
                             0xE0, 0x51});
    };
    DriveCommand descriptor;
    descriptor.kind = kRequestReadTaskFile;
    EXPECT_EQ(drive_->Command(&descriptor), 1);
    EXPECT_EQ(descriptor.returned.status, 0x51);
    EXPECT_EQ(descriptor.returned.error, 0x04);
    EXPECT_EQ(descriptor.returned.sectorCount, 0x01);
    EXPECT_EQ(descriptor.returned.prevSectorCount, 0x21);
    EXPECT_EQ(descriptor.returned.lbaHigh, 0x04);
    EXPECT_EQ(descriptor.returned.prevLbaHigh, 0x24);
    EXPECT_EQ(descriptor.returned.device, 0xE0);
}

TEST_F(UsbDriveCommands, ReadTaskFileFailures) {
    struct Case {
        std::uint8_t bridgeClass;
        bool completes;
        Bytes reply;
        std::size_t requests;
    };
    // Covers the ways to have no fresh reply: a wrong signature in either form, a read that breaks
    // off, and a class that has no status read at all.
    const Case cases[] = {
        {2, true, Bytes(14, 0x51), 1},      // not a descriptor
        {0, true, Bytes(64, 0x50), 1},      // no "TASKFILE"
        {1, false, Descriptor(0x50, 0), 1}, // the read did not complete
        {3, true, Descriptor(0x50, 0), 0},  // class 3: nothing fresh to judge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << int(c.bridgeClass));
        Open(c.bridgeClass);
        // Leave a valid reply in the buffer first: it must not be judged again.
        if (c.bridgeClass != 3) {
            DriveCommand earlier;
            earlier.kind = kRequestReadStatus;
            status = [](const ScsiRequest& r) { return Good(r, Descriptor(0x50, 0)); };
            drive_->Command(&earlier);
            // Drops the earlier read from the log, so that the count below covers only the request
            // under test.
            fake_->passFake.scsi.clear();
        } else {
            // Class 3 sends no status read that could fill the buffer, so a well-formed reply is
            // planted there directly.
            std::memcpy(drive_->m_replyBuffer, Descriptor(0x50, 0).data(), 14);
        }
        status = [c](const ScsiRequest& r) {
            return c.completes ? Good(r, c.reply) : NotCompleted(5);
        };
        DriveCommand command;
        command.kind = kRequestReadTaskFile;
        command.status = 0x50;
        // A failure here clears the status but keeps the error, whereas a failed status read
        // request clears both. The preset makes this difference visible.
        command.error = 0x33;
        EXPECT_EQ(drive_->Command(&command), 0);
        EXPECT_EQ(command.result, kResultFailed);
        EXPECT_EQ(command.status, 0);
        EXPECT_EQ(command.error, 0x33); // untouched
        EXPECT_EQ(Sent().size(), c.requests);
    }
}

TEST_F(UsbDriveCommands, SataRegisterAccess) {
    // Builds a register reply: the signature at the start and the 32-bit value at byte 16, least
    // significant byte first. 0x00000123 is stored as 23 01 00 00.
    auto reply = [](const char* signature, std::uint32_t value) {
        Bytes bytes(64, 0);
        std::memcpy(bytes.data(), signature, std::strlen(signature));
        bytes[16] = static_cast<std::uint8_t>(value);
        bytes[17] = static_cast<std::uint8_t>(value >> 8);
        bytes[18] = static_cast<std::uint8_t>(value >> 16);
        bytes[19] = static_cast<std::uint8_t>(value >> 24);
        return bytes;
    };
    for (std::uint8_t bridgeClass : {0, 2}) {
        Open(bridgeClass);
        // The answer goes into execute and not into status, because IsStatusRead does not match a
        // CDB that starts with 0xFE 0x02.
        execute = [&](const ScsiRequest& r) { return Good(r, reply("SSTATUS", 0x00000123)); };
        DriveCommand command;
        command.kind = kRequestSataRegister;
        command.subOperation = 2;
        command.flags = 0x01; // a value for sub-operation 2, not a direction
        // The value goes into the CDB with its top byte first, so 0x7F lands at byte 4, right
        // after the flags. The reply has the opposite byte order.
        command.sataRegisterValue = 0x7F000000;
        EXPECT_EQ(drive_->Command(&command), 1);
        EXPECT_EQ(command.result, kResultDone);
        EXPECT_EQ(command.sataRegisterValue, 0x123u);
        EXPECT_EQ(command.timeout, 3000u);
        ASSERT_EQ(Sent().size(), 1u);
        EXPECT_EQ(Sent()[0].cdb,
                  (Bytes{0xFE, 0x02, 0x02, 0x01, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Sent()[0].direction, DataDirection::In);
        EXPECT_EQ(Sent()[0].dataLength, 64u);

        // The request completes, but the reply carries another register's signature. The call then
        // returns 1 while the result and the value stay as they were, so a caller has to preset
        // the result and look at it afterwards.
        execute = [&](const ScsiRequest& r) { return Good(r, reply("SERROR", 1)); };
        DriveCommand noSignature;
        noSignature.kind = kRequestSataRegister;
        noSignature.result = 0x77;
        noSignature.sataRegisterValue = 9;
        EXPECT_EQ(drive_->Command(&noSignature), 1);
        EXPECT_EQ(noSignature.result, 0x77);
        EXPECT_EQ(noSignature.sataRegisterValue, 9u);

        execute = [](const ScsiRequest&) { return CheckCondition(); };
        DriveCommand failed;
        failed.kind = kRequestSataRegister;
        failed.status = 0x50;
        EXPECT_EQ(drive_->Command(&failed), 0);
        EXPECT_EQ(failed.result, kResultFailed);
        EXPECT_EQ(failed.status, 0);
    }
    // Classes 1 and 3 have no such command, so the request fails at once and nothing reaches the
    // bridge.
    for (std::uint8_t bridgeClass : {1, 3}) {
        Open(bridgeClass);
        DriveCommand command;
        command.kind = kRequestSataRegister;
        command.subOperation = 3;
        EXPECT_EQ(drive_->Command(&command), 0);
        EXPECT_EQ(command.result, kResultFailed);
        EXPECT_TRUE(Sent().empty()) << "class " << int(bridgeClass);
    }
}

TEST_F(UsbDriveCommands, LastErrorCodeAndText) {
    Open(2);
    fake_->systemFake.messages[5] = "Access is denied.\r\n";
    execute = [](const ScsiRequest&) { return NotCompleted(5); };
    // Both requests fail to complete, each with its own code, which shows that the later one
    // overwrites the earlier.
    status = [](const ScsiRequest&) { return NotCompleted(1117); };
    DriveCommand command = Identify();
    drive_->Command(&command);
    // The status read failed last, with a code the system has no text for.
    EXPECT_EQ(drive_->m_nLastError, 1117u);
    EXPECT_STREQ(drive_->m_szLastError, "[1117] FormatMessage() failed (Error: 317)\n");

    // A check condition is a completed request, so it records no system error, and code 5 from the
    // execute before it remains.
    status = [](const ScsiRequest&) { return CheckCondition(); }; // no record
    drive_->Command(&command);
    EXPECT_EQ(drive_->m_nLastError, 5u);
    EXPECT_STREQ(drive_->m_szLastError, "[5] Access is denied.\r\n");

    // The message is longer than the error text can hold. It is cut to 495 characters, which
    // together with the four of "[6] " makes 499.
    fake_->systemFake.messages[6] = std::string(600, 'x');
    execute = [](const ScsiRequest&) { return NotCompleted(6); };
    drive_->Command(&command);
    EXPECT_EQ(std::string(drive_->m_szLastError), "[6] " + std::string(495, 'x'));
}

} // namespace
