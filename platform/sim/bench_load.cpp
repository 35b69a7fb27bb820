// Bench files: JSON into the bench model, every value checked for its type
// and range as it is read; the checks that need the whole bench follow in
// CheckBench (bench_check.cpp).

#include "platform/sim/bench.h"
#include "platform/sim/bench_check.h"
#include "platform/sim/bench_json.h"

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace sim {
namespace {

using bench_json::Fail;
using bench_json::Node;

// Upper bound for values that have only a lower limit at the time they are read.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Keys not given stay nullopt, so a missing statistic remains distinct from a reading of 0. The
// key list and the reads below must be kept in step: a key that is read but not listed is refused
// as unknown before its read is reached.
DeviceStatisticsDesc ReadDeviceStatistics(const Node& node) {
    node.RequireObject({"powerOnHours", "reallocatedSectors", "pendingSectors", "temperature",
                        "highestTemperature", "lowestTemperature"});
    DeviceStatisticsDesc statistics;
    // The range ends at 0xFFFFFFFF so that the cast to 32 bits loses nothing; the other narrowing
    // casts in the readers rely on their ranges in the same way.
    const auto count = [&node](std::string_view key) -> std::optional<std::uint32_t> {
        if (const auto value = node.OptUnsigned(key, 0, 0xFFFFFFFFu)) {
            return static_cast<std::uint32_t>(*value);
        }
        return std::nullopt;
    };
    // -128 is the log's "no reading": a temperature given is a reading.
    const auto degrees = [&node](std::string_view key) -> std::optional<std::int8_t> {
        if (const auto value = node.OptSigned(key, -127, 127)) {
            return static_cast<std::int8_t>(*value);
        }
        return std::nullopt;
    };
    statistics.powerOnHours = count("powerOnHours");
    statistics.reallocatedSectors = count("reallocatedSectors");
    statistics.pendingSectors = count("pendingSectors");
    statistics.temperature = degrees("temperature");
    statistics.highestTemperature = degrees("highestTemperature");
    statistics.lowestTemperature = degrees("lowestTemperature");
    return statistics;
}

// An empty object is valid and gives the status "passed" with no attributes read. ReadDrive calls
// this only when "smart" is given, so that default does not apply to a drive without the key.
SmartDesc ReadSmart(const Node& node) {
    node.RequireObject({"status", "attributes", "deviceStatistics"});
    SmartDesc smart;
    smart.status =
        node.OptChoice("status", {"passed", "failing", "unsupported", "off", "commandFails"})
            .value_or("passed");
    if (node.Has("deviceStatistics")) {
        smart.deviceStatistics = ReadDeviceStatistics(node.At("deviceStatistics"));
    }
    if (node.Has("attributes")) {
        const std::vector<Node> list = node.At("attributes").Elements();
        // The drive's table has room for 30 attributes, each id once.
        if (list.size() > 30) {
            Fail(node.At("attributes").place(), "at most 30 attributes fit the SMART table");
        }
        for (const Node& a : list) {
            a.RequireObject({"id", "current", "worst", "threshold", "raw"});
            SmartAttributeDesc attribute;
            attribute.id = static_cast<std::uint8_t>(a.At("id").Unsigned(1, 255));
            // Must be read before "worst", which falls back to it: {"id": 5, "current": 80} gives
            // current 80, worst 80, threshold 0 and raw 0.
            attribute.current =
                static_cast<std::uint8_t>(a.OptUnsigned("current", 0, 255).value_or(100));
            attribute.worst = static_cast<std::uint8_t>(
                a.OptUnsigned("worst", 0, 255).value_or(attribute.current));
            attribute.threshold =
                static_cast<std::uint8_t>(a.OptUnsigned("threshold", 0, 255).value_or(0));
            // Raw values are limited to 48 bits, the six bytes a SMART table entry has for them.
            attribute.raw = a.OptUnsigned("raw", 0, 0xFFFFFFFFFFFFULL).value_or(0);
            // Compares with the attributes already accepted, before this one is added. The refusal
            // therefore points at the second use of the id, for example ".../attributes/1/id".
            for (const SmartAttributeDesc& seen : smart.attributes) {
                if (seen.id == attribute.id) {
                    Fail(a.At("id").place(), "attribute id listed twice");
                }
            }
            smart.attributes.push_back(attribute);
        }
    }
    return smart;
}

// The text limits of 40, 20 and 8 are the widths of the model, serial and firmware fields in ATA
// IDENTIFY data. Each key is optional; "word106" and "smart" touch the result only when given, so
// otherwise the struct's own initial values stand.
AtaDriveDesc ReadDrive(const Node& node) {
    node.RequireObject({"model", "serial", "firmware", "logicalSectorBytes", "word106", "smart"});
    AtaDriveDesc drive;
    drive.model = node.OptString("model", 40).value_or("");
    drive.serial = node.OptString("serial", 20).value_or("");
    drive.firmware = node.OptString("firmware", 8).value_or("");
    drive.logicalSectorBytes = static_cast<std::uint32_t>(
        node.OptUnsigned("logicalSectorBytes", 512, 65536).value_or(512));
    if (auto w = node.OptUnsigned("word106", 0, 0xFFFF)) {
        drive.word106 = static_cast<std::uint16_t>(*w);
    }
    if (node.Has("smart")) {
        drive.smart = ReadSmart(node.At("smart"));
    }
    return drive;
}

// Every key is optional, so {} describes a bridge with the defaults below. The limits of 8, 16 and
// 4 for vendor, product and revision are the widths of those fields in SCSI INQUIRY data.
BridgeDesc ReadBridge(const Node& node) {
    node.RequireObject({"chipTag", "dialects", "vendor", "product", "revision", "inquiryFails",
                        "misbehaveOn", "hang", "disconnect", "slow", "shortData", "badResidue",
                        "unitAttention", "noAtaPassThrough"});
    BridgeDesc bridge;
    bridge.chipTag = node.OptString("chipTag", 4).value_or("j339");
    if (node.Has("dialects")) {
        // A given list replaces the one the struct starts with; without the clear its entries
        // would be appended to the defaults. An empty array therefore leaves no dialects.
        bridge.dialects.clear();
        for (const Node& d : node.At("dialects").Elements()) {
            bridge.dialects.push_back(static_cast<int>(d.Unsigned(0, 3)));
        }
    }
    bridge.vendor = node.OptString("vendor", 8).value_or("");
    bridge.product = node.OptString("product", 16).value_or("");
    bridge.revision = node.OptString("revision", 4).value_or("");
    bridge.inquiryFails = node.OptBool("inquiryFails").value_or(false);
    if (node.Has("misbehaveOn")) {
        for (const Node& op : node.At("misbehaveOn").Elements()) {
            bridge.misbehaveOn.push_back(static_cast<std::uint8_t>(op.Unsigned(0, 0xFF)));
        }
    }
    bridge.hang = node.OptBool("hang").value_or(false);
    if (auto ms = node.OptUnsigned("disconnect", 0, 600000)) {
        bridge.disconnectMs = static_cast<std::uint32_t>(*ms);
    }
    // Tested after both keys are read, and reported at the bridge itself because neither key alone
    // is at fault.
    if (bridge.hang && bridge.disconnectMs) {
        Fail(node.place(),
             "a bridge either hangs or disconnects (\"hang\" or \"disconnect\", not both)");
    }
    bridge.slowMs = static_cast<std::uint32_t>(node.OptUnsigned("slow", 0, 60000).value_or(0));
    // The member is written only when the key is given; the range stops one byte short of 512.
    if (auto bytes = node.OptUnsigned("shortData", 0, 511)) {
        bridge.shortData = static_cast<std::uint32_t>(*bytes);
    }
    bridge.badResidue = node.OptBool("badResidue").value_or(false);
    bridge.unitAttention =
        static_cast<std::uint32_t>(node.OptUnsigned("unitAttention", 0, 1000000).value_or(0));
    bridge.noAtaPassThrough = node.OptBool("noAtaPassThrough").value_or(false);
    return bridge;
}

// Only "index" is required. "text" and "raw" may both be given, and both are then kept; no choice
// between them is made here.
StringDescriptorDesc ReadString(const Node& node) {
    node.RequireObject({"index", "language", "text", "raw"});
    StringDescriptorDesc s;
    s.index = static_cast<std::uint8_t>(node.At("index").Unsigned(0, 255));
    s.language =
        static_cast<std::uint16_t>(node.OptUnsigned("language", 0, 0xFFFF).value_or(0x0409));
    // A USB string descriptor has a one-byte length and a two-byte header, which leaves (255 - 2)
    // / 2 = 126 UTF-16 units. The limit counts UTF-8 bytes, which are never fewer than the units
    // they encode, so an accepted text fits.
    s.text = node.OptString("text", 126).value_or("");
    if (node.Has("raw")) {
        // 255 is the largest length the descriptor's own length byte can state.
        s.raw = node.At("raw").Bytes(255);
    }
    return s;
}

// Reads a device on a port and also the device a hub itself presents, so both take the same keys.
// Only "id", "vendorId" and "productId" are required. References such as "disk" are kept as text
// here and are not looked up, since the disks are not at hand in this function.
UsbDeviceDesc ReadDevice(const Node& node) {
    node.RequireObject({"id",
                        "vendorId",
                        "productId",
                        "bcdDevice",
                        "bcdUsb",
                        "speed",
                        "driverKey",
                        "instanceId",
                        "parentIdPrefix",
                        "storageService",
                        "transport",
                        "languages",
                        "iManufacturer",
                        "iProduct",
                        "iSerialNumber",
                        "manufacturer",
                        "product",
                        "serial",
                        "strings",
                        "configurationDescriptor",
                        "iConfiguration",
                        "iInterface",
                        "legacyConnectionInfoOnly",
                        "bridge",
                        "drive",
                        "disk",
                        "present"});
    UsbDeviceDesc d;
    d.id = node.At("id").String(64);
    if (d.id.empty()) {
        Fail(node.place() + "/id", "the id must not be empty");
    }
    // Numbers may be written as hex text, the usual form for USB ids: "0x0939" is read as 2361.
    // Digits in quotes without the prefix are decimal.
    d.vendorId = static_cast<std::uint16_t>(node.At("vendorId").Unsigned(0, 0xFFFF));
    d.productId = static_cast<std::uint16_t>(node.At("productId").Unsigned(0, 0xFFFF));
    // Both bcd values are binary-coded decimal, so the defaults mean 1.00 and 2.00. In the file
    // 2.10 has to be written as "0x0210" or 528; a plain 210 would be stored as 0x00D2.
    d.bcdDevice =
        static_cast<std::uint16_t>(node.OptUnsigned("bcdDevice", 0, 0xFFFF).value_or(0x0100));
    d.bcdUsb = static_cast<std::uint16_t>(node.OptUnsigned("bcdUsb", 0, 0xFFFF).value_or(0x0200));
    d.speed = static_cast<std::uint8_t>(node.OptUnsigned("speed", 0, 3).value_or(2));
    d.driverKey = node.OptString("driverKey", 255).value_or("");
    d.instanceId = node.OptString("instanceId", 255).value_or("");
    // Kept without value_or, as are the manufacturer, product, serial and disk below: an absent
    // key must stay distinct from an empty text.
    d.parentIdPrefix = node.OptString("parentIdPrefix", 255);
    d.storageService = node.OptString("storageService", 64).value_or("USBSTOR");
    d.transport = node.OptString("transport", 16).value_or("bulkOnly");
    // The test also sees the default, which passes. The place is put together by hand, since no
    // Node for the key is at hand and the key may be absent.
    if (d.transport != "bulkOnly" && d.transport != "uas") {
        Fail(node.place() + "/transport", "expected \"bulkOnly\" or \"uas\"");
    }
    if (node.Has("languages")) {
        // A given list replaces the default languages instead of adding to them, and an empty
        // array leaves none.
        d.languages.clear();
        for (const Node& l : node.At("languages").Elements()) {
            d.languages.push_back(static_cast<std::uint16_t>(l.Unsigned(0, 0xFFFF)));
        }
        // The list of languages travels as a string descriptor too, two bytes each, so the limit
        // is again (255 - 2) / 2 = 126.
        if (d.languages.size() > 126) {
            Fail(node.place() + "/languages", "more than 126 languages");
        }
    }
    d.iManufacturer =
        static_cast<std::uint8_t>(node.OptUnsigned("iManufacturer", 0, 255).value_or(1));
    d.iProduct = static_cast<std::uint8_t>(node.OptUnsigned("iProduct", 0, 255).value_or(2));
    d.iSerialNumber =
        static_cast<std::uint8_t>(node.OptUnsigned("iSerialNumber", 0, 255).value_or(3));
    d.manufacturer = node.OptString("manufacturer", 126);
    d.product = node.OptString("product", 126);
    d.serial = node.OptString("serial", 126);
    if (node.Has("strings")) {
        for (const Node& s : node.At("strings").Elements()) {
            d.extraStrings.push_back(ReadString(s));
        }
    }
    if (node.Has("configurationDescriptor")) {
        // Taken as raw bytes with only the length limited; the structure of the descriptor is not
        // examined here.
        d.configurationDescriptor = node.At("configurationDescriptor").Bytes(4096);
    }
    d.iConfiguration =
        static_cast<std::uint8_t>(node.OptUnsigned("iConfiguration", 0, 255).value_or(0));
    d.iInterface = static_cast<std::uint8_t>(node.OptUnsigned("iInterface", 0, 255).value_or(0));
    d.legacyConnectionInfoOnly = node.OptBool("legacyConnectionInfoOnly").value_or(false);
    if (node.Has("bridge")) {
        d.bridge = ReadBridge(node.At("bridge"));
    }
    if (node.Has("drive")) {
        d.drive = ReadDrive(node.At("drive"));
    }
    d.disk = node.OptString("disk", 64);
    d.present = node.OptBool("present").value_or(true);
    return d;
}

// Declared ahead because ports and hubs contain each other: ReadPort calls ReadHub for a nested
// hub, which calls ReadPort for each of its ports.
std::shared_ptr<UsbHubDesc> ReadHub(const Node& node, int depth);

// `depth` is the depth of the hub that owns the port, so a hub plugged into it is read one level
// deeper.
UsbPortDesc ReadPort(const Node& node, int depth) {
    node.RequireObject({"status", "device", "hub"});
    UsbPortDesc port;
    if (node.Has("device")) {
        port.device = ReadDevice(node.At("device"));
    }
    if (node.Has("hub")) {
        port.hub = ReadHub(node.At("hub"), depth + 1);
    }
    if (port.device && port.hub) {
        Fail(node.place(), "a port holds either a device or a hub, not both");
    }
    // Worked out before the status is read, because it decides the default: {} is "empty", while a
    // port with just a device is "connected". The two checks below refuse a status that
    // contradicts this. The failure states, such as "overcurrent", are accepted with or without
    // something plugged in.
    const bool occupied = port.device || port.hub;
    port.status = node.OptChoice("status", {"empty", "connected", "failedEnumeration",
                                            "generalFailure", "overcurrent", "notEnoughPower",
                                            "notEnoughBandwidth", "nestedTooDeeply", "legacyHub"})
                      .value_or(occupied ? "connected" : "empty");
    if (port.status == "connected" && !occupied) {
        Fail(node.place() + "/status", "a connected port needs a \"device\" or a \"hub\"");
    }
    if (port.status == "empty" && occupied) {
        Fail(node.place() + "/status", "an empty port cannot hold a device or a hub");
    }
    return port;
}

// The root hub has depth 0, so six levels may follow below it and a hub at depth 7 is refused. The
// depth is tested before anything else is read, which bounds the recursion through ReadPort.
std::shared_ptr<UsbHubDesc> ReadHub(const Node& node, int depth) {
    if (depth > 6) {
        Fail(node.place(), "hubs nested more than 6 deep");
    }
    node.RequireObject({"name", "driverKey", "device", "openFails", "ports"});
    auto hub = std::make_shared<UsbHubDesc>();
    hub->name = node.At("name").String(255);
    if (hub->name.empty()) {
        Fail(node.place() + "/name", "the hub name must not be empty");
    }
    hub->driverKey = node.OptString("driverKey", 255);
    if (node.Has("device")) {
        hub->device = ReadDevice(node.At("device"));
    }
    hub->openFails = node.OptBool("openFails").value_or(false);
    if (node.Has("ports")) {
        for (const Node& p : node.At("ports").Elements()) {
            // Passes this hub's own depth; ReadPort adds the one. Adding it here as well would
            // halve the nesting allowed. Ports keep the order of the file.
            hub->ports.push_back(ReadPort(p, depth));
        }
    }
    if (hub->ports.size() > 255) {
        Fail(node.place() + "/ports", "more than 255 ports");
    }
    return hub;
}

// "id" is the one required key. "interfaceClass" is true unless the file says otherwise, and
// "pciId" falls back to the value the struct starts with.
UsbControllerDesc ReadController(const Node& node) {
    node.RequireObject({"id", "fixedNumber", "interfaceClass", "driverKey", "pciId", "rootHub"});
    UsbControllerDesc c;
    c.id = node.At("id").String(64);
    if (auto n = node.OptUnsigned("fixedNumber", 0, 9)) {
        c.fixedNumber = static_cast<int>(*n);
    }
    c.interfaceClass = node.OptBool("interfaceClass").value_or(true);
    c.driverKey = node.OptString("driverKey", 255);
    c.pciId = node.OptString("pciId", 255).value_or(c.pciId);
    if (node.Has("rootHub")) {
        // The hub is copied out of the shared pointer, which ends with this statement.
        c.rootHub = *ReadHub(node.At("rootHub"), 0);
    }
    return c;
}

// Checks each value by itself; whether the partition fits its disk or overlaps another needs the
// disk and is left to CheckBench. The smallest start is 1, so no partition can claim sector 0,
// where the partition table's sector lies.
PartitionDesc ReadPartition(const Node& node) {
    node.RequireObject({"start", "sectors", "type", "boot", "letter", "alsoOn"});
    PartitionDesc p;
    p.start = node.At("start").Unsigned(1, kMaxU64);
    p.sectors = node.At("sectors").Unsigned(1, kMaxU64);
    // Type 0 is refused because it marks an unused entry in an MBR table.
    p.type = static_cast<std::uint8_t>(node.OptUnsigned("type", 1, 255).value_or(0x07));
    p.boot = node.OptBool("boot").value_or(false);
    if (auto letter = node.OptString("letter", 1)) {
        // String(1) also accepts an empty text, which has no first character to test; it becomes
        // '\0', below 'C', and is refused with the others. Lower case fails too, as 'c' (99) lies
        // above 'Z' (90).
        const char c = letter->empty() ? '\0' : (*letter)[0];
        if (c < 'C' || c > 'Z') {
            Fail(node.place() + "/letter", "a drive letter is one of C..Z");
        }
        p.letter = c;
    }
    if (node.Has("alsoOn")) {
        const Node extent = node.At("alsoOn");
        extent.RequireObject({"disk", "start", "sectors"});
        // All three members are required once "alsoOn" is given. The disk is named by its id and
        // not looked up here.
        p.alsoOn = ExtentDesc{extent.At("disk").String(64), extent.At("start").Unsigned(1, kMaxU64),
                              extent.At("sectors").Unsigned(1, kMaxU64)};
    }
    return p;
}

// "id" and "sectors" are required. Only zero is refused for the sector count at this point, and
// sectorBytes is read separately, so nothing here multiplies the two.
DiskDesc ReadDisk(const Node& node) {
    node.RequireObject({"id", "image", "sectors", "sectorBytes", "mediaType", "heads",
                        "sectorsPerTrack", "partitionStyle", "partitions", "systemDisk", "sata",
                        "present"});
    DiskDesc d;
    d.id = node.At("id").String(64);
    if (d.id.empty()) {
        Fail(node.place() + "/id", "the id must not be empty");
    }
    // The id must be read and checked before this, as it forms the default: a disk "usb1" gets the
    // image "usb1.img". An explicit empty path is refused below instead of falling back to that
    // name.
    d.image = node.OptString("image").value_or(d.id + ".img");
    if (d.image.empty()) {
        Fail(node.place() + "/image", "the image path must not be empty");
    }
    d.sectors = node.At("sectors").Unsigned(1, kMaxU64);
    if (node.Has("sectorBytes")) {
        const Node sb = node.At("sectorBytes");
        // Read with the full range so that every other number gets the message naming the two
        // sizes, instead of one that suggests a range from 512 to 4096.
        const std::uint64_t bytes = sb.Unsigned(0, kMaxU64);
        if (bytes != 512 && bytes != 4096) {
            Fail(sb.place(), "a sector holds 512 or 4096 bytes, not " + std::to_string(bytes));
        }
        d.sectorBytes = static_cast<std::uint32_t>(bytes);
    }
    d.mediaType = node.OptChoice("mediaType", {"fixed", "removable"}).value_or("fixed");
    d.heads = static_cast<std::uint32_t>(node.OptUnsigned("heads", 1, 255).value_or(255));
    d.sectorsPerTrack =
        static_cast<std::uint32_t>(node.OptUnsigned("sectorsPerTrack", 1, 63).value_or(63));
    d.partitionStyle = node.OptChoice("partitionStyle", {"mbr", "gpt", "raw"}).value_or("mbr");
    if (node.Has("partitions")) {
        for (const Node& p : node.At("partitions").Elements()) {
            d.partitions.push_back(ReadPartition(p));
        }
    }
    d.systemDisk = node.OptBool("systemDisk").value_or(false);
    d.present = node.OptBool("present").value_or(true);
    if (node.Has("sata")) {
        const Node sata = node.At("sata");
        sata.RequireObject({"service", "pciId", "drive"});
        d.sataService = sata.OptString("service", 64).value_or("iaStor");
        // Without "pciId" the value the struct started with is kept, and without "sata" none of
        // these members is touched.
        d.sataPciId = sata.OptString("pciId", 255).value_or(d.sataPciId);
        if (sata.Has("drive")) {
            d.sataDrive = ReadDrive(sata.At("drive"));
        }
    }
    return d;
}

// The target and the operation are stored as text; CheckBench compares the faults with the
// operations of the program that loads the bench. The checks here need nothing but the fault
// itself.
FaultDesc ReadFault(const Node& node) {
    node.RequireObject(
        {"target", "operation", "kind", "lba", "blocks", "scsiStatus", "count", "after"});
    FaultDesc f;
    f.target = node.At("target").String(128);
    f.operation = node.At("operation").String(64);
    if (f.operation.empty()) {
        Fail(node.place() + "/operation", "the operation must not be empty");
    }
    f.kind = node.OptChoice("kind", {"fail", "scsiStatus", "nonZeroReadBack", "timeout", "refuse",
                                     "vanish"})
                 .value_or("fail");
    // A fault kind acts only where its operation can show it: a read that
    // comes back non-zero has no meaning for a write or a lock.
    if (f.kind == "nonZeroReadBack" && f.operation != "read") {
        Fail(node.place() + "/kind",
             "a nonZeroReadBack fault acts only on \"read\", not on \"" + f.operation + "\"");
    }
    // Without the key this stays nullopt, which keeps "no address given" apart from address 0.
    f.lba = node.OptUnsigned("lba", 0, kMaxU64);
    f.blocks = node.OptUnsigned("blocks", 1, kMaxU64).value_or(1);
    f.scsiStatus = static_cast<std::uint8_t>(node.OptUnsigned("scsiStatus", 0, 255).value_or(2));
    // Zero lies inside the range so that it gets its own message below; -1 is the default and the
    // one negative value accepted.
    f.count = static_cast<int>(node.OptSigned("count", -1, 1000000).value_or(-1));
    if (f.count == 0) {
        Fail(node.place() + "/count", "a fault that never fires (count 0)");
    }
    f.after = static_cast<int>(node.OptSigned("after", 0, 1000000).value_or(0));
    return f;
}

// The text has to pass two tests, the shape and then the ranges, and both failures give the same
// message. A value is refused, never adjusted: hour 24 or second 60 is an error.
FixedTimeDesc ReadTime(const Node& node) {
    const std::string text = node.String(32);
    // Static, so the pattern is compiled once. Group 7 is the optional fraction with its dot and
    // group 8 its three digits: ".250" gives 250 ms, while ".5" does not match at all.
    static const std::regex shape(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.(\d{3}))?$)");
    std::smatch m;
    const bool shapeOk = std::regex_match(text, m, shape);
    FixedTimeDesc t;
    if (shapeOk) {
        t.year = std::stoi(m[1]);
        t.month = std::stoi(m[2]);
        t.day = std::stoi(m[3]);
        t.hour = std::stoi(m[4]);
        t.minute = std::stoi(m[5]);
        t.second = std::stoi(m[6]);
        t.millisecond = m[8].matched ? std::stoi(m[8]) : 0;
    }
    // A failed match short-circuits the rest, so the fields, then still unset by the text, are not
    // judged.
    if (!shapeOk || t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59 || t.millisecond > 999 ||
        t.hour < 0 || t.minute < 0 || t.second < 0 || t.millisecond < 0) {
        Fail(node.place(),
             "expected a local time \"YYYY-MM-DDThh:mm:ss[.mmm]\", found \"" + text + "\"");
    }
    return t;
}

// The root has the empty place, so the places below it start with a slash, such as "/disks/0/id".
// Every section is optional and keeps the order of the file. The first problem ends the reading by
// an exception, so a caller gets a whole bench or none; references between the sections remain
// unchecked until CheckBench.
Bench ReadBench(const nlohmann::json& root) {
    const Node node(root, "");
    node.RequireObject({"$schema", "systemDirectory", "letterDelayMs", "localTime", "disks",
                        "controllers", "holders", "faults"});
    Bench bench;
    bench.systemDirectory = node.OptString("systemDirectory", 259).value_or(bench.systemDirectory);
    bench.letterDelayMs =
        static_cast<std::uint32_t>(node.OptUnsigned("letterDelayMs", 0, 600000).value_or(2000));
    if (node.Has("localTime")) {
        bench.localTime = ReadTime(node.At("localTime"));
    }
    if (node.Has("disks")) {
        for (const Node& d : node.At("disks").Elements()) {
            bench.disks.push_back(ReadDisk(d));
        }
    }
    if (node.Has("controllers")) {
        for (const Node& c : node.At("controllers").Elements()) {
            bench.controllers.push_back(ReadController(c));
        }
    }
    if (node.Has("holders")) {
        for (const Node& h : node.At("holders").Elements()) {
            h.RequireObject({"volume"});
            bench.holders.push_back(HolderDesc{h.At("volume").String(128)});
        }
    }
    if (node.Has("faults")) {
        for (const Node& f : node.At("faults").Elements()) {
            bench.faults.push_back(ReadFault(f));
        }
    }
    return bench;
}

// "line L, column C" of a byte position in the text.
std::string LineAndColumn(const std::string& text, std::size_t byte) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a number written as `token` first stands outside a string.
std::optional<std::size_t> NumberOutsideStrings(const std::string& text, const std::string& token) {
    if (token.empty()) {
        return std::nullopt;
    }
    // Strings have to be followed because a "comment" may contain the same digits as the number
    // that is sought.
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        // A number starts only at the beginning or after white space, a colon, a comma or a
        // bracket; otherwise "1e400" would be found inside "21e400".
        const bool starts =
            i == 0 || std::string_view(" \t\r\n:,[").find(text[i - 1]) != std::string_view::npos;
        if (starts && text.compare(i, token.size(), token) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

// Parses, reads and then checks, in that order, and turns the exceptions of each stage into
// result.error as "name: place: problem". The bench is set only after all three succeed, so a
// caller can tell success by result.bench. The parse_error handler must stay ahead of the one for
// its base class, which would otherwise take syntax errors too and lose their byte position.
BenchLoad LoadBenchText(const std::string& text, const std::string& nameForMessages,
                        BenchProgram program) {
    BenchLoad result;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // e.what() reads "[json.exception…] parse error at line L, column C:
        // <problem>"; the place is given once, in front.
        std::string what = e.what();
        if (auto column = what.find("column"); column != std::string::npos) {
            if (auto colon = what.find(": ", column); colon != std::string::npos) {
                what = what.substr(colon + 2);
            }
        }
        // e.byte counts from 1 and LineAndColumn from 0, so byte 5 becomes offset 4; a 0 is kept,
        // as subtracting would wrap to a huge offset.
        result.error = nameForMessages + ": " + LineAndColumn(text, e.byte == 0 ? 0 : e.byte - 1) +
                       ": malformed JSON (" + what + ")";
        return result;
    } catch (const nlohmann::json::exception& e) {
        // A number that does not fit (1e400) ends the parse the same way,
        // also inside "comment"; it is named with its place.
        std::string what = e.what();
        // Used when the message quotes no number or the number is not found in the text.
        std::string place = "/";
        // The library quotes the number, as in "number overflow parsing '1e400'"; the text between
        // the quotes is what is searched for. With no first quote `close` is npos as well, and the
        // search is skipped.
        const auto open = what.find('\'');
        const auto close = open == std::string::npos ? open : what.find('\'', open + 1);
        if (close != std::string::npos) {
            if (const auto at =
                    NumberOutsideStrings(text, what.substr(open + 1, close - open - 1))) {
                place = LineAndColumn(text, *at);
            }
        }
        if (const auto bracket = what.find("] "); bracket != std::string::npos) {
            what = what.substr(bracket + 2);
        }
        result.error = nameForMessages + ": " + place + ": malformed JSON (" + what + ")";
        return result;
    }
    try {
        Bench bench = ReadBench(root);
        // Set before CheckBench, so the bench it is given already carries its name.
        bench.nameForMessages = nameForMessages;
        CheckBench(bench, program);
        result.bench = std::move(bench);
    } catch (const bench_json::BenchProblem& problem) {
        result.error = nameForMessages + ": " + (problem.place.empty() ? "/" : problem.place) +
                       ": " + problem.problem;
    } catch (const nlohmann::json::exception& e) {
        // Errors raised by the JSON library while values are read carry no place of their own, so
        // they are reported at the root.
        result.error = nameForMessages + ": /: " + e.what();
    }
    return result;
}

// Reads the whole file, then leaves everything else to LoadBenchText with the path as the name in
// messages. An empty file is not a read error here; it is refused there as malformed JSON.
BenchLoad LoadBenchFile(const std::filesystem::path& file, BenchProgram program) {
    // Binary mode keeps the bytes as they are in the file, with no line-end translation.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return BenchLoad{std::nullopt, file.string() + ": /: cannot read the bench file"};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return BenchLoad{std::nullopt, file.string() + ": /: cannot read the bench file"};
    }
    BenchLoad load = LoadBenchText(text.str(), file.string(), program);
    // The path is recorded only on success; a bench loaded from text alone keeps the initial value
    // of `file`.
    if (load.bench) {
        load.bench->file = file;
    }
    return load;
}

} // namespace sim
