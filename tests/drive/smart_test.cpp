// SMART: decoding of the drive's structures and registers, the report built
// from them, and the commands through every bridge dialect of the simulated
// machine (and a SATA drive through direct ATA pass-through).
#include "drive/drive_context.h"
#include "drive/smart.h"
#include "tests/support/sim_fixture.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One SMART attribute as the tests state it. The same list feeds both block builders: DataBlock
// writes every field but the threshold, ThresholdBlock only the id and the threshold, so the two
// structures pair up by id.
struct Entry {
    std::uint8_t id;
    std::uint16_t flags;
    std::uint8_t current;
    std::uint8_t worst;
    std::uint64_t raw;
    std::uint8_t threshold;
};

// Sets the last byte so that all 512 bytes add up to 0 modulo 256. If the first 511 sum to 0x30,
// the last becomes 0xD0; a sum of 0 gives 0x100, which the cast cuts to 0. The block must be
// exactly 512 bytes long, as the write goes to a fixed index, and sealing must be the last step,
// since a later change breaks the sum.
void Seal(std::vector<std::uint8_t>& block) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < block.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + block[i]);
    }
    block[511] = static_cast<std::uint8_t>(0x100 - sum);
}

// Lays the entries out in 12-byte slots from offset 2: id, flags with the low byte first, current,
// worst, six raw bytes and one byte left at zero. The offset is not checked against the block's
// end, so keep lists short: 30 entries end at byte 362, but a 43rd would run past 512.
std::vector<std::uint8_t> DataBlock(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> block(512, 0);
    block[0] = 0x10;
    std::size_t at = 2;
    for (const Entry& e : entries) {
        block[at] = e.id;
        block[at + 1] = static_cast<std::uint8_t>(e.flags);
        block[at + 2] = static_cast<std::uint8_t>(e.flags >> 8);
        block[at + 3] = e.current;
        block[at + 4] = e.worst;
        for (std::size_t i = 0; i < 6; ++i) {
            // Stores the low 48 bits, least significant byte first: 0x0A1B2C3D becomes 3D 2C 1B 0A
            // 00 00. Bits above the 48th are dropped.
            block[at + 5 + i] = static_cast<std::uint8_t>(e.raw >> (8 * i));
        }
        at += 12;
    }
    Seal(block);
    return block;
}

// Uses the same start and stride as DataBlock, but a slot holds just the id and, right after it,
// the threshold. The first entry's threshold therefore sits at byte 3, which the
// garbled-thresholds case relies on.
std::vector<std::uint8_t> ThresholdBlock(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> block(512, 0);
    block[0] = 0x10;
    std::size_t at = 2;
    for (const Entry& e : entries) {
        block[at] = e.id;
        block[at + 1] = e.threshold;
        at += 12;
    }
    Seal(block);
    return block;
}

// Tests change entries by position: index 1 is id 5, index 4 is id 197 and index 5 is id 198, so
// keep this order. Ids 9 and 194 carry extra data in their upper raw bytes, above the 0x2AF8
// (11000) and 0x24 (36) that the report must extract.
const std::vector<Entry> kHealthy = {
    {1, 0x000F, 117, 99, 0x0000'0A1B'2C3D, 6},
    {5, 0x0033, 100, 100, 0, 36},
    {9, 0x0032, 88, 88, 0x0012'0000'2AF8, 0}, // 11000 hours, minutes above
    {194, 0x0022, 36, 45, 0x0016'0012'0024, 0},
    {197, 0x0012, 100, 100, 0, 0},
    {198, 0x0010, 100, 100, 0, 0},
};

TEST(SmartDecode, StructuresAreCheckedBeforeUse) {
    using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* name;
        Mutation mutate;
        bool decoded;
        const char* problem; // part of the problem text
    };
    // Byte 100 lies in a slot that the six entries leave empty, so the checksum has to cover
    // unused space as well. The appended zero leaves the sum as it was, so only a check of the
    // size can reject the 513-byte block.
    const Case cases[] = {
        {"whole and sealed", [](auto&) {}, true, ""},
        {"one byte changed", [](auto& b) { b[100] ^= 0x01; }, false, "failed its checksum"},
        {"checksum byte changed", [](auto& b) { b[511] ^= 0x80; }, false, "failed its checksum"},
        {"truncated", [](auto& b) { b.resize(511); }, false, "not a whole 512-byte"},
        {"longer", [](auto& b) { b.push_back(0); }, false, "not a whole 512-byte"},
        {"empty", [](auto& b) { b.clear(); }, false, "not a whole 512-byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> data = DataBlock(kHealthy);
        std::vector<std::uint8_t> thresholds = ThresholdBlock(kHealthy);
        // The damage comes after sealing, so the stored checksum no longer fits the content. Both
        // structures get the same damage because both decoders must apply the same checks.
        c.mutate(data);
        c.mutate(thresholds);
        const smart::DecodeResult d = smart::DecodeData(data);
        const smart::DecodeResult t = smart::DecodeThresholds(thresholds);
        EXPECT_EQ(d.data.has_value(), c.decoded);
        EXPECT_EQ(t.data.has_value(), c.decoded);
        // Searching for an empty string succeeds in any text, so for the intact case these two
        // lines hold whatever the problem says. The check for an empty problem below is what
        // demands silence on success.
        EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
        EXPECT_NE(t.problem.find(c.problem), std::string::npos) << t.problem;
        EXPECT_EQ(d.problem.empty(), c.decoded);
    }
}

TEST(SmartDecode, AttributeTableFields) {
    std::vector<Entry> entries = kHealthy;
    // This entry has no flag set and an id without a standard name, and it must still be listed,
    // with an empty name.
    entries.push_back({233, 0x0000, 1, 253, 0xFFFF'FFFF'FFFF, 0}); // raw at its widest
    const smart::DecodeResult d = smart::DecodeData(DataBlock(entries));
    ASSERT_TRUE(d.data);
    // The slots after the last entry are all zero and must not come out as attributes. The check
    // is fatal because the loop below indexes the decoded list by the position in the entries.
    ASSERT_EQ(d.data->attributes.size(), entries.size());
    EXPECT_EQ(d.data->revision, 0x10);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const smart::Attribute& a = d.data->attributes[i];
        EXPECT_EQ(a.id, entries[i].id);
        EXPECT_EQ(a.flags, entries[i].flags);
        EXPECT_EQ(a.current, entries[i].current);
        EXPECT_EQ(a.worst, entries[i].worst);
        EXPECT_EQ(a.raw, entries[i].raw);
        // Thresholds live in the other structure, so decoding the data alone leaves them unset;
        // BuildReport joins the two.
        EXPECT_FALSE(a.threshold);
    }
    EXPECT_EQ(d.data->attributes[1].name, "Reallocated sectors count");
    EXPECT_EQ(d.data->attributes.back().name, ""); // no standard name
}

// Both registers have to match one of the two known pairs. The last check mixes 0x4F from the
// passing pair with 0x2C from the exceeded pair, and this must give no verdict instead of a guess
// from one half.
TEST(SmartDecode, RegistersOfReturnStatus) {
    EXPECT_EQ(smart::StatusFromRegisters(0x4F, 0xC2), smart::OverallStatus::Passed);
    EXPECT_EQ(smart::StatusFromRegisters(0xF4, 0x2C), smart::OverallStatus::ThresholdExceeded);
    EXPECT_FALSE(smart::StatusFromRegisters(0x00, 0x00));
    EXPECT_FALSE(smart::StatusFromRegisters(0x4F, 0x2C));
}

TEST(SmartDecode, IdentifyWordsTellSupport) {
    std::array<std::uint8_t, 512> id{};
    // IDENTIFY data is a run of 16-bit words with the low byte first, so word w lies at bytes 2w
    // and 2w + 1. Word 83 with the value 0x4000 puts 0x00 at byte 166 and 0x40 at byte 167.
    auto word = [&id](std::size_t w, std::uint16_t v) {
        id[2 * w] = static_cast<std::uint8_t>(v);
        id[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Bit 0 of word 82 tells that SMART is supported and bit 0 of word 85 that it is turned on.
    // Neither counts until the top two bits of word 83 read 01.
    word(82, 1);
    word(85, 1);
    EXPECT_FALSE(smart::SmartOfIdentify(id).supported); // word 83 not valid
    word(83, 0x4000);
    EXPECT_TRUE(smart::SmartOfIdentify(id).supported);
    EXPECT_TRUE(smart::SmartOfIdentify(id).enabled);
    // Clears only the enabled bit while words 82 and 83 stay as they were, so the change in the
    // answer comes from word 85 alone.
    word(85, 0);
    EXPECT_FALSE(smart::SmartOfIdentify(id).enabled);
    // 0xC000 has both top bits set. The marker must be exactly 01, so testing bit 14 alone would
    // wrongly accept this word.
    word(83, 0xC000);
    EXPECT_FALSE(smart::SmartOfIdentify(id).supported);
    // The first 100 bytes end with word 49, well before words 82 to 85, so a short buffer has to
    // be answered as unsupported without reading those words.
    EXPECT_FALSE(smart::SmartOfIdentify(std::span<const std::uint8_t>(id).first(100)).supported);
}

// Checks which source decides the verdict. IDENTIFY comes first, since a drive without SMART or
// with SMART off gets none; then the drive's own registers; then the attributes against their
// thresholds; and if those cannot be compared, the status is not available and the reason says
// why.
TEST(SmartReport, StatusCountsAndWhy) {
    std::vector<Entry> failing = kHealthy;
    failing[1] = {5, 0x0033, 30, 30, 1800, 36}; // pre-failure, below its threshold
    std::vector<Entry> pending = kHealthy;
    // Ids 197 and 198 have threshold 0 and keep their current value of 100, so these raw counts
    // cannot fail the comparison with the thresholds. They can only show up as a warning.
    pending[4].raw = 8;
    pending[5].raw = 2;

    using Pieces = smart::HealthPieces;
    // Builds the pieces of a drive that supports SMART and has it turned on, with both structures
    // readable but no register answer. Each case then adds its own registers or marks them as
    // refused or unreadable.
    auto pieces = [](const std::vector<Entry>& entries) {
        Pieces p;
        p.identify = {true, true};
        p.data = smart::DecodeData(DataBlock(entries));
        p.thresholds = smart::DecodeThresholds(ThresholdBlock(entries));
        return p;
    };
    // The expected warning is kept apart from the status because the two can differ: a drive that
    // reports itself as passed still warns when sectors are pending.
    struct Case {
        const char* name;
        std::function<Pieces()> make;
        smart::OverallStatus status;
        smart::StatusSource source;
        const char* reason; // part of it
        bool warns;
    };
    using S = smart::OverallStatus;
    using Src = smart::StatusSource;
    const Case cases[] = {
        {"drive says passed",
         [&] {
             Pieces p = pieces(kHealthy);
             p.statusRegisters.emplace(0x4F, 0xC2);
             return p;
         },
         S::Passed, Src::ReturnStatus, "", false},
        {"drive says exceeded",
         [&] {
             // The attributes here are healthy, so the exceeded verdict can come only from the
             // registers, which take precedence over the table.
             Pieces p = pieces(kHealthy);
             p.statusRegisters.emplace(0xF4, 0x2C);
             return p;
         },
         S::ThresholdExceeded, Src::ReturnStatus, "", true},
        {"passed with pending sectors",
         [&] {
             Pieces p = pieces(pending);
             p.statusRegisters.emplace(0x4F, 0xC2);
             return p;
         },
         S::Passed, Src::ReturnStatus, "", true},
        {"no registers: attributes decide (failing)",
         [&] {
             // With no registers to go by, id 5 decides: its current value of 30 is below its
             // threshold of 36. The reason must also say why the registers were not used.
             Pieces p = pieces(failing);
             p.registersUnreadable = true;
             return p;
         },
         S::ThresholdExceeded, Src::Attributes, "does not return the drive's registers", true},
        {"no registers: attributes decide (healthy)",
         [&] {
             // No current value is below its threshold here: 117 against 6, 100 against 36, and 0
             // for the rest. The verdict is passed, but its source must be given as the
             // attributes.
             Pieces p = pieces(kHealthy);
             p.registersUnreadable = true;
             return p;
         },
         S::Passed, Src::Attributes, "from the attribute values", false},
        {"odd registers, thresholds garbled",
         [&] {
             // The pair 0x00, 0x00 matches neither known answer, so the decision falls to the
             // attributes. Those need thresholds, and with them garbled there is nothing left to
             // judge by.
             Pieces p = pieces(kHealthy);
             p.statusRegisters.emplace(0x00, 0x00);
             std::vector<std::uint8_t> bad = ThresholdBlock(kHealthy);
             // Byte 3 is the threshold of the first entry, so this turns 6 into 7. The value would
             // look plausible, and the checksum is what gives it away.
             bad[3] ^= 1;
             p.thresholds = smart::DecodeThresholds(bad);
             return p;
         },
         S::NotAvailable, Src::None, "thresholds failed its checksum", false},
        {"refused",
         [&] {
             Pieces p;
             p.identify = {true, true};
             p.statusRefused = true;
             p.data.problem = "the drive refused to send its SMART data";
             p.thresholds.problem = "x";
             return p;
         },
         S::NotAvailable, Src::None, "refused SMART RETURN STATUS", false},
        {"not supported",
         [&] {
             // The attributes would fail if anyone judged them. The lack of support in IDENTIFY
             // must win, with neither a verdict nor a warning.
             Pieces p = pieces(failing);
             p.identify = {false, false};
             return p;
         },
         S::NotAvailable, Src::None, "does not support SMART", false},
        {"turned off",
         [&] {
             Pieces p;
             p.identify = {true, false};
             return p;
         },
         S::NotAvailable, Src::None, "turned off", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const smart::HealthReport r = smart::BuildReport(c.make());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.source, c.source);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(r.WarnsBeforeFormat(), c.warns);
    }

    // Checks the figures the report draws from the raw values, using the drive with pending
    // sectors so that the counts are not all zero.
    Pieces p = pieces(pending);
    p.statusRegisters.emplace(0x4F, 0xC2);
    const smart::HealthReport r = smart::BuildReport(p);
    EXPECT_EQ(r.reallocatedSectors, 0u);
    EXPECT_EQ(r.pendingSectors, 8u);
    EXPECT_EQ(r.offlineUncorrectable, 2u);
    // The raw value is 0x0012'0000'2AF8. The 0x0012 at the top has to be left out, otherwise the
    // hours would be far above 11000.
    EXPECT_EQ(r.powerOnHours, 11000u);
    EXPECT_EQ(r.temperatureCelsius, 36);
    ASSERT_EQ(r.attributes.size(), pending.size());
    EXPECT_EQ(r.attributes[1].threshold, 36);
    // Compares the whole text, so the order of the lines, the units and the line break at the end
    // are all fixed by this check.
    EXPECT_EQ(smart::DescribeCounts(r), "SMART status: passed\nReallocated sectors: 0\n"
                                        "Pending sectors: 8\nOffline uncorrectable sectors: 2\n"
                                        "Power-on hours: 11000\nTemperature: 36 C\n");
}

// --- Through the simulated machine ---------------------------------------

constexpr const char* kAttributes = R"([
    { "id": 1, "current": 117, "worst": 99, "threshold": 6, "raw": 12345 },
    { "id": 5, "current": 100, "worst": 100, "threshold": 36, "raw": 3 },
    { "id": 9, "current": 88, "worst": 88, "raw": 11000 },
    { "id": 194, "current": 36, "worst": 45, "raw": "0x160012002A" },
    { "id": 197, "current": 100, "worst": 100, "raw": 0 },
    { "id": 198, "current": 100, "worst": 100, "raw": 0 } ])";

// The three raw counts differ (1900, 24 and 7), so a mix-up between the reallocated, pending and
// uncorrectable counts would show. Id 5 at 20 is below its threshold of 36.
constexpr const char* kFailingAttributes = R"([
    { "id": 5, "current": 20, "worst": 20, "threshold": 36, "raw": 1900 },
    { "id": 197, "current": 100, "worst": 100, "raw": 24 },
    { "id": 198, "current": 100, "worst": 100, "raw": 7 } ])";

// Builds the JSON of one connected USB device. The port number makes its identities distinct: port
// 5 gets product 0x0535, USB serial SN5 and drive serial D5. The id also names its disk, "d-" plus
// the id, which the bench must define. An empty smart text leaves the key out altogether, and such
// a drive has no SMART.
std::string Device(const std::string& id, const std::string& dialects, const std::string& smart,
                   int port) {
    const std::string n = std::to_string(port);
    return R"({ "status": "connected", "device": { "id": ")" + id +
           R"(", "vendorId": "0x3F1A", "productId": "0x053)" + n +
           R"(", "instanceId": "USB\\VID_3F1A&PID_053)" + n + R"(\\SN)" + n +
           R"(", "manufacturer": "Halvern", "product": "Drive", "serial": "SN)" + n +
           R"(", "bridge": { "chipTag": "j339", "dialects": )" + dialects +
           R"( }, "drive": { "model": "HALVERN )" + id + R"(", "serial": "D)" + n +
           R"(", "firmware": "HV01")" + (smart.empty() ? "" : R"(, "smart": )" + smart) +
           R"( }, "disk": "d-)" + id + R"(" } })";
}

// The drive's Device Statistics log, on the drives that pass.
constexpr const char* kStatistics = R"("deviceStatistics": { "powerOnHours": 11000,
    "temperature": 35, "highestTemperature": 51, "lowestTemperature": -10,
    "reallocatedSectors": 12, "pendingSectors": 4 })";

// Puts together the whole machine: one disk per USB device, a SATA disk, and one controller whose
// root hub carries the devices on ports 1 to 11. The dialect given to each device has to agree
// with the bridge class the tests pass to Read for it.
std::string Bench() {
    const std::string passed = std::string(R"({ "status": "passed", "attributes": )") +
                               kAttributes + ", " + kStatistics + " }";
    // SMART is off but the statistics log is present, which lets the tests tell a route that needs
    // SMART from one that does not.
    const std::string off = std::string(R"({ "status": "off", )") + kStatistics + " }";
    const std::string failing =
        std::string(R"({ "status": "failing", "attributes": )") + kFailingAttributes + " }";
    // Each id here needs a Device call below, and the reverse, because the device refers to its
    // disk by this name.
    const char* ids[] = {"c0",          "c1",   "c2",   "c3",   "failing", "fails",
                         "unsupported", "none", "off2", "off3", "hours"};
    std::string disks;
    for (const char* id : ids) {
        // Each item ends with a comma, which stays valid JSON only because the SATA disk follows
        // the list.
        disks += std::string(R"({ "id": "d-)") + id + R"(", "sectors": 4096 },)";
    }
    return R"({ "disks": [ )" + disks + R"(
      { "id": "sata", "sectors": 4096,
        "sata": { "service": "iaStor",
                  "drive": { "model": "ACME SSD", "serial": "AC1", "firmware": "1.00",
                             "smart": )" +
           passed + R"( } } } ],
      "controllers": [ { "id": "xhci0", "fixedNumber": 0, "rootHub": {
        "name": "USB#ROOT_HUB30#4&1&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "ports": [ )" +
           Device("c0", "[0]", passed, 1) + "," + Device("c1", "[1]", passed, 2) + "," +
           Device("c2", "[2]", passed, 3) + "," + Device("c3", "[3]", passed, 4) + "," +
           Device("failing", "[2]", failing, 5) + "," +
           Device("fails", "[1]", R"({ "status": "commandFails" })", 6) + "," +
           Device("unsupported", "[2]", R"({ "status": "unsupported" })", 7) + "," +
           Device("none", "[0]", "", 8) + "," + Device("off2", "[2]", off, 9) + "," +
           Device("off3", "[3]", off, 10) + "," +
           Device("hours", "[1]", R"({ "deviceStatistics": { "powerOnHours": 7 } })", 11) +
           R"( ] } } ] })";
}

class SmartThroughSim : public tarvo_test::SimFixture {
protected:
    void SetUp() override {
        // Stops the set-up if the bench does not load, so no context is built on a machine that is
        // not there.
        ASSERT_NO_FATAL_FAILURE(UseBench(Bench()));
        context_ = std::make_unique<DriveContext>();
        // A plain pointer into the context, which keeps ownership of the back-end. It has to
        // change together with usbCurrent: 1 goes with the USB back-end, 0 with the ATA one.
        context_->current = context_->usb.get();
        context_->usbCurrent = 1;
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the context goes before the base fixture's own TearDown runs.
        context_.reset();
        SimFixture::TearDown();
    }

    // Opens the disk through the USB back-end with `bridgeClass`, identifies
    // it and reads its health, with the device statistics when asked.
    smart::HealthReport Read(const std::string& diskId, std::uint8_t bridgeClass,
                             bool deviceStatistics = false) {
        sim::Disk* disk = machine().FindDisk("d-" + diskId);
        EXPECT_NE(disk, nullptr);
        // A disk that is missing or cannot be selected yields a default report, so the caller's
        // own checks then fail without a null pointer being used.
        if (disk == nullptr || context_->usb->SelectDrive(disk->physicalNumber()) != 1) {
            return {};
        }
        // Set after the drive is selected and before the first command. Opening picks a class from
        // the chip tag, and the devices of this bench all share one tag, so the class has to be
        // forced for each dialect.
        context_->usb->m_nBridgeClass = bridgeClass;
        std::array<std::uint8_t, 512> identify{};
        // IdentifyDrive returns 0 on success, unlike SelectDrive and OpenPhysicalDrive, which
        // return 1.
        EXPECT_EQ(context_->IdentifyDrive(identify), 0);
        smart::HealthReport report = smart::ReadHealth(*context_, identify, deviceStatistics);
        context_->CloseDrive();
        return report;
    }

    std::unique_ptr<DriveContext> context_;
};

TEST_F(SmartThroughSim, EveryDialectReturnsTheDrivesSmart) {
    struct Case {
        const char* disk;
        std::uint8_t bridgeClass;
        smart::StatusSource source;
    };
    const Case cases[] = {
        {"c0", 0, smart::StatusSource::ReturnStatus},
        {"c1", 1, smart::StatusSource::ReturnStatus},
        {"c2", 2, smart::StatusSource::ReturnStatus},
        {"c3", 3, smart::StatusSource::Attributes}, // no register read-back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        const smart::HealthReport r = Read(c.disk, c.bridgeClass);
        EXPECT_EQ(r.status, smart::OverallStatus::Passed) << r.reason;
        EXPECT_EQ(r.source, c.source);
        EXPECT_TRUE(r.dataProblem.empty()) << r.dataProblem;
        EXPECT_TRUE(r.thresholdsProblem.empty()) << r.thresholdsProblem;
        // Fatal, because the lines below read the first attribute.
        ASSERT_EQ(r.attributes.size(), 6u);
        EXPECT_EQ(r.attributes[0].raw, 12345u);
        EXPECT_EQ(r.attributes[0].threshold, 6);
        EXPECT_EQ(r.attributes[0].current, 117);
        EXPECT_EQ(r.attributes[0].worst, 99);
        EXPECT_EQ(r.reallocatedSectors, 3u);
        EXPECT_EQ(r.pendingSectors, 0u);
        EXPECT_EQ(r.powerOnHours, 11000u);
        // The raw value 0x160012002A ends in 0x2A, which is 42, while the current value is 36. The
        // temperature must therefore come from the raw value.
        EXPECT_EQ(r.temperatureCelsius, 42);
        // Three reallocated sectors alone do not warn when the drive passes and nothing is
        // pending.
        EXPECT_FALSE(r.WarnsBeforeFormat());
    }
}

TEST_F(SmartThroughSim, FailingRefusingAndAbsentSmart) {
    const smart::HealthReport failing = Read("failing", 2);
    EXPECT_EQ(failing.status, smart::OverallStatus::ThresholdExceeded);
    EXPECT_EQ(failing.source, smart::StatusSource::ReturnStatus);
    EXPECT_EQ(failing.pendingSectors, 24u);
    EXPECT_EQ(failing.offlineUncorrectable, 7u);
    EXPECT_EQ(failing.reallocatedSectors, 1900u);
    EXPECT_TRUE(failing.WarnsBeforeFormat());

    const smart::HealthReport fails = Read("fails", 1);
    EXPECT_EQ(fails.status, smart::OverallStatus::NotAvailable);
    EXPECT_NE(fails.reason.find("refused SMART RETURN STATUS"), std::string::npos) << fails.reason;
    // A refusal leaves the table empty, and an unknown status must not warn as if the drive were
    // failing.
    EXPECT_TRUE(fails.attributes.empty());
    EXPECT_FALSE(fails.WarnsBeforeFormat());

    // IDENTIFY says there is no SMART: nothing is asked (a SMART command
    // would meet this fault and vanish the device).
    for (const char* id : {"unsupported", "none"}) {
        SCOPED_TRACE(id);
        sim::FaultDesc fault;
        fault.target = std::string("drive:") + id;
        fault.operation = "ata:b0";
        fault.kind = "vanish";
        machine().AddFault(fault);
        // The class must match the dialect the bench gives the device: 0 for "none" and 2 for
        // "unsupported".
        const smart::HealthReport r = Read(id, std::string(id) == "none" ? 0 : 2);
        EXPECT_EQ(r.status, smart::OverallStatus::NotAvailable);
        EXPECT_EQ(r.reason, "the drive does not support SMART");
        // The device being present is the proof that no SMART command was sent, since the armed
        // fault would have removed it.
        EXPECT_TRUE(machine().IsPresent(id));
    }
}

TEST_F(SmartThroughSim, EveryDialectReadsTheDeviceStatisticsOrSaysWhyNot) {
    struct Case {
        const char* disk;
        std::uint8_t bridgeClass;
        const char* via;
        const char* reason; // "" when read
    };
    // The route stays named when a command was tried in vain, as for "failing", and is empty when
    // no route was open. For "off3" both are closed: the bridge lacks the 48-bit command and the
    // drive has SMART off.
    const Case cases[] = {
        {"c0", 0, "READ LOG EXT", ""},
        {"c1", 1, "READ LOG EXT", ""},
        {"c2", 2, "READ LOG EXT", ""},
        {"c3", 3, "SMART READ LOG", ""}, // 28-bit registers only
        {"off2", 2, "READ LOG EXT", ""}, // the log does not need SMART
        {"off3", 3, "",
         "the bridge carries no 48-bit command, and the drive has no SMART turned on"},
        {"failing", 2, "SMART READ LOG", "the drive keeps no device statistics log"},
        {"none", 0, "", "the drive has neither General Purpose Logging nor SMART turned on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        const smart::HealthReport r = Read(c.disk, c.bridgeClass, true);
        // The outer optional tells whether the log was asked for, the inner one whether it could
        // be read. A failed read thus still has a report with its reason.
        ASSERT_TRUE(r.deviceStatistics);
        EXPECT_EQ(r.deviceStatistics->via, c.via);
        EXPECT_EQ(r.deviceStatistics->reason, c.reason);
        if (*c.reason != '\0') {
            EXPECT_FALSE(r.deviceStatistics->statistics);
            continue;
        }
        ASSERT_TRUE(r.deviceStatistics->statistics);
        const smart::DeviceStatistics& s = *r.deviceStatistics->statistics;
        EXPECT_EQ(s.powerOnHours, 11000u);
        // The log says 12 reallocated sectors where the attribute table of the passing drives says
        // 3, and likewise 4 against 0 pending. Matching these numbers shows that the values come
        // from the log.
        EXPECT_EQ(s.reallocatedSectors, 12u);
        EXPECT_EQ(s.pendingSectors, 4u);
        EXPECT_EQ(s.temperatureCelsius, 35);
        EXPECT_EQ(s.highestTemperatureCelsius, 51);
        // A negative value checks that the temperature byte is read as signed; read as unsigned,
        // -10 would come out as 246.
        EXPECT_EQ(s.lowestTemperatureCelsius, -10);
    }

    // A log with page 1 only: the other values are not there.
    const smart::HealthReport hours = Read("hours", 1, true);
    ASSERT_TRUE(hours.deviceStatistics && hours.deviceStatistics->statistics);
    EXPECT_EQ(hours.deviceStatistics->statistics->powerOnHours, 7u);
    EXPECT_FALSE(hours.deviceStatistics->statistics->temperatureCelsius);
    EXPECT_FALSE(hours.deviceStatistics->statistics->pendingSectors);
}

TEST_F(SmartThroughSim, TheHealthStartReadsSendsNoLogCommand) {
    // READ LOG EXT on c2 makes the device vanish: only the read that asks for
    // the log meets it.
    sim::FaultDesc fault;
    fault.target = "drive:c2";
    fault.operation = "ata:2f";
    fault.kind = "vanish";
    machine().AddFault(fault);
    const smart::HealthReport start = Read("c2", 2, false);
    EXPECT_FALSE(start.deviceStatistics);
    EXPECT_EQ(start.status, smart::OverallStatus::Passed);
    EXPECT_TRUE(machine().IsPresent("c2"));
    const smart::HealthReport asked = Read("c2", 2, true);
    ASSERT_TRUE(asked.deviceStatistics);
    // The device vanishes in the middle of the read, yet the report keeps its statistics part,
    // just without values.
    EXPECT_FALSE(asked.deviceStatistics->statistics);
    // Shows that the fault was really armed. Without this, the first half would also pass if the
    // fault never matched any command.
    EXPECT_FALSE(machine().IsPresent("c2"));
}

TEST_F(SmartThroughSim, SataDriveThroughAtaPassThrough) {
    sim::Disk* disk = machine().FindDisk("sata");
    ASSERT_NE(disk, nullptr);
    // Both fields change together, so that the commands go to the ATA back-end and the context no
    // longer counts USB as current.
    context_->current = context_->ata.get();
    context_->usbCurrent = 0;
    ASSERT_EQ(context_->ata->OpenPhysicalDrive(disk->physicalNumber()), 1);
    std::array<std::uint8_t, 512> identify{};
    ASSERT_EQ(context_->IdentifyDrive(identify), 0);
    const smart::HealthReport r = smart::ReadHealth(*context_, identify);
    EXPECT_EQ(r.status, smart::OverallStatus::Passed) << r.reason;
    EXPECT_EQ(r.source, smart::StatusSource::ReturnStatus);
    EXPECT_EQ(r.attributes.size(), 6u);
}

} // namespace

namespace {

// The `smart` key of a bench's drive: what is refused, and the example
// benches that use it.
TEST(SmartBenchKey, RefusedValuesNameTheirPlace) {
    // Wraps the text under test in a minimal bench with one SATA disk, so an error can only come
    // from the smart key.
    auto bench = [](const std::string& smart) {
        return R"({"disks":[{"id":"d","sectors":4096,"sata":{"service":"iaStor",
            "drive":{"model":"M","smart":)" +
               smart + "}}}]}";
    };
    struct Case {
        const char* smart;
        const char* error; // part of the message; "" : loads
    };
    // Builds 31 attributes with different ids, one more than the limit. Distinct ids keep the
    // check for duplicates from rejecting the list first.
    std::string thirtyOne = R"({"attributes":[)";
    for (int id = 1; id <= 31; ++id) {
        thirtyOne += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + "}";
    }
    thirtyOne += "]}";
    // Several rows sit right at a limit: 0xFFFFFFFFFFFF is the largest 48-bit raw value and loads,
    // while one more is refused; 256 is one too many for a byte and 0x100000000 for 32 bits. The
    // temperature -128 is refused although it would fit a signed byte.
    const Case cases[] = {
        {R"({"status":"failing","attributes":[{"id":5,"raw":"0xFFFFFFFFFFFF"}]})", ""},
        {R"({"status":"dying"})", "/smart/status"},
        {R"({"attributes":[{"id":0}]})", "/smart/attributes/0/id"},
        {R"({"attributes":[{"id":5},{"id":5}]})", "listed twice"},
        {R"({"attributes":[{"id":5,"raw":"0x1000000000000"}]})", "/smart/attributes/0/raw"},
        {R"({"attributes":[{"id":5,"current":256}]})", "/smart/attributes/0/current"},
        {R"({"attributes":[{"id":5,"flags":3}]})", "flags"},
        {thirtyOne.c_str(), "at most 30"},
        {R"({"deviceStatistics":{"temperature":-128}})", "/smart/deviceStatistics/temperature"},
        {R"({"deviceStatistics":{"powerOnHours":"0x100000000"}})",
         "/smart/deviceStatistics/powerOnHours"},
        {R"({"deviceStatistics":{"hours":1}})", "hours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smart);
        const sim::BenchLoad load = sim::LoadBenchText(bench(c.smart), "b");
        if (*c.error == '\0') {
            ASSERT_TRUE(load.bench) << load.error;
            const auto& smart = load.bench->disks[0].sataDrive->smart;
            ASSERT_TRUE(smart);
            EXPECT_EQ(smart->status, "failing");
            EXPECT_EQ(smart->attributes[0].raw, 0xFFFFFFFFFFFFu);
        } else {
            EXPECT_FALSE(load.bench);
            EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
        }
    }
    for (const char* file : {"failing-disk.json", "written-4096.json", "moved-to-512.json"}) {
        SCOPED_TRACE(file);
        const sim::BenchLoad load = sim::LoadBenchFile(tarvo_test::BenchesDir() / file);
        EXPECT_TRUE(load.bench) << load.error;
    }
}

} // namespace
