#pragma once
// tarvo --diagnose: why a disk is or is not listed.
//
// The diagnosis walks what the window walks, through the same engines on the
// installed platform: the USB topology (controllers, hubs, ports, each
// device's descriptors and strings), the USB disk discovery, and for each
// discovered disk the open, the bridge's INQUIRY and IDENTIFY DEVICE with the
// window's bridge-class retries. It sends no command the window would not
// send. For every USB mass-storage device it makes one line: its port, ids
// and strings, then "listed as N: PRODUCT" (the window's entry) or why not.
//
// For each listed disk it also reads what `tarvo health` reads: the drive's
// SMART status, counts and attributes and its Device Statistics log through
// the class that answered IDENTIFY, and the sector-size truth of its layout;
// each is printed on a line of its own under the disk's line.
//
// What it saw can also be written as a bench file (diagnose_bench.cpp) that
// reproduces the machine for tarvo-sim, SMART answers included. No user data
// is read: of each disk only its size, sector size, partition table and the
// boot sectors the sector-size truth looks at.

#include "drive/sector_size_truth.h"
#include "drive/smart.h"
#include "platform/platform.h"
#include "platform/usb_host.h"
#include "usb/enum.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DiagnoseOptions {
    std::optional<std::filesystem::path> benchOut;
    bool keepSerials = false;
};

struct PartitionSeen {
    std::uint64_t start = 0; // in the disk's sectors
    std::uint64_t sectors = 0;
    std::uint8_t type = 0; // MBR type byte (0 on GPT)
    bool boot = false;
};

// One disk, in physical-drive order.
struct DiskSeen {
    int driveNumber = -1;
    std::uint64_t sectors = 0;
    std::uint32_t sectorBytes = 512;
    bool removable = false;
    std::string partitionStyle = "raw"; // "mbr", "gpt" or "raw"
    std::vector<PartitionSeen> partitions;
    bool usb = false; // presented by a USB device of the walk
};

// A USB mass-storage bridge and the drive behind it, as far as they answered.
struct BridgeSeen {
    bool inquiryAnswered = false;
    std::string vendor, product, revision; // INQUIRY texts, blanks kept
    std::string chipTag;                   // INQUIRY bytes 36-39
    std::vector<int> acceptedClasses;      // bridge classes IDENTIFY worked with
    bool identified = false;
    std::string model, serial, firmware; // IDENTIFY texts
    std::uint32_t logicalSectorBytes = 512;
    std::optional<smart::HealthReport> health; // of a listed drive, with its device statistics
};

// A USB device on a port (or a hub's own device).
struct UsbDeviceSeen {
    UsbNodeInfo info; // connection, configuration block, strings
    std::optional<std::string> manufacturer, product, serial;
    bool massStorage = false;
    std::optional<BridgeSeen> bridge;
    int disk = -1; // index into Diagnosis::disks
};

struct HubSeen;

struct PortSeen {
    std::uint32_t number = 0; // 1-based
    platform::UsbConnectionStatus status = platform::UsbConnectionStatus::NoDeviceConnected;
    std::optional<UsbDeviceSeen> device;
    std::shared_ptr<HubSeen> hub;
};

struct HubSeen {
    std::string name;
    std::uint32_t portCount = 0;
    std::optional<UsbDeviceSeen> device; // an external hub's own device
    std::vector<PortSeen> ports;         // only the ports the walk reported
};

struct ControllerSeen {
    std::string driverKey;
    std::optional<HubSeen> rootHub;
};

// One line of the report: a USB mass-storage device and its outcome.
struct DeviceLine {
    std::string port; // "controller 0, hub NAME, port 3"
    std::uint16_t vendorId = 0, productId = 0;
    std::string manufacturer, product, serial;
    bool listed = false;
    std::string outcome; // "listed as 1: Portable Drive" or "not listed: WHY"
    // Of a listed disk: its health and sector-size findings, a line each
    // ("SMART: passed; reallocated sectors 0, ...").
    std::vector<std::string> details;

    std::string Text() const;
};

struct Diagnosis {
    std::vector<ControllerSeen> controllers;
    std::vector<DiskSeen> disks;
    std::vector<DeviceLine> lines;
    std::vector<std::string> listedEntries; // the window's device entries, in list order
};

// Walks the machine of `system`: for the time of the walk it is installed
// with a recorder of SCSI replies around its pass-through; afterwards
// `system` itself is left installed. Without `readHealth` the listed disks'
// health and sector sizes are not read (no details, no `smart` in the bench).
Diagnosis Diagnose(const std::shared_ptr<platform::Platform>& system, bool readHealth = true);

// The detail lines of a listed disk: the SMART status with the counts that
// are reported (or why it is not available), the device statistics (or why
// there are none), and one line per volume written with the other sector size.
std::vector<std::string> HealthDetails(const smart::HealthReport& health,
                                       const std::optional<sector_size::Truth>& sectors);

// The bench file text of a diagnosis (JSON). Unless `keepSerials`, every
// serial number (USB and drive serials, and wherever they appear: hub names,
// instance ids, strings) is replaced by a stand-in from a keyed hash whose key
// is drawn for this text and never written: the same serial has the same
// stand-in within the text, and nothing else links the two.
std::string BenchTextOf(const Diagnosis& diagnosis, bool keepSerials);

// `text` with its control characters escaped for a terminal: C0 controls and
// DEL as \xNN, C1 controls (U+0080 to U+009F) as \u00NN, and bytes that are
// not UTF-8 as \xNN; everything else as it is. No USB string can then send an
// escape sequence to the terminal the report is read on.
std::string TerminalSafe(std::string_view text);

// tarvo --diagnose on `system`: prints the lines to `out`, writes the bench
// file when asked. 0, or 1 when the bench file could not be written (the
// message goes to `errors`).
int RunDiagnosis(const std::shared_ptr<platform::Platform>& system, const DiagnoseOptions& options,
                 std::ostream& out, std::ostream& errors);
