// tarvo --diagnose: the lines it prints for each USB mass-storage device, and
// the bench it writes, which the simulated machine's loader takes and which
// lists the same disks there.
#include "cli/diagnose.h"
#include "platform/linux/linux_platform.h"
#include "platform/sim/bench.h"
#include "tests/linux/sample_machine.h"
#include "tests/support/sim_fixture.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// A platform object that is not owned (the fixture owns it).
std::shared_ptr<platform::Platform> Borrowed(platform::Platform& system) {
    // The empty deleter keeps the fixture's machine alive when the last copy of this pointer goes,
    // while Diagnose still gets the shared_ptr it asks for. The platform must therefore outlive
    // every copy.
    return std::shared_ptr<platform::Platform>(&system, [](platform::Platform*) {});
}

// Keeps product and outcome in the order of the lines and leaves out the location and USB ids that
// Text() prints. That makes it the form in which a machine and its reloaded bench are compared.
std::vector<std::string> Outcomes(const Diagnosis& diagnosis) {
    std::vector<std::string> outcomes;
    for (const DeviceLine& line : diagnosis.lines) {
        outcomes.push_back(line.product + ": " + line.outcome);
    }
    return outcomes;
}

// Loads a written bench into a fresh simulated machine and diagnoses it there.
Diagnosis DiagnoseBench(const std::string& text) {
    std::string error;
    auto machine = tarvo_test::SimMachine::FromText(text, 0.001, &error, "written bench");
    // EXPECT and a plain check, because ASSERT_* needs a function returning void. A bench the
    // loader refuses is reported with the loader's error and the whole text, and the caller then
    // compares against an empty Diagnosis.
    EXPECT_TRUE(machine) << error << "\n" << text;
    if (!machine) {
        return {};
    }
    // The machine is a local and goes when this function returns, so callers read only the data
    // held in the returned Diagnosis.
    return Diagnose(Borrowed(machine->platform()));
}

// Adds nothing to the fixture; it gives these tests their suite name. Each test chooses its bench
// first, then hands simPlatform() to the code under test.
class DiagnoseSimulated : public tarvo_test::SimFixture {};

TEST_F(DiagnoseSimulated, EveryMassStorageDeviceGetsALineThatSaysWhyItIsOrIsNotListed) {
    UseDefaultBench();
    const Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
    // The number after "listed as" belongs to the entry and is not a count of listed disks: the
    // device between the two listed ones is refused, and the entries are still 1 and 3.
    const std::vector<std::string> expected = {
        "Portable Drive: listed as 1: Portable Drive",
        "USB Disk: not listed: the USB device has no serial number string (only disks whose "
        "USB device has one are listed)",
        "Desk Drive: listed as 3: Desk Drive",
    };
    EXPECT_EQ(Outcomes(diagnosis), expected);
    EXPECT_EQ(diagnosis.listedEntries,
              (std::vector<std::string>{"1: Portable Drive", "3: Desk Drive"}));
    // ASSERT, not EXPECT, since the next check reads lines[0].
    ASSERT_FALSE(diagnosis.lines.empty());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the location is left open.
    EXPECT_EQ(diagnosis.lines[0].Text().rfind("controller 0, hub ", 0), 0u)
        << diagnosis.lines[0].Text();
}

TEST_F(DiagnoseSimulated, ABridgeThatRefusesEveryClassIsReportedWithItsScsiStatusAndSense) {
    // Two vendor-looking disks: one whose bridge accepts no dialect, one whose
    // drive is another maker's.
    UseBench(R"({
      "disks": [{"id": "a", "sectors": 262144}, {"id": "b", "sectors": 262144}],
      "controllers": [{"id": "c", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
        {"device": {"id": "ua", "vendorId": "0x3F1A", "productId": "0x0539", "manufacturer": "Halvern",
          "product": "Mute Bridge", "serial": "S1", "bridge": {"chipTag": "j339", "dialects": []},
          "drive": {"model": "HALVERN HDD 128MB"}, "disk": "a"}},
        {"device": {"id": "ub", "vendorId": "0x1058", "productId": "0x25E2", "manufacturer": "Other",
          "product": "Other Disk", "serial": "S2", "bridge": {"chipTag": "j339", "dialects": [2]},
          "drive": {"model": "OTHER HDD 128MB"}, "disk": "b"}}
      ]}}]
    })");
    const Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
    // Both lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(diagnosis.lines.size(), 2u);
    const std::string& mute = diagnosis.lines[0].outcome;
    EXPECT_EQ(mute.rfind("not listed: IDENTIFY DEVICE failed with every bridge class (", 0), 0u)
        << mute;
    // The outcome must carry a reason for each of the four classes, not just the last one tried.
    // The order within the parentheses is not checked.
    for (const char* tried : {"class 0: ", "class 1: ", "class 2: ", "class 3: "}) {
        EXPECT_NE(mute.find(tried), std::string::npos) << tried << " in " << mute;
    }
    // A refused command block: CHECK CONDITION with its sense.
    EXPECT_NE(mute.find("SCSI status 2, sense key 5, ASC "), std::string::npos) << mute;
    // This bridge accepts dialect 2, so IDENTIFY DEVICE succeeds and the refusal rests on the
    // model string that the drive returned.
    EXPECT_EQ(
        diagnosis.lines[1].outcome,
        "not listed: the drive's IDENTIFY model \"OTHER HDD 128MB\" is not a Halvern drive's");
    EXPECT_TRUE(diagnosis.listedEntries.empty());

    // The written bench reproduces both refusals.
    const Diagnosis again = DiagnoseBench(BenchTextOf(diagnosis, false));
    // No product name here contains S1 or S2, so replacing the serials leaves both outcomes as
    // they were and the lists can be compared directly.
    EXPECT_EQ(Outcomes(again), Outcomes(diagnosis));
}

TEST_F(DiagnoseSimulated, AMisbehavingBridgeIsNamedForWhatHappened) {
    struct Case {
        // A fragment of JSON pasted into the bridge object right after the chipTag entry and its
        // comma. It must hold at least one key and must not end in a comma.
        const char* keys; // of the bridge
        const char* said; // in its line
        // Text that must be absent, so that a line cannot pass by naming two causes. After a hang
        // or a disconnect on command 0xFE, for instance, the line must not go on to mention 0xDF.
        const char* notSaid;
    };
    // The last case is the contrast to the third: both fail to identify the drive, but only where
    // the system refuses pass-through may the line speak of NO_ATA_1X.
    const Case cases[] = {
        {R"("dialects": [], "hang": true)",
         "not listed: the device did not answer the command 0xFE within its time-out", "0xDF"},
        {R"("dialects": [], "disconnect": 10)",
         "not listed: the device dropped off the bus on the "
         "command 0xFE: it is left alone until it is replugged",
         "0xDF"},
        {R"("dialects": [2], "noAtaPassThrough": true)",
         "the system refuses ATA PASS-THROUGH for this device: the usb-storage quirk t "
         "(NO_ATA_1X) is set for it; lift it by removing 3f1a:0539:t from usb-storage.quirks",
         "dropped"},
        {R"("dialects": [])", "IDENTIFY DEVICE failed with every bridge class", "NO_ATA_1X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // The same device is rebuilt for each case with only the bridge keys changed. Its vendorId
        // and productId are where the 3f1a:0539 in the expected quirk advice comes from.
        UseBench(std::string(R"({
          "disks": [{"id": "a", "sectors": 262144}],
          "controllers": [{"id": "c", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
            {"device": {"id": "ua", "vendorId": "0x3F1A", "productId": "0x0539",
              "manufacturer": "Halvern", "product": "Odd Bridge", "serial": "S1",
              "bridge": {"chipTag": "j339", )") +
                 c.keys + R"(}, "drive": {"model": "HALVERN HDD 128MB"}, "disk": "a"}}
          ]}}]
        })");
        const Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
        // A failure here leaves the whole test, so later cases do not run; the trace above names
        // the case that stopped it.
        ASSERT_EQ(diagnosis.lines.size(), 1u);
        const std::string& line = diagnosis.lines[0].outcome;
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
        EXPECT_EQ(line.find(c.notSaid), std::string::npos) << line;
    }
}

TEST_F(DiagnoseSimulated, TheWrittenBenchListsTheSameDisksWithSerialNumbersReplaced) {
    UseDefaultBench();
    const Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
    const std::string text = BenchTextOf(diagnosis, false);
    // The search with serials kept, at the end of this test, finds HV0001 in the same diagnosis.
    // That shows its absence here comes from the replacement and not from a serial that was never
    // there.
    for (const char* serial : {"HV0001", "HV0002"}) {
        EXPECT_EQ(text.find(serial), std::string::npos) << serial << " is in the bench";
    }
    const Diagnosis again = DiagnoseBench(text);
    // Entries are compared with their numbers, so the bench has to bring back the same numbering
    // (1 and 3) as well as the same names.
    EXPECT_EQ(again.listedEntries, diagnosis.listedEntries);
    EXPECT_EQ(Outcomes(again), Outcomes(diagnosis));
    // Sizes, sector sizes and partition tables came along.
    ASSERT_EQ(again.disks.size(), diagnosis.disks.size());
    for (std::size_t i = 0; i < again.disks.size(); ++i) {
        if (!diagnosis.disks[i].usb) {
            continue;
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(again.disks[i].sectors, diagnosis.disks[i].sectors);
        EXPECT_EQ(again.disks[i].sectorBytes, diagnosis.disks[i].sectorBytes);
        EXPECT_EQ(again.disks[i].partitionStyle, diagnosis.disks[i].partitionStyle);
        // Checked per disk before the inner loop, which indexes both partition lists with p.
        ASSERT_EQ(again.disks[i].partitions.size(), diagnosis.disks[i].partitions.size());
        for (std::size_t p = 0; p < again.disks[i].partitions.size(); ++p) {
            EXPECT_EQ(again.disks[i].partitions[p].start, diagnosis.disks[i].partitions[p].start);
            EXPECT_EQ(again.disks[i].partitions[p].type, diagnosis.disks[i].partitions[p].type);
        }
    }
    // With --keep-serials the real ones stay.
    EXPECT_NE(BenchTextOf(diagnosis, true).find("HV0001"), std::string::npos);
}

// Every text of a written bench, with where it is, for looking serials up.
void CollectTexts(const nlohmann::json& node, const std::string& where,
                  std::vector<std::pair<std::string, std::string>>& texts) {
    // Only string values are collected. Numbers, booleans and nulls add nothing, and object keys
    // appear in the path but not among the texts.
    if (node.is_string()) {
        texts.emplace_back(where, node.get<std::string>());
    } else if (node.is_structured()) {
        // Array elements all get "#" in place of their index, as in /controllers/#/rootHub/name.
        // key() may be asked of object iterators only; on an array the library throws, hence the
        // is_object() test.
        for (auto it = node.begin(); it != node.end(); ++it) {
            CollectTexts(it.value(), where + "/" + (node.is_object() ? it.key() : "#"), texts);
        }
    }
}

// Lets a serial be found whatever its case. The lambda takes unsigned char because std::toupper is
// undefined for negative values, which a plain char above 0x7F can be.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A string descriptor's text, from the bench's hex bytes.
std::string DescriptorText(const std::string& hex) {
    std::string text;
    std::istringstream in(hex);
    std::vector<int> bytes;
    // Reads blank-separated hex bytes; stoi throws on a piece that is not hex, which fails the
    // test.
    for (std::string byte; in >> byte;) {
        bytes.push_back(std::stoi(byte, nullptr, 16));
    }
    // Starts at 2 to pass the descriptor's length and type bytes, then takes the low byte of each
    // UTF-16LE unit: "06 03 55 00 6E 00" gives 0x55 and 0x6E, so "Un". Writing i + 1 < size()
    // avoids a subtraction that would wrap for an empty list, and drops an odd last byte.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text += static_cast<char>(bytes[i]); // ASCII in these benches
    }
    return text;
}

TEST_F(DiagnoseSimulated, EverySerialIsReplacedWhereverItAppearsByAStandInOfThisFileOnly) {
    // An external hub whose name holds its serial (as a Linux hub name does),
    // a Halvern disk whose serial is also in another string and in its
    // product name, and a device with a short serial standing on its own.
    UseBench(R"({
      "disks": [{"id": "a", "sectors": 262144}, {"id": "b", "sectors": 262144}],
      "controllers": [{"id": "c", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
        {"hub": {"name": "USB#VID_2C7D&PID_0610#HubSer 42#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
          "device": {"id": "hub", "vendorId": "0x2C7D", "productId": "0x0610", "serial": "HubSer 42",
                     "product": "Hub HUBSER_42"},
          "ports": [
            {"device": {"id": "hv", "vendorId": "0x3F1A", "productId": "0x0539", "manufacturer": "Halvern",
              "product": "Portable Drive ab12cd34", "serial": "ab12cd34",
              "iConfiguration": 4, "strings": [{"index": 4, "text": "Unit AB12CD34 ok"}],
              "bridge": {"chipTag": "j339", "dialects": [2]},
              "drive": {"model": "HALVERN HDD 128MB", "serial": "DRV77", "firmware": "HV01"}, "disk": "a"}},
            {"device": {"id": "q", "vendorId": "0x3F1A", "productId": "0x0539", "manufacturer": "Halvern",
              "product": "Reader Q7 X", "serial": "Q7",
              "bridge": {"chipTag": "j339", "dialects": [2]},
              "drive": {"model": "HALVERN HDD 128MB", "serial": "ZZQ7ZZ", "firmware": "HV01"}, "disk": "b"}}
          ]}}
      ]}}]
    })");
    const Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
    ASSERT_EQ(diagnosis.lines.size(), 2u);
    const std::string text = BenchTextOf(diagnosis, false);
    const nlohmann::json bench = nlohmann::json::parse(text);
    std::vector<std::pair<std::string, std::string>> texts;
    CollectTexts(bench, "", texts);
    for (auto& [where, value] : texts) {
        // Raw descriptors are hex, in which a serial would escape a plain text search, so they are
        // decoded in place first. The size check keeps size() - 4 from wrapping on a short path.
        if (where.size() >= 4 && where.substr(where.size() - 4) == "/raw") {
            value = DescriptorText(value);
        }
    }
    // Written in upper case to match Upper(value). Q7 is searched for only next to a blank,
    // because two characters could also occur inside a longer text. The serial field itself is
    // covered below: were it still "Q7", the product would have to read "Reader Q7 X", which this
    // search rejects.
    for (const char* serial :
         {"HUBSER 42", "HUBSER_42", "AB12CD34", "DRV77", "ZZQ7ZZ", "Q7 ", " Q7"}) {
        for (const auto& [where, value] : texts) {
            EXPECT_EQ(Upper(value).find(serial), std::string::npos)
                << "\"" << serial << "\" in " << where << ": " << value;
        }
    }

    // One stand-in per serial within the file: the hub's serial and the one
    // in its name, the disk's serial and the one in its strings.
    const nlohmann::json& hub = bench["controllers"][0]["rootHub"]["ports"][0]["hub"];
    const std::string hubSerial = hub["device"]["serial"];
    EXPECT_EQ(hubSerial.rfind("SN", 0), 0u) << hubSerial;
    // "SN" and 16 more characters, whatever the length of the serial it replaces.
    EXPECT_EQ(hubSerial.size(), 18u);
    // The "#" on both sides shows that the whole serial part of the hub name was exchanged and its
    // neighbours kept.
    EXPECT_NE(hub["name"].get<std::string>().find("#" + hubSerial + "#"), std::string::npos)
        << hub["name"];
    EXPECT_EQ(hub["device"]["product"], "Hub " + hubSerial);
    const nlohmann::json& disk = hub["ports"][0]["device"];
    const std::string diskSerial = disk["serial"];
    EXPECT_EQ(disk["product"], "Portable Drive " + diskSerial);
    // disk is const, and [] with a missing key on a const json is undefined, so the key is checked
    // before it is read.
    ASSERT_TRUE(disk.contains("strings")) << disk;
    // The string held AB12CD34 while the serial is ab12cd34: the match ignores case, and the words
    // around it survive the trip through the hex descriptor.
    EXPECT_EQ(DescriptorText(disk["strings"][0]["raw"]), "Unit " + diskSerial + " ok");
    EXPECT_NE(diskSerial, hubSerial);
    // The short serial only where it stands on its own; "ZZQ7ZZ" is the
    // drive's own serial, replaced whole.
    const nlohmann::json& reader = hub["ports"][1]["device"];
    EXPECT_EQ(reader["product"], "Reader " + reader["serial"].get<std::string>() + " X");
    EXPECT_EQ(reader["drive"]["serial"].get<std::string>().rfind("SN", 0), 0u);
    // Hex fields and ids are untouched.
    EXPECT_EQ(reader["vendorId"], "0x3F1A");

    // Another file, another key: no stand-in links the two files.
    const std::string other = BenchTextOf(diagnosis, false);
    EXPECT_EQ(other.find(hubSerial), std::string::npos);
    EXPECT_EQ(other.find(diskSerial), std::string::npos);

    // The bench still reproduces the machine (with the products' stand-ins).
    const Diagnosis again = DiagnoseBench(text);
    EXPECT_EQ(again.listedEntries, (std::vector<std::string>{
                                       "0: Portable Drive " + diskSerial,
                                       "1: Reader " + reader["serial"].get<std::string>() + " X"}));
}

// The disk's detail lines in a printed report, in order: the lines that
// start with four blanks right after the line that ends with `outcome`.
std::vector<std::string> DetailsAfter(const std::string& report, const std::string& outcome) {
    std::istringstream in(report);
    std::vector<std::string> details;
    bool under = false;
    for (std::string line; std::getline(in, line);) {
        // A detail line leaves `under` set, so a run of them is gathered whole; the first line
        // without the four blanks is tested as a possible heading instead. The indent is cut off:
        // "    SMART: x" gives "SMART: x".
        if (under && line.rfind("    ", 0) == 0) {
            details.push_back(line.substr(4));
            continue;
        }
        // Compares the end of the line, since location and ids come before the outcome. The size
        // test comes first so that the subtraction cannot wrap. If no line ends with `outcome`,
        // the result is empty.
        under = line.size() >= outcome.size() &&
                line.compare(line.size() - outcome.size(), outcome.size(), outcome) == 0;
    }
    return details;
}

// Each listed disk's health under its line, and the `smart` key of its drive
// in the bench, from which the simulated machine answers the same.
TEST_F(DiagnoseSimulated, AListedDisksHealthIsPrintedAndTravelsInTheBench) {
    // Three drives for three kinds of answer: one with failing attributes and statistics, one with
    // no `smart` key at all, and one with SMART turned off.
    UseBench(R"({
      "disks": [{"id": "a", "sectors": 262144}, {"id": "b", "sectors": 262144},
                {"id": "c", "sectors": 262144}],
      "controllers": [{"id": "xhci", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
        {"device": {"id": "worn", "vendorId": "0x3F1A", "productId": "0x0539",
          "manufacturer": "Halvern", "product": "Worn Drive", "serial": "HVW001",
          "bridge": {"chipTag": "j336", "dialects": [1]},
          "drive": {"model": "HALVERN HDD 128MB", "serial": "WORN0001",
            "smart": {"status": "failing", "attributes": [
              {"id": 5, "current": 20, "worst": 20, "threshold": 36, "raw": 1900},
              {"id": 9, "current": 71, "worst": 71, "raw": 25840},
              {"id": 197, "current": 100, "worst": 100, "raw": 24}],
              "deviceStatistics": {"powerOnHours": 25840, "temperature": 38,
                "highestTemperature": 52, "lowestTemperature": -3, "pendingSectors": 24}}},
          "disk": "a"}},
        {"device": {"id": "old", "vendorId": "0x3F1A", "productId": "0x0542",
          "manufacturer": "Halvern", "product": "Old Drive", "serial": "HVO001",
          "bridge": {"chipTag": "tv03", "dialects": [3]},
          "drive": {"model": "HALVERN HDD 128MB", "serial": "OLD0001"}, "disk": "b"}},
        {"device": {"id": "quiet", "vendorId": "0x3F1A", "productId": "0x0539",
          "manufacturer": "Halvern", "product": "Quiet Drive", "serial": "HVQ001",
          "bridge": {"chipTag": "j339", "dialects": [2]},
          "drive": {"model": "HALVERN HDD 128MB", "serial": "QUIET0001",
            "smart": {"status": "off"}}, "disk": "c"}}
      ]}}]
    })");
    // The worn disk holds an NTFS boot sector of 4096-byte sectors at sector
    // 0: written through another enclosure.
    std::vector<std::uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x52;
    boot[2] = 0x90;
    std::memcpy(&boot[3], "NTFS    ", 8);
    // High byte of the little-endian field at offsets 11 and 12: 0x00 + 0x10 * 256 = 4096.
    boot[12] = 0x10; // 4096 bytes per sector
    boot[13] = 1;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    ASSERT_TRUE(machine().FindDisk("a")->WriteBlocks(0, boot));

    std::ostringstream out, errors;
    ASSERT_EQ(RunDiagnosis(Borrowed(simPlatform()), {}, out, errors), 0) << errors.str();
    const std::string report = out.str();
    // The figures are the raw values given above: 1900 from attribute 5, 24 from 197 and 25840
    // from 9. The line about the volume is last on purpose, since the check on the reloaded bench
    // drops the final element.
    const std::vector<std::string> worn = {
        "SMART: threshold exceeded; reallocated sectors 1900, pending sectors 24, power-on hours "
        "25840",
        "device statistics (READ LOG EXT): power-on hours 25840, temperature 38 C (lowest -3 C, "
        "highest 52 C), pending sectors 24",
        "volume 1 was written with 4096-byte sectors: its data is intact; read it through an "
        "enclosure with 4096-byte sectors",
    };
    // The bench gives this drive no `smart` key, and that has to read as a drive without SMART,
    // not as one with it turned off.
    const std::vector<std::string> old = {
        "SMART: not available (the drive does not support SMART)",
        "device statistics: not read (the drive has neither General Purpose Logging nor SMART "
        "turned on)",
    };
    const std::vector<std::string> quiet = {
        "SMART: not available (SMART is turned off on the drive)",
        "device statistics: not read (the drive has neither General Purpose Logging nor SMART "
        "turned on)",
    };
    EXPECT_EQ(DetailsAfter(report, "listed as 0: Worn Drive"), worn) << report;
    EXPECT_EQ(DetailsAfter(report, "listed as 1: Old Drive"), old) << report;
    EXPECT_EQ(DetailsAfter(report, "listed as 2: Quiet Drive"), quiet) << report;

    // The bench carries each drive's answers; a drive that lists an id twice
    // keeps its first, as the bench takes each id once.
    Diagnosis diagnosis = Diagnose(Borrowed(simPlatform()));
    auto& ports = diagnosis.controllers.at(0).rootHub->ports;
    // Each link is tested before it is followed. at(0) checks the bounds, so the later [0] on the
    // same ports is in range.
    ASSERT_TRUE(ports.at(0).device && ports[0].device->bridge && ports[0].device->bridge->health);
    smart::HealthReport& health = *ports[0].device->bridge->health;
    // A copy of attribute 5 with raw 7 instead of 1900, appended last. The value in the written
    // bench then tells which of the two was kept.
    smart::Attribute twice = health.attributes.front();
    twice.raw = 7;
    health.attributes.push_back(twice);
    const std::string text = BenchTextOf(diagnosis, false);
    const nlohmann::json bench = nlohmann::json::parse(text);
    const auto& written = bench["controllers"][0]["rootHub"]["ports"];
    // Key order within an object does not matter to this comparison, but the order of the
    // attributes does. Attributes that came without a threshold must be written without one.
    EXPECT_EQ(written[0]["device"]["drive"]["smart"], nlohmann::json::parse(R"({
        "status": "failing", "attributes": [
          {"id": 5, "current": 20, "worst": 20, "threshold": 36, "raw": 1900},
          {"id": 9, "current": 71, "worst": 71, "raw": 25840},
          {"id": 197, "current": 100, "worst": 100, "raw": 24}],
        "deviceStatistics": {"powerOnHours": 25840, "pendingSectors": 24, "temperature": 38,
          "highestTemperature": 52, "lowestTemperature": -3}})"));
    // The drive had no `smart` key in the source bench; the written one states "unsupported"
    // outright.
    EXPECT_EQ(written[1]["device"]["drive"]["smart"], nlohmann::json({{"status", "unsupported"}}));
    EXPECT_EQ(written[2]["device"]["drive"]["smart"], nlohmann::json({{"status", "off"}}));

    // tarvo-sim on the written bench answers as the drives did (the disk
    // contents are not in the bench, so the sector-size line is not).
    const Diagnosis again = DiagnoseBench(text);
    ASSERT_EQ(again.lines.size(), 3u);
    EXPECT_EQ(again.lines[0].details, std::vector<std::string>(worn.begin(), worn.end() - 1));
    EXPECT_EQ(again.lines[1].details, old);
    EXPECT_EQ(again.lines[2].details, quiet);
}

TEST(DiagnoseText, ControlCharactersAreEscapedForTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Portable Drive", "Portable Drive"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"tab\tnew\nline\r", "tab\\x09new\\x0aline\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"}, // CSI as a UTF-8 C1 control
        {"bare \x9b"
         "31m",
         "bare \\x9b31m"},                                        // a lone 8-bit CSI
        {"overlong \xc0\x9b", "overlong \\xc0\\x9b"},             // not UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}, // UTF-8 stays
        {"cut \xe2\x82", "cut \\xe2\\x82"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(TerminalSafe(raw), shown) << raw;
    }
}

TEST_F(DiagnoseSimulated, TheReportPrintsUsbStringsWithTheirEscapeSequencesEscaped) {
    UseBench(R"({
      "disks": [{"id": "a", "sectors": 262144}],
      "controllers": [{"id": "c", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
        {"device": {"id": "u", "vendorId": "0x3F1A", "productId": "0x0539",
          "manufacturer": "\u001b]0;title\u0007Halvern", "product": "Drive\u001b[2J",
          "serial": "S1\u009b1m", "bridge": {"chipTag": "j339", "dialects": [2]},
          "drive": {"model": "HALVERN HDD 128MB"}, "disk": "a"}}
      ]}}]
    })");
    std::ostringstream out, errors;
    EXPECT_EQ(RunDiagnosis(Borrowed(simPlatform()), {}, out, errors), 0) << errors.str();
    const std::string report = out.str();
    // These two are looked for by name because the report has control characters of its own, the
    // line ends.
    for (const char control : {'\x1b', '\x07'}) {
        EXPECT_EQ(report.find(control), std::string::npos) << report;
    }
    EXPECT_EQ(report.find("\xc2\x9b"), std::string::npos) << report;
    // The strings must still be shown, with the controls spelled out; dropping them would pass the
    // searches above but not this one.
    EXPECT_NE(report.find("manufacturer \"\\x1b]0;title\\x07Halvern\" product \"Drive\\x1b[2J\" "
                          "serial \"S1\\u009b1m\""),
              std::string::npos)
        << report;
}

// The hand-built sysfs tree of the Linux backend, with the bridges' answers
// given by a simulated machine's bridge emulation: each of the tree's USB disks
// (by physical drive number) is one disk of that machine.
class BridgesFromSimulation final : public platform::Platform {
public:
    // `simDisks` maps a physical drive number of the Linux tree to an open handle of `sim`. `sim`
    // is held by reference only and must outlive this object.
    BridgesFromSimulation(std::shared_ptr<platform::Platform> linuxPlatform,
                          platform::Platform& sim, std::map<int, platform::Handle> simDisks)
        : linux_(std::move(linuxPlatform)), passThrough_(*linux_, sim, std::move(simDisks)) {}
    platform::Storage& storage() override { return linux_->storage(); }
    // The one service that is not handed straight to the Linux platform.
    platform::PassThrough& passThrough() override { return passThrough_; }
    platform::DeviceTree& deviceTree() override { return linux_->deviceTree(); }
    platform::UsbHost& usbHost() override { return linux_->usbHost(); }
    platform::Registry& registry() override { return linux_->registry(); }
    platform::System& system() override { return linux_->system(); }
    platform::DeviceEvents& deviceEvents() override { return linux_->deviceEvents(); }

private:
    class Forward final : public platform::PassThrough {
    public:
        Forward(platform::Platform& linuxPlatform, platform::Platform& sim,
                std::map<int, platform::Handle> disks)
            : linux_(linuxPlatform), sim_(sim), disks_(std::move(disks)) {}
        platform::ScsiResult Scsi(platform::Handle handle,
                                  const platform::ScsiRequest& request) override {
            // The handle belongs to the Linux platform and means nothing to `sim`, so it is turned
            // into a drive number and then into the simulated handle. A handle without a number is
            // treated like a drive that is not in the map.
            const auto number = linux_.storage().GetDeviceNumber(handle);
            const auto disk = number ? disks_.find(*number) : disks_.end();
            if (disk == disks_.end()) {
                return linux_.passThrough().Scsi(handle, request);
            }
            // The request goes on unchanged; only the handle is exchanged.
            return sim_.passThrough().Scsi(disk->second, request);
        }
        platform::AtaResult Ata(platform::Handle handle,
                                const platform::AtaRequest& request) override {
            // Not redirected: the simulated bridges answer SCSI requests only.
            return linux_.passThrough().Ata(handle, request);
        }

    private:
        platform::Platform& linux_;
        platform::Platform& sim_;
        std::map<int, platform::Handle> disks_;
    };

    // Must stay declared before passThrough_. Members are initialised in this order, and
    // passThrough_ takes *linux_, as the constructor's parameter has been moved from by then.
    std::shared_ptr<platform::Platform> linux_;
    Forward passThrough_;
};

TEST(DiagnoseLinux, TheSampleMachinesDisksAndTheBenchWrittenFromThem) {
    fakesys::SampleMachine machine;
    // sdc (physical drive 2) holds an MBR with one partition at sector 63.
    std::vector<std::uint8_t> mbr(512);
    // The first partition entry starts at 446: its type is at offset 4, the start sector at 8 and
    // the sector count at 12. The last two are 32-bit little-endian, so 63 needs just its lowest
    // byte.
    mbr[446 + 4] = 0x07;
    mbr[446 + 8] = 63;
    const std::uint32_t sectors = 3907029105u;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 3907029105 is 0xE8E08871, stored as 71 88 E0 E8.
        mbr[446 + 12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    machine.tree.Binary("/dev/sdc", mbr);

    // The drives behind the two bridges with serial numbers: a WD drive (sdb)
    // and a Halvern drive (sdc).
    std::string error;
    // Only the bridges' and drives' answers are used from this machine. The USB strings in the
    // report come from the sysfs tree, so the serials W1 and H1 are not expected in it.
    auto bridges = tarvo_test::SimMachine::FromText(R"({
      "disks": [{"id": "wd", "sectors": 4096}, {"id": "hv", "sectors": 4096}],
      "controllers": [{"id": "c", "fixedNumber": 0, "rootHub": {"name": "ROOT", "ports": [
        {"device": {"id": "uwd", "vendorId": "0x1058", "productId": "0x25E2", "serial": "W1",
          "bridge": {"chipTag": "j339", "dialects": [2], "vendor": "WD", "product": "My Passport 25E2", "revision": "4004"},
          "drive": {"model": "WDC WD20SDRW-11VUUS0", "serial": "WX11A", "firmware": "01.01A01"}, "disk": "wd"}},
        {"device": {"id": "uhv", "vendorId": "0x2D01", "productId": "0x0311", "serial": "H1",
          "bridge": {"chipTag": "j336", "dialects": [1], "vendor": "HALVERN", "product": "Portable Drive", "revision": "0100"},
          "drive": {"model": "HALVERN HDD 2TB", "serial": "HV0000009", "firmware": "HV01"}, "disk": "hv"}}
      ]}}]})",
                                                    0.001, &error);
    ASSERT_TRUE(bridges) << error;
    platform::Platform& sim = bridges->platform();
    // Opens a disk of the simulated machine, whose own numbering starts at 0 in the order of the
    // ports.
    const auto open = [&sim](int n) {
        return sim.storage().Open("\\\\.\\PHYSICALDRIVE" + std::to_string(n),
                                  platform::OpenOptions{});
    };
    // The two numberings differ: drive 1 (sdb) of the tree is simulated disk 0, the WD one, and
    // drive 2 (sdc) is disk 1, the Halvern one. Swapping the handles would swap the two outcomes.
    const std::map<int, platform::Handle> simDisks = {{1, open(0)}, {2, open(1)}};
    auto linuxPlatform = linuxbackend::CreateLinuxPlatform(machine.tree.Root());
    ASSERT_TRUE(linuxPlatform);
    auto system = std::make_shared<BridgesFromSimulation>(linuxPlatform, sim, simDisks);

    const Diagnosis diagnosis = Diagnose(system);
    const std::vector<std::string> expected = {
        "My Passport 25E2: not listed: the drive's IDENTIFY model \"WDC WD20SDRW-11VUUS0\" is not "
        "a Halvern drive's",
        "Mass Storage: not listed: the USB device has no serial number string (only disks whose "
        "USB device has one are listed)",
        "Portable Drive: listed as 2: Portable Drive",
    };
    EXPECT_EQ(Outcomes(diagnosis), expected);
    std::ostringstream lines;
    for (const DeviceLine& line : diagnosis.lines) {
        lines << line.Text() << "\n";
    }
    // The serial is printed with its two trailing blanks, as the tree gives it.
    EXPECT_NE(lines.str().find(": 2d01:0311 manufacturer \"Halvern\" product \"Portable Drive\" "
                               "serial \"A1B2C3  \": listed as 2: Portable Drive"),
              std::string::npos)
        << lines.str();
    EXPECT_EQ(diagnosis.listedEntries, std::vector<std::string>{"2: Portable Drive"});
    // One more than the three lines above: the disk list also holds a disk that gets no line of
    // its own. Index 2 below is sdc, the disk given the MBR.
    ASSERT_EQ(diagnosis.disks.size(), 4u) << "sda, sdb, sdc, sdd";
    EXPECT_EQ(diagnosis.disks[2].partitionStyle, "mbr");
    ASSERT_EQ(diagnosis.disks[2].partitions.size(), 1u);
    EXPECT_EQ(diagnosis.disks[2].partitions[0].start, 63u);

    // The bench, loaded by tarvo-sim's loader, lists the same disk with the
    // same entry, and says the same about the others.
    const std::string text = BenchTextOf(diagnosis, false);
    EXPECT_EQ(text.find("A1B2C3"), std::string::npos);
    // The drive's serial reached the diagnosis through the simulated bridge, so it has to be
    // replaced just like the USB one.
    EXPECT_EQ(text.find("HV0000009"), std::string::npos);
    // Loaded on its own first, so that a refused bench stops the test with the loader's error
    // before the comparisons.
    const sim::BenchLoad load = sim::LoadBenchText(text, "written bench");
    ASSERT_TRUE(load.bench) << load.error << "\n" << text;
    const Diagnosis again = DiagnoseBench(text);
    EXPECT_EQ(again.listedEntries, diagnosis.listedEntries) << text;
    EXPECT_EQ(Outcomes(again), Outcomes(diagnosis)) << text;
    platform::Install(nullptr);
}

TEST_F(DiagnoseSimulated, TheReportEndsWithWhatTheWindowListsAndWritesTheBenchWhenAsked) {
    UseDefaultBench();
    tarvo_test::TempDir dir;
    DiagnoseOptions options;
    options.benchOut = dir.path() / "machine.json";
    std::ostringstream out, errors;
    EXPECT_EQ(RunDiagnosis(Borrowed(simPlatform()), options, out, errors), 0) << errors.str();
    // The closing line joins the listed entries with " | "; the line end in the search shows that
    // nothing follows the last entry.
    EXPECT_NE(out.str().find("the window lists: 1: Portable Drive | 3: Desk Drive\n"),
              std::string::npos)
        << out.str();
    // Read back through the file loader, which shows that the file is complete and not merely
    // present.
    const sim::BenchLoad load = sim::LoadBenchFile(*options.benchOut);
    EXPECT_TRUE(load.bench) << load.error;

    // The folder does not exist and is not created: the run must return 1 and say so on the error
    // stream. Fresh streams keep the first run's output out of this check.
    options.benchOut = dir.path() / "no-such-folder" / "machine.json";
    std::ostringstream out2, errors2;
    EXPECT_EQ(RunDiagnosis(Borrowed(simPlatform()), options, out2, errors2), 1);
    EXPECT_NE(errors2.str().find("cannot write the bench file"), std::string::npos);
}

} // namespace
