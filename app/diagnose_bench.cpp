// tarvo --diagnose --bench-out: what the walk saw, as a bench file for
// tarvo-sim (docs/bench.md).
#include "app/diagnose.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The simulated machine refuses larger disks; a disk that is not on USB only
// keeps the physical drive numbers in order, so its size may be cut.
constexpr std::uint64_t kMaxBenchDiskBytes = 16ull << 40;

// digits is a minimum width: 7 with two digits gives 0x07, while a larger value is written in
// full. The buffer holds the prefix and all eight digits of a 32-bit value.
std::string HexNumber(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Two digits per byte with a space between bytes, so 9 and 255 give "09 FF"; no bytes give an
// empty text.
std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
        text += (i == 0 ? "" : " ") + std::string(byte);
    }
    return text;
}

// Strips spaces only, at both ends. A text of nothing but spaces has no last non-space character,
// and that case returns before begin is used.
std::string Trimmed(const std::string& text) {
    const auto end = text.find_last_not_of(' ');
    const auto begin = text.find_first_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Bench texts are at most `limit` characters of printable ASCII.
std::string BenchText(const std::string& text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        if (out.size() == limit) {
            break;
        }
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

const char* StatusName(platform::UsbConnectionStatus status) {
    switch (status) {
    case platform::UsbConnectionStatus::NoDeviceConnected:
        return "empty";
    case platform::UsbConnectionStatus::DeviceConnected:
        return "connected";
    case platform::UsbConnectionStatus::DeviceFailedEnumeration:
        return "failedEnumeration";
    case platform::UsbConnectionStatus::DeviceGeneralFailure:
        return "generalFailure";
    case platform::UsbConnectionStatus::DeviceCausedOvercurrent:
        return "overcurrent";
    case platform::UsbConnectionStatus::DeviceNotEnoughPower:
        return "notEnoughPower";
    case platform::UsbConnectionStatus::DeviceNotEnoughBandwidth:
        return "notEnoughBandwidth";
    case platform::UsbConnectionStatus::DeviceHubNestedTooDeeply:
        return "nestedTooDeeply";
    case platform::UsbConnectionStatus::DeviceInLegacyHub:
        return "legacyHub";
    }
    // Reached only by a value that matches none of the enumerators above.
    return "generalFailure";
}

// Builds the JSON tree from the top down: Write lists the disks, then walks each controller's root
// hub through HubJson, which calls itself for nested hubs and DeviceJson for devices. It keeps a
// reference to the diagnosis, which must outlive the writer.
class BenchWriter {
public:
    BenchWriter(const Diagnosis& diagnosis, bool keepSerials)
        : diagnosis_(diagnosis), keepSerials_(keepSerials) {}

    Json Write() {
        Json bench;
        // ordered_json keeps insertion order, so the order of the assignments in these methods is
        // the order of the keys in the file.
        bench["comment"] = "Written by tarvo --diagnose: the USB topology, bridges, drives and "
                           "partition tables of one machine, without user data" +
                           std::string(keepSerials_ ? "." : "; serial numbers are stand-ins.");
        Json disks = Json::array();
        for (std::size_t i = 0; i < diagnosis_.disks.size(); ++i) {
            disks.push_back(DiskJson(diagnosis_.disks[i], i));
        }
        bench["disks"] = disks;
        Json controllers = Json::array();
        for (std::size_t i = 0; i < diagnosis_.controllers.size(); ++i) {
            const ControllerSeen& controller = diagnosis_.controllers[i];
            Json c;
            c["id"] = "controller" + std::to_string(i);
            c["fixedNumber"] = i;
            if (!controller.driverKey.empty()) {
                c["driverKey"] = BenchText(controller.driverKey, 255);
            }
            if (controller.rootHub) {
                c["rootHub"] = HubJson(*controller.rootHub);
            }
            controllers.push_back(c);
        }
        bench["controllers"] = controllers;
        return bench;
    }

private:
    // DiskJson and DeviceJson both form the id here, so a device's "disk" entry matches the id of
    // the disk at that index in the diagnosis.
    static std::string DiskId(std::size_t index) { return "disk" + std::to_string(index); }

    std::string Serial(const std::string& serial) const {
        return keepSerials_ ? serial : SerialStandIn(serial);
    }

    Json DiskJson(const DiskSeen& disk, std::size_t index) const {
        Json d;
        d["id"] = DiskId(index);
        std::uint64_t sectors = disk.sectors;
        if (!disk.usb) {
            // The limit is turned into sectors of this disk's size: with 512-byte sectors the
            // count is capped at 34359738368.
            sectors = std::min<std::uint64_t>(sectors, kMaxBenchDiskBytes / disk.sectorBytes);
            d["comment"] = "physical drive " + std::to_string(disk.driveNumber) +
                           ", not on USB: its size only";
        } else {
            d["comment"] = "physical drive " + std::to_string(disk.driveNumber);
        }
        d["sectors"] = sectors;
        d["sectorBytes"] = disk.sectorBytes;
        if (disk.removable) {
            d["mediaType"] = "removable";
        }
        if (!disk.usb) {
            return d; // an empty MBR disk: no volume, no letter taken from the USB disks
        }
        d["partitionStyle"] = disk.partitionStyle;
        // A raw disk gets no "partitions" key at all, unlike an MBR or GPT disk without
        // partitions, which gets an empty array.
        if (disk.partitionStyle == "raw") {
            return d;
        }
        Json partitions = Json::array();
        for (const PartitionSeen& partition : disk.partitions) {
            Json p;
            p["start"] = partition.start;
            p["sectors"] = partition.sectors;
            // The one-byte type and the boot flag belong to MBR entries, so other styles list only
            // start and size.
            if (disk.partitionStyle == "mbr") {
                p["type"] = HexNumber(partition.type, 2);
                if (partition.boot) {
                    p["boot"] = true;
                }
            }
            partitions.push_back(p);
        }
        d["partitions"] = partitions;
        return d;
    }

    Json HubJson(const HubSeen& hub) {
        Json h;
        h["name"] = BenchText(hub.name, 255);
        if (hub.device) {
            h["device"] = DeviceJson(*hub.device);
        }
        // The array is positional, with port n at index n - 1. Taking the highest port number seen
        // as well keeps every recorded port with a number from 1 up: a count of 4 and a record for
        // port 6 give six entries.
        std::uint32_t count = hub.portCount;
        for (const PortSeen& port : hub.ports) {
            count = std::max(count, port.number);
        }
        Json ports = Json::array();
        for (std::uint32_t number = 1; number <= count; ++number) {
            const auto port = std::find_if(hub.ports.begin(), hub.ports.end(),
                                           [&](const PortSeen& p) { return p.number == number; });
            // Starts as an object because a default Json value is null; a port with no record is
            // then written as {}.
            Json p = Json::object();
            if (port != hub.ports.end()) {
                if (port->hub) {
                    p["hub"] = HubJson(*port->hub);
                } else if (port->device) {
                    p["device"] = DeviceJson(*port->device);
                } else if (port->status != platform::UsbConnectionStatus::DeviceConnected) {
                    // A port that reports a connected device, but has neither hub nor device
                    // recorded, stays {}.
                    p["status"] = StatusName(port->status);
                }
            }
            ports.push_back(p);
        }
        h["ports"] = ports;
        return h;
    }

    Json DeviceJson(const UsbDeviceSeen& device) {
        Json d;
        // Numbers follow the walk. HubJson writes a hub's own device before its ports, so the
        // hub's id is lower than those of the devices below it.
        d["id"] = "usb" + std::to_string(++devices_);
        // Without connection information the numeric fields come from a default descriptor, and
        // "speed" is left out.
        const platform::UsbDeviceDescriptor descriptor =
            device.info.connection ? device.info.connection->deviceDescriptor
                                   : platform::UsbDeviceDescriptor{};
        d["vendorId"] = HexNumber(descriptor.idVendor, 4);
        d["productId"] = HexNumber(descriptor.idProduct, 4);
        d["bcdDevice"] = HexNumber(descriptor.bcdDevice, 4);
        d["bcdUsb"] = HexNumber(descriptor.bcdUSB, 4);
        if (device.info.connection) {
            // Values above 3 are written as 3.
            d["speed"] = std::min<int>(device.info.connection->speed, 3);
        }
        d["iManufacturer"] = descriptor.iManufacturer;
        d["iProduct"] = descriptor.iProduct;
        d["iSerialNumber"] = descriptor.iSerialNumber;
        if (device.manufacturer) {
            d["manufacturer"] = BenchText(*device.manufacturer, 126);
        }
        if (device.product) {
            d["product"] = BenchText(*device.product, 126);
        }
        if (device.serial) {
            d["serial"] = BenchText(Serial(*device.serial), 126);
        }
        // The language list, and every other string exactly as it came.
        if (device.info.strings) {
            Json languages = Json::array();
            Json strings = Json::array();
            for (const UsbStringEntry& entry : *device.info.strings) {
                // In USB, string index 0 is not text but the list of language ids.
                if (entry.index == 0) {
                    const auto list = entry.bString();
                    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
                        // The ids are little-endian pairs: bytes 09 04 give 0x0409. The loop
                        // condition drops an odd byte at the end.
                        languages.push_back(HexNumber(list[i] | list[i + 1] << 8, 4));
                    }
                    continue;
                }
                if (entry.index == descriptor.iManufacturer || entry.index == descriptor.iProduct ||
                    entry.index == descriptor.iSerialNumber) {
                    continue;
                }
                Json s;
                s["index"] = entry.index;
                s["language"] = HexNumber(entry.languageId, 4);
                s["raw"] = HexBytes(entry.descriptor);
                strings.push_back(s);
            }
            if (!languages.empty()) {
                d["languages"] = languages;
            }
            if (!strings.empty()) {
                d["strings"] = strings;
            }
        }
        if (device.info.configuration) {
            const auto configuration = ConfigurationDescriptorOf(*device.info.configuration);
            // A longer descriptor is left out whole rather than cut.
            if (!configuration.empty() && configuration.size() <= 4096) {
                d["configurationDescriptor"] = HexBytes(configuration);
            }
        }
        if (device.bridge) {
            const BridgeSeen& bridge = *device.bridge;
            Json b;
            // A bridge that did not answer INQUIRY has no names to write, but its accepted
            // dialects are still listed below.
            if (!bridge.inquiryAnswered) {
                b["inquiryFails"] = true;
            } else {
                if (!bridge.chipTag.empty()) {
                    b["chipTag"] = bridge.chipTag;
                }
                // 8, 16 and 4 characters are the widths of these fields in standard SCSI INQUIRY
                // data.
                b["vendor"] = BenchText(bridge.vendor, 8);
                b["product"] = BenchText(bridge.product, 16);
                b["revision"] = BenchText(bridge.revision, 4);
            }
            b["dialects"] = bridge.acceptedClasses;
            d["bridge"] = b;
            if (bridge.identified) {
                Json drive;
                drive["model"] = BenchText(Trimmed(bridge.model), 40);
                drive["serial"] = BenchText(Serial(Trimmed(bridge.serial)), 20);
                drive["firmware"] = BenchText(Trimmed(bridge.firmware), 8);
                // Any other sector size is omitted instead of being written to the bench.
                if (bridge.logicalSectorBytes == 512 || bridge.logicalSectorBytes == 4096) {
                    drive["logicalSectorBytes"] = bridge.logicalSectorBytes;
                }
                d["drive"] = drive;
            }
        }
        // A negative index means that no disk belongs to this device.
        if (device.disk >= 0) {
            d["disk"] = DiskId(static_cast<std::size_t>(device.disk));
        }
        return d;
    }

    const Diagnosis& diagnosis_;
    bool keepSerials_;
    // Shared by all controllers of one Write, which keeps the usb ids unique across the file. A
    // second Write on the same object would go on counting.
    int devices_ = 0;
};

} // namespace

std::string SerialStandIn(const std::string& serial) {
    // FNV-1a: the same serial gives the same stand-in on every machine and run.
    std::uint32_t hash = 2166136261u;
    for (const char c : serial) {
        // Without the cast a signed char of 0x80 or more would be sign-extended and change the
        // upper 24 bits, so the result would depend on the platform.
        hash ^= static_cast<unsigned char>(c);
        // Unsigned overflow wraps modulo 2^32, which is what FNV relies on.
        hash *= 16777619u;
    }
    char text[16];
    std::snprintf(text, sizeof text, "SN%08X", hash);
    return text;
}

std::string BenchTextOf(const Diagnosis& diagnosis, bool keepSerials) {
    // A new writer for each call starts the ids at usb1 again, so the same diagnosis gives the
    // same text.
    return BenchWriter(diagnosis, keepSerials).Write().dump(2) + "\n";
}
