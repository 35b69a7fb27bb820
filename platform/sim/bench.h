#pragma once
// The bench: a whole simulated machine as read from a JSON bench file
// (docs/bench.md, tests/benches/bench.schema.json). LoadBench validates
// everything before anything is created; the model below is then read by the
// parts of the simulated machine (disks and volumes, SCSI block commands,
// USB–ATA bridges, USB topology and device tree, format library).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A fault scripted by the bench (or by a test at run time). It fires for the
// operations it matches; `count` firings (-1: every time), after skipping
// `after` matching operations.
struct FaultDesc {
    std::string target;    // "disk:<id>", "volume:<letter>", "bridge:<usb device id>",
                           // "drive:<usb device id or disk id>", "usb:<device id>"
    std::string operation; // one that fires on the target (the table in bench_check.cpp),
                           // e.g. "read", "write", "verify", "inquiry", "lock", "identify",
                           // "ata:<hex cmd>"
    std::string kind;      // "fail" (the request does not complete), "scsiStatus",
                           // "nonZeroReadBack", "timeout", "refuse", "vanish"
    std::optional<std::uint64_t> lba; // first block address the fault covers
    std::uint64_t blocks = 1;         // how many blocks from lba
    std::uint8_t scsiStatus = 2;      // for kind "scsiStatus" (CHECK CONDITION)
    int count = -1;
    int after = 0;
};

// A second stretch of a volume on another disk (a spanned volume): its
// extents then name two disks. I/O on the volume reaches the first stretch only.
struct ExtentDesc {
    std::string disk;        // id of the other disk
    std::uint64_t start = 0; // in that disk's sectors
    std::uint64_t sectors = 0;
};

struct PartitionDesc {
    std::uint64_t start = 0; // in sectors
    std::uint64_t sectors = 0;
    std::uint8_t type = 0x07;
    bool boot = false;
    std::optional<char> letter;       // the letter the mount manager remembers for it
    std::optional<ExtentDesc> alsoOn; // the volume spans a second disk
};

// One SMART attribute of a drive: its value, worst value and threshold
// (0 to 255) and its 48-bit raw value.
struct SmartAttributeDesc {
    std::uint8_t id = 0;
    std::uint8_t current = 100;
    std::uint8_t worst = 100;
    std::uint8_t threshold = 0;
    std::uint64_t raw = 0;
};

// The drive's Device Statistics log (log 04h), read with READ LOG EXT and
// SMART READ LOG: each value given is a supported statistic with a valid
// value, one not given is not supported. Page 0 lists pages 1 (power-on
// hours), 3 (reallocated and pending sectors) and 5 (temperatures) when any
// of their values is given.
struct DeviceStatisticsDesc {
    std::optional<std::uint32_t> powerOnHours;
    std::optional<std::uint32_t> reallocatedSectors;
    std::optional<std::uint32_t> pendingSectors;
    std::optional<std::int8_t> temperature; // degrees Celsius
    std::optional<std::int8_t> highestTemperature;
    std::optional<std::int8_t> lowestTemperature;
};

// What the drive answers to SMART: "passed" (RETURN STATUS reports no
// threshold exceeded), "failing" (it reports one), "unsupported" (IDENTIFY
// says the drive has no SMART, and the commands are aborted), "off"
// (IDENTIFY says SMART is there but turned off, and the commands are
// aborted) or "commandFails" (IDENTIFY says it has SMART, but every SMART
// command is aborted). READ DATA and READ THRESHOLDS come from the
// attributes. With `deviceStatistics` IDENTIFY also says the drive has the
// General Purpose Logging feature set.
struct SmartDesc {
    std::string status = "passed";
    std::vector<SmartAttributeDesc> attributes;
    std::optional<DeviceStatisticsDesc> deviceStatistics;
};

// The ATA drive behind a bridge or on a SATA port.
struct AtaDriveDesc {
    std::string model;                      // up to 40 characters
    std::string serial;                     // up to 20
    std::string firmware;                   // up to 8
    std::uint32_t logicalSectorBytes = 512; // IDENTIFY words 106 and 117–118
    std::optional<std::uint16_t> word106;   // override of word 106 as stored
    std::optional<SmartDesc> smart;         // none: the drive has no SMART
};

// A USB–ATA bridge: its INQUIRY reply and the ATA dialects (bridge classes 0–3)
// it accepts.
struct BridgeDesc {
    std::string chipTag = "j339"; // bytes 36–39 of INQUIRY
    std::vector<int> dialects{2}; // accepted classes
    std::string vendor;           // INQUIRY vendor (8), product (16), revision (4)
    std::string product;
    std::string revision;
    bool inquiryFails = false;
    // Misbehaviour of real bridges (docs/bench.md, "Misbehaving bridges").
    // The commands that misbehave: the listed operation codes, or when none
    // are listed those the bridge does not know (INVALID COMMAND OPERATION
    // CODE); `hang`: they get no answer until the host resets the device or
    // gives up; `disconnectMs`: they make the device drop off the bus and
    // come back that long after (a new enumeration, same serial).
    std::vector<std::uint8_t> misbehaveOn;
    bool hang = false;
    std::optional<std::uint32_t> disconnectMs;
    std::uint32_t slowMs = 0;               // every answer comes that late
    std::optional<std::uint32_t> shortData; // INQUIRY and IDENTIFY data cut to this many bytes
    bool badResidue = false;                // the residue claims everything was moved
    std::uint32_t unitAttention = 0;        // every Nth command: UNIT ATTENTION (0: never)
    bool noAtaPassThrough = false;          // the host refuses ATA PASS-THROUGH (12)/(16)
};

struct StringDescriptorDesc {
    std::uint8_t index = 0;
    std::uint16_t language = 0x0409;
    std::string text;                             // UTF-8, sent as UTF-16
    std::optional<std::vector<std::uint8_t>> raw; // a malformed reply, sent as is
};

struct UsbDeviceDesc {
    std::string id; // bench-wide name ("vendor1"); plug/unplug use it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0x0100;
    std::uint16_t bcdUsb = 0x0200;
    std::uint8_t speed = 2;
    std::string driverKey;  // "{36fc9e60-…}\0007"
    std::string instanceId; // "USB\VID_1234&PID_5678\A1B2C3"
    std::optional<std::string> parentIdPrefix;
    std::string storageService = "USBSTOR"; // service of the mass-storage node
    std::string transport = "bulkOnly";     // "bulkOnly" or "uas" (USB Attached SCSI)
    std::vector<std::uint16_t> languages{0x0409};
    std::uint8_t iManufacturer = 1, iProduct = 2, iSerialNumber = 3;
    std::optional<std::string> manufacturer, product, serial; // texts of 1, 2, 3
    std::vector<StringDescriptorDesc> extraStrings;
    std::optional<std::vector<std::uint8_t>> configurationDescriptor; // raw override
    std::uint8_t iConfiguration = 0, iInterface = 0;
    bool legacyConnectionInfoOnly = false; // the newer request fails on its port
    std::optional<BridgeDesc> bridge;      // a USB mass-storage bridge
    std::optional<AtaDriveDesc> drive;     // the ATA drive behind the bridge
    std::optional<std::string> disk;       // id of the disk it presents
    bool present = true;                   // plugged in at start
};

struct UsbHubDesc;

struct UsbPortDesc {
    std::string status = "empty"; // "empty", "connected", "failedEnumeration",
                                  // "generalFailure", "overcurrent", …
    std::optional<UsbDeviceDesc> device;
    std::shared_ptr<UsbHubDesc> hub; // a hub plugged into the port
};

struct UsbHubDesc {
    std::string name; // symbolic name, e.g. "USB#ROOT_HUB30#4&1a2b&0#{f18a0e88-…}"
    std::optional<std::string> driverKey;
    std::optional<UsbDeviceDesc> device; // the hub's own device (external hubs)
    bool openFails = false;
    std::vector<UsbPortDesc> ports;
};

struct UsbControllerDesc {
    std::string id;
    std::optional<int> fixedNumber; // reachable as "\\.\HCD<n>"
    bool interfaceClass = true;     // listed among the host-controller interfaces
    std::optional<std::string> driverKey;
    std::string pciId = "PCI\\VEN_8086&DEV_1E31&SUBSYS_00000000&REV_04";
    std::optional<UsbHubDesc> rootHub; // none: no root hub name
};

struct DiskDesc {
    std::string id;
    std::filesystem::path image; // relative to the state folder unless absolute
    std::uint64_t sectors = 0;
    std::uint32_t sectorBytes = 512; // 512 or 4096
    std::string mediaType = "fixed"; // "fixed" or "removable"
    std::uint32_t heads = 255;
    std::uint32_t sectorsPerTrack = 63;
    std::string partitionStyle = "mbr";    // "mbr", "gpt", "raw"
    std::vector<PartitionDesc> partitions; // written when the image is created
    bool systemDisk = false;               // holds the system directory
    // A disk not on USB: the service of its controller ("iaStor", "atapi", …),
    // its PCI identifier and the drive that answers ATA pass-through.
    std::optional<std::string> sataService;
    std::string sataPciId = "PCI\\VEN_8086&DEV_2922&SUBSYS_00000000&REV_02";
    std::optional<AtaDriveDesc> sataDrive;
    bool present = true; // attached at start (USB disks follow their device)
};

// Another program that holds a volume open (so that the exclusive open fails).
struct HolderDesc {
    std::string volume; // a letter "E" or "disk:<id>:<partition number>"
};

// A fixed local time for System::Now (the clock then stands still).
struct FixedTimeDesc {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

struct Bench {
    std::filesystem::path file;            // where it was read from ("" for built-in)
    std::string nameForMessages = "bench"; // the file (or what stands for it) in messages
    std::optional<FixedTimeDesc> localTime;
    std::string systemDirectory = "C:\\Windows";
    std::vector<DiskDesc> disks;
    std::vector<UsbControllerDesc> controllers;
    std::vector<HolderDesc> holders;
    std::vector<FaultDesc> faults;
    std::uint32_t letterDelayMs = 2000; // mount manager's delay before a new volume gets its letter
};

// Result of loading: the bench, or a message naming the file, the place (a
// JSON pointer) and the problem.
struct BenchLoad {
    std::optional<Bench> bench;
    std::string error;
};

// The program that runs a bench. A fault whose operation that program never
// fires on its target is refused when the bench is loaded: tarvo-usb-emu
// fires "command" on a USB device, tarvo-sim does not. AnyProgram accepts an
// operation that either program fires.
enum class BenchProgram { AnyProgram, Simulator };

BenchLoad LoadBenchFile(const std::filesystem::path& file,
                        BenchProgram program = BenchProgram::AnyProgram);
BenchLoad LoadBenchText(const std::string& text, const std::string& nameForMessages,
                        BenchProgram program = BenchProgram::AnyProgram);
// The built-in bench of `tarvo-sim` without --bench.
const std::string& DefaultBenchText();

} // namespace sim
