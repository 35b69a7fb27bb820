// DriveContext: the uniform status check of RunAtaCommand, the ATA error
// codes, IdentifyDrive and the context's ownership, against a scripted
// back-end.
#include "drive/drive_context.h"
#include "tests/drive/fake_platform.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

// A back-end whose kind-2 outcome and kind-5 read-back are set by the test.
class ScriptedDrive : public CDriveIO {
public:
    int Enumerate(int) override { return 0; }
    int OpenByName(const std::string&) override { return 0; }
    int OpenByIndex(int) override { return 0; }
    int Close(int) override { return 1; }
    // The copy is taken before anything is answered, so received shows a request as the context
    // built it. Recording it after the outcome was written would make the zero result and status
    // checked in CommandIsBuiltFromTheDescription fail.
    int Command(DriveCommand* command) override {
        received.push_back(*command);
        if (command->kind == kRequestExecute) {
            // With executeTouches false the request goes back as it arrived, and the return value
            // is then worked out from the result it came with.
            if (executeTouches) {
                command->result = result;
                command->status = status;
                command->error = error;
            }
            // The smaller of the two sizes is copied, so a short buffer is not overrun. The copy
            // does not depend on result: a command scripted to fail still delivers its data.
            if (identifyData && command->transfer.buffer != nullptr) {
                std::memcpy(command->transfer.buffer, identifyData->data(),
                            std::min<std::size_t>(identifyData->size(), command->transfer.length));
            }
            return command->result == kResultDone ? 1 : 0;
        }
        if (command->kind == kRequestReadTaskFile) {
            // An empty readBack stands for a read-back that fails; returned is then left as it
            // was.
            if (!readBack) {
                command->result = kResultFailed;
                return 0;
            }
            command->result = kResultDone;
            // The read-back answers in returned, not in status and error. Moving the values over
            // into the command is the context's work, which StatusCheck verifies.
            command->returned.status = readBack->first;
            command->returned.error = readBack->second;
            return 1;
        }
        return 1;
    }

    bool executeTouches = true; // false: a back-end without a handle
    // The defaults describe a command that succeeds, so a test sets only what should go wrong.
    std::uint8_t result = kResultDone, status = 0x50, error = 0;
    // First is the status, second the error. Empty makes the read-back fail.
    std::optional<std::pair<std::uint8_t, std::uint8_t>> readBack;
    std::optional<std::vector<std::uint8_t>> identifyData;
    // The copies are shallow: transfer.buffer in an entry still points at the caller's memory,
    // which lets tests compare the addresses.
    std::vector<DriveCommand> received;
};

class DriveContextTest : public testing::Test {
protected:
    // The platform has to be installed before the context and the back-end are built. Members are
    // destroyed in reverse order, so the fixture lets go of the fake platform last.
    void SetUp() override {
        fake_ = drivetest::InstallFakePlatform();
        context_ = std::make_unique<DriveContext>();
        scripted_ = std::make_unique<ScriptedDrive>(); // a back-end needs the platform
        // current is a plain pointer and scripted_ keeps the ownership, so a test may point
        // current elsewhere without losing the back-end.
        context_->current = scripted_.get();
    }
    std::shared_ptr<drivetest::FakePlatform> fake_;
    std::unique_ptr<DriveContext> context_;
    std::unique_ptr<ScriptedDrive> scripted_;
};

// A second context is built here because the fixture has already set current in its own.
TEST_F(DriveContextTest, Construction) {
    DriveContext context;
    EXPECT_EQ(context.current, nullptr);
    ASSERT_NE(context.usb, nullptr);
    ASSERT_NE(context.ata, nullptr);
    ASSERT_NE(context.identify, nullptr);
    ASSERT_NE(context.sectorBuffer, nullptr);
    EXPECT_EQ(context.timeoutMs, 3000);
    EXPECT_EQ(context.formatKind.load(), 0);
    EXPECT_FALSE(context.identify->IsValid());
}

// A completed command with status 0x50, 0x52, 0x40 or 0x42 succeeds at once, without a read-back.
// This check comes before the decoding: AtaErrorCode would turn 0x40 into 0x800A. A good status
// with a failed result ends as 1, also without a read-back. Otherwise the task file is read back
// and decoded; if that read fails, or a failed command decodes to 0 (0x50, 0x00), the code is 1.
TEST_F(DriveContextTest, StatusCheck) {
    using ReadBack = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
    struct Case {
        const char* name;
        std::uint8_t result, status, error;
        ReadBack readBack;
        int code;
        // Kept apart from readBack, because an attempted read-back that fails has no values but
        // still counts as a second request.
        bool readsBack;
    };
    const Case cases[] = {
        {"completed, 0x50", kResultDone, 0x50, 0, std::nullopt, 0, false},
        {"completed, 0x52", kResultDone, 0x52, 0, std::nullopt, 0, false},
        {"completed, 0x40", kResultDone, 0x40, 0, std::nullopt, 0, false},
        {"completed, 0x42", kResultDone, 0x42, 0, std::nullopt, 0, false},
        {"failed transfer, status 0x40", kResultFailed, 0x40, 0, std::nullopt, 1, false},
        {"completed, aborted", kResultDone, 0x51, 0x04, ReadBack{{0x51, 0x04}}, 0x8011, true},
        {"read-back reports status 0", kResultFailed, 0x00, 0x20, ReadBack{{0x00, 0x00}}, 0x8009,
         true},
        {"read-back fails", kResultFailed, 0x51, 0x04, std::nullopt, 1, true},
        {"failed, read-back finds no condition", kResultFailed, 0x00, 0x20, ReadBack{{0x50, 0x00}},
         1, true},
        {"completed, DRQ", kResultDone, 0x58, 0, ReadBack{{0x58, 0x00}}, 0x8002, true},
        {"failed, uncorrectable", kResultFailed, 0x51, 0x40, ReadBack{{0x51, 0x40}}, 0x800E, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The back-end is shared by the cases, so old requests must go or the count below would
        // include them.
        scripted_->received.clear();
        scripted_->result = c.result;
        scripted_->status = c.status;
        scripted_->error = c.error;
        scripted_->readBack = c.readBack;
        // A new description for each case, since RunAtaCommand writes the outcome into it.
        AtaCommandDescription description;
        description.command.flags = kFlagNoData;
        EXPECT_EQ(context_->RunAtaCommand(description), c.code);
        // The assertion must stop the test here: received[1] below exists only if the count is
        // right.
        ASSERT_EQ(scripted_->received.size(), c.readsBack ? 2u : 1u);
        if (c.readsBack) {
            EXPECT_EQ(scripted_->received[1].kind, kRequestReadTaskFile);
            EXPECT_EQ(scripted_->received[1].flags, 0);
            if (c.readBack) { // the read-back values replace the command's
                EXPECT_EQ(description.command.status, c.readBack->first);
                EXPECT_EQ(description.command.error, c.readBack->second);
            }
        }
    }
}

// A back-end without an open handle leaves the request as it was built.
TEST_F(DriveContextTest, UntouchedRequestEndsAsOne) {
    scripted_->executeTouches = false;
    // With no read-back values either, no status is available that could be decoded into a more
    // specific code than 1.
    scripted_->readBack.reset();
    AtaCommandDescription description;
    description.command.flags = kFlagNoData;
    EXPECT_EQ(context_->RunAtaCommand(description), 1);
}

TEST_F(DriveContextTest, CommandIsBuiltFromTheDescription) {
    std::vector<std::uint8_t> data(8 * 512);
    AtaCommandDescription description;
    description.command.kind = 77; // the caller's kind and times are not used
    description.command.timesValid = 5;
    description.command.timeout = 1;
    description.command.flags = kFlagPio | kFlagToDevice;
    // The position decides the field: 0x34, the seventh value, must arrive as command, and 10, the
    // twelfth, as prevLbaHigh.
    description.command.input = {1, 8, 3, 4, 5, 0xE0, 0x34, 6, 7, 8, 9, 10};
    description.command.transfer.buffer = data.data();
    description.bytesPerSector = 512;
    // The caller gives no transfer length; it follows from the sector size and count, 8 * 512 =
    // 4096.
    description.sectorCount = 8;
    // Differs from both the default of 3000 and the caller's 1, so the value sent can only come
    // from the context.
    context_->timeoutMs = 4500;
    ASSERT_EQ(context_->RunAtaCommand(description), 0);
    const DriveCommand& sent = scripted_->received.at(0);
    EXPECT_EQ(sent.kind, kRequestExecute);
    EXPECT_EQ(sent.timesValid, 0u);
    EXPECT_EQ(sent.timeout, 4500u);
    EXPECT_EQ(sent.flags, kFlagPio | kFlagToDevice);
    EXPECT_EQ(sent.transfer.length, 4096u);
    EXPECT_EQ(sent.transfer.buffer, data.data());
    EXPECT_EQ(sent.input.command, 0x34);
    EXPECT_EQ(sent.input.prevLbaHigh, 10);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.status, 0);
}

// The limit applies unless kFlagNoData is set: flags of 0x00 are refused at 4001 too, although
// they name no transfer. 4000 is the last accepted count. A refusal returns 1 before the back-end
// sees a request.
TEST_F(DriveContextTest, MoreThan4000SectorsWithDataAreRefused) {
    struct Case {
        std::uint32_t sectors;
        std::uint8_t flags;
        bool issued;
    };
    const Case cases[] = {
        {4001, kFlagPio | kFlagFromDevice, false},
        {4001, kFlagDma | kFlagToDevice, false},
        {4001, 0x00, false},
        {4001, kFlagNoData, true},
        {4000, kFlagPio | kFlagFromDevice, true},
    };
    for (const Case& c : cases) {
        scripted_->received.clear();
        // No buffer is set even for 4000 sectors. That works because identifyData is empty, so the
        // scripted back-end copies nothing.
        AtaCommandDescription description;
        description.command.flags = c.flags;
        description.bytesPerSector = 512;
        description.sectorCount = c.sectors;
        const int code = context_->RunAtaCommand(description);
        // The flags are cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(!scripted_->received.empty(), c.issued) << c.sectors << " " << int(c.flags);
        EXPECT_EQ(code, c.issued ? 0 : 1);
    }
}

// A missing back-end gives the same code 1 as a general failure. CloseDrive has no result to
// check; the test passes if the call returns normally.
TEST_F(DriveContextTest, NoCurrentBackEndIsRefused) {
    context_->current = nullptr;
    AtaCommandDescription description;
    EXPECT_EQ(context_->RunAtaCommand(description), 1);
    TaskFileRecord record;
    EXPECT_EQ(context_->ReadTaskFile(record), 1);
    context_->CloseDrive(); // nothing to close
}

// The return conventions are opposite: the back-end reports success as 1, the context as 0.
TEST_F(DriveContextTest, ReadTaskFile) {
    scripted_->readBack = {{0x51, 0x10}};
    TaskFileRecord record;
    EXPECT_EQ(context_->ReadTaskFile(record), 0);
    EXPECT_EQ(record.status, 0x51);
    EXPECT_EQ(record.error, 0x10);
    EXPECT_EQ(scripted_->received.back().kind, kRequestReadTaskFile);
    scripted_->readBack.reset();
    EXPECT_EQ(context_->ReadTaskFile(record), 1);
}

// No fixture is needed, as the static function is called with nothing but the two register values.
TEST(AtaErrorCode, FirstMatchFromTheTop) {
    struct Case {
        std::uint8_t status, error;
        int code;
    };
    // Several bits may be set, so the order of the checks decides. With ERR set, error 0x18 gives
    // 0x8010 because 0x10 is tested before 0x08. With ERR clear, 0x78 has both DRQ and DF and
    // gives DRQ's 0x8002, and 0x44 gives 0x800A for the missing 0x10 bit before the 0x04 bit is
    // considered; 0x54 has both and gives 0x800B. ERR with an empty error register yields 0.
    const Case cases[] = {
        // ERR set: by the error bits, highest first.
        {0x51, 0x80, 0x800D},
        {0x51, 0xFF, 0x800D},
        {0x51, 0x40, 0x800E},
        {0x51, 0x7F, 0x800E},
        {0x51, 0x20, 0x800F},
        {0x51, 0x10, 0x8010},
        {0x51, 0x18, 0x8010},
        {0x51, 0x08, 0x800F},
        {0x51, 0x04, 0x8011},
        {0x51, 0x02, 0x8012},
        {0x51, 0x01, 0x8013},
        {0x51, 0x00, 0},
        {0xF9, 0x04, 0x8011}, // ERR wins over BSY, DRQ and DF
        // ERR clear: by the status bits.
        {0x80, 0x04, 0x801A},
        {0xD8, 0x00, 0x801A},
        {0x58, 0x00, 0x8002},
        {0x78, 0x00, 0x8002},
        {0x70, 0x00, 0x8008},
        {0x10, 0x00, 0x8009},
        {0x00, 0x00, 0x8009},
        {0x40, 0x00, 0x800A},
        {0x54, 0x00, 0x800B},
        {0x44, 0x00, 0x800A},
        {0x50, 0x00, 0},
        {0x52, 0x00, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriveContext::AtaErrorCode(c.status, c.error), c.code)
            << std::hex << "status 0x" << int(c.status) << " error 0x" << int(c.error);
    }
}

// Builds the 512 bytes a drive returns to IDENTIFY, with only the model and, if it is not 512, the
// logical sector size filled in.
std::vector<std::uint8_t> IdentifyBlock(const char* model, std::uint32_t logicalSectorBytes) {
    std::vector<std::uint8_t> block(512, 0);
    std::string padded(model);
    // Pads a short model with spaces and cuts a long one, so the loop can read 40 characters in
    // pairs.
    padded.resize(40, ' ');
    for (std::size_t i = 0; i < 40; i += 2) {
        // ATA strings hold two characters per word in swapped order: "HALVERN" starts at byte 54
        // with 'A', then 'H'.
        block[54 + i] = static_cast<std::uint8_t>(padded[i + 1]);
        block[54 + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
    if (logicalSectorBytes != 512) {
        // The size is stored in 16-bit words, low byte first: 4096 / 2 = 2048 = 0x0800, so byte
        // 234 is 0x00 and byte 235 is 0x08. Byte 213 holds the bits of word 106 that mark the size
        // field as valid. For 512 these bytes stay zero and the decoder has to fall back to 512.
        const std::uint32_t words = logicalSectorBytes / 2;
        block[212] = 0x00;
        block[213] = 0x50;
        block[234] = static_cast<std::uint8_t>(words);
        block[235] = static_cast<std::uint8_t>(words >> 8);
        block[236] = static_cast<std::uint8_t>(words >> 16);
        block[237] = static_cast<std::uint8_t>(words >> 24);
    }
    return block;
}

TEST_F(DriveContextTest, IdentifyDriveDecodesTheDriveJustIdentified) {
    scripted_->identifyData = IdentifyBlock("HALVERN H4K", 4096);
    std::array<std::uint8_t, 512> block{};
    ASSERT_EQ(context_->IdentifyDrive(block), 0);
    // This reference points into received, and the next command may move the vector's storage, so
    // it must not be used after the second IdentifyDrive.
    const DriveCommand& sent = scripted_->received.at(0);
    EXPECT_EQ(sent.flags, 0x0C);
    EXPECT_EQ(sent.transfer.length, 512u);
    EXPECT_EQ(sent.transfer.buffer, block.data());
    EXPECT_EQ(sent.input.sectorCount, 1);
    EXPECT_EQ(sent.input.device, 0xA0);
    EXPECT_EQ(sent.input.command, 0xEC);
    EXPECT_EQ(sent.input.features, 0);
    EXPECT_EQ(sent.input.prevSectorCount, 0);
    EXPECT_STREQ(context_->identify->GetModel(), "HALVERN H4K");
    EXPECT_EQ(context_->identify->GetLogicalSectorBytes(), 4096u);
    EXPECT_EQ(std::memcmp(context_->sectorBuffer.get(), block.data(), 512), 0);

    // The second block has no sector size field, so a 4096 left over from the first drive would
    // show here.
    scripted_->identifyData = IdentifyBlock("OTHER 512", 512);
    ASSERT_EQ(context_->IdentifyDrive(block), 0);
    EXPECT_STREQ(context_->identify->GetModel(), "OTHER 512");
    EXPECT_EQ(context_->identify->GetLogicalSectorBytes(), 512u);

    // A failed IDENTIFY leaves the last decoded drive in place.
    scripted_->identifyData = IdentifyBlock("NEVER SEEN", 4096);
    // The script still copies the new block into the caller's buffer. The old model therefore
    // survives because of the error code, not because data is missing.
    scripted_->result = kResultFailed;
    scripted_->status = 0x51;
    scripted_->error = 0x04;
    scripted_->readBack = {{0x51, 0x04}};
    EXPECT_EQ(context_->IdentifyDrive(block), 0x8011);
    EXPECT_STREQ(context_->identify->GetModel(), "OTHER 512");
}

TEST_F(DriveContextTest, CloseDriveClosesTheCurrentHandle) {
    fake_->storageFake.openable.insert("\\\\.\\PHYSICALDRIVE2");
    context_->current = context_->usb.get();
    context_->usbCurrent = 1;
    ASSERT_EQ(context_->usb->OpenPhysicalDrive(2), 1);
    context_->CloseDrive();
    EXPECT_EQ(context_->usb->m_hDevice, platform::kNullHandle);
    // A null m_hDevice alone could hide a leaked handle; the empty open list shows that it was
    // really closed.
    EXPECT_TRUE(fake_->storageFake.open.empty());
}

} // namespace
