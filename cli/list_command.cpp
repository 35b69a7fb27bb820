/*
 * Prints the attached Halvern disks as text or as one JSON document. RunList collects the disks
 * once and, with --all, the other USB devices from Diagnose, then hands each disk to DiskJson or
 * PrintDisk. The two outputs differ in how they treat missing values: JSON writes null for what is
 * unknown, while the text leaves the phrase out or says so in words. Nothing is kept between
 * calls.
 */
#include "cli/list_command.h"

#include "cli/diagnose.h"
#include "cli/disk_list.h"
#include "cli/health_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

// Pads to four lowercase digits, the usual form of USB ids: 0x5ac becomes "05ac". A 16-bit value
// needs at most four digits, so the buffer has room to spare.
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Raw leaves the switch and shares the final return with any value outside the enumerators. There
// is no default label, so a compiler that checks switches can point out a style added later.
std::string StyleName(platform::PartitionStyle style) {
    switch (style) {
    case platform::PartitionStyle::Mbr:
        return "mbr";
    case platform::PartitionStyle::Gpt:
        return "gpt";
    case platform::PartitionStyle::Raw:
        break;
    }
    return "raw";
}

// Keeps a missing text (null) apart from one that is present but empty ("").
Json OptionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Null in these fields means the use is not known; an empty array means it is known and there are
// no mount points or holders. Callers copy the fields they want into their own object.
Json UseJson(const std::optional<platform::DeviceUse>& use) {
    Json json;
    json["node"] = use ? Json(use->node) : Json(nullptr);
    json["mountPoints"] = use ? Json(use->mountPoints) : Json(nullptr);
    json["holders"] = use ? Json(use->holders) : Json(nullptr);
    return json;
}

// Builds one entry of "disks". Values stay raw for scripts, such as byte counts and the partition
// type as a number, where PrintDisk formats them for reading.
Json DiskJson(const ListedDisk& disk) {
    Json json;
    json["number"] = disk.driveNumber;
    json["entry"] = disk.entry;
    // nlohmann reads a braced list as an object when each element is a pair that starts with a
    // string, so these become objects and not arrays of arrays.
    json["usb"] = Json{{"vendorId", Hex4(disk.vendorId)},
                       {"productId", Hex4(disk.productId)},
                       {"product", disk.usbProduct},
                       {"serial", disk.identity.usbSerial}};
    json["drive"] = Json{{"model", disk.identity.model}, {"serial", disk.identity.serial}};
    json["capacityBytes"] = disk.identity.capacityBytes;
    json["capacityText"] = disk.capacityText;
    json["sectorBytes"] = disk.identity.sectorBytes;
    // Only the first use of the disk goes into the JSON, and its mount points are not copied;
    // PrintDisk goes through all of them for holders.
    const std::optional<platform::DeviceUse> diskUse =
        disk.diskUse.empty() ? std::nullopt : std::optional(disk.diskUse.front());
    const Json use = UseJson(diskUse);
    json["node"] = use["node"];
    json["holders"] = use["holders"];
    Json volumes = Json::array();
    for (const ListedVolume& v : disk.volumes) {
        Json volume;
        volume["partition"] = v.partitionNumber;
        // Wrapped in a one-character string because a bare char would be stored as a number: 'E'
        // would come out as 69.
        volume["letter"] = std::string(1, v.letter);
        volume["style"] = StyleName(v.style);
        volume["start"] = v.startSector;
        volume["sectors"] = v.sectors;
        volume["bytes"] = v.bytes;
        volume["type"] = v.type;
        volume["fileSystem"] = OptionalText(v.fileSystem);
        volume["label"] = OptionalText(v.label);
        const Json volumeUse = UseJson(v.use);
        volume["node"] = volumeUse["node"];
        volume["mountPoints"] = volumeUse["mountPoints"];
        volume["holders"] = volumeUse["holders"];
        volumes.push_back(std::move(volume));
    }
    json["volumes"] = std::move(volumes);
    // The drive's status and counts; null when it has no status to give.
    json["health"] = disk.health && disk.health->status != smart::OverallStatus::NotAvailable
                         ? HealthJson(*disk.health, false)
                         : Json(nullptr);
    return json;
}

// Joins with ", " and puts the separator in front of every item but the first: {"sda1", "sda2"}
// gives "sda1, sda2", and an empty list gives "".
std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

void PrintDisk(const ListedDisk& disk, std::ostream& out) {
    out << disk.entry << "\n";
    out << "  USB " << Hex4(disk.vendorId) << ":" << Hex4(disk.productId) << " \""
        << disk.usbProduct << "\", serial " << disk.identity.usbSerial << "\n";
    out << "  drive " << disk.identity.model << ", serial " << disk.identity.serial << "\n";
    out << "  " << disk.identity.capacityBytes << " bytes (" << disk.capacityText << "), "
        << disk.identity.sectorBytes << "-byte sectors";
    if (!disk.node.empty()) {
        out << ", " << disk.node;
    }
    out << "\n";
    for (const platform::DeviceUse& use : disk.diskUse) {
        if (!use.holders.empty()) {
            out << "  held by " << Listed(use.holders) << "\n";
        }
    }
    for (const ListedVolume& v : disk.volumes) {
        char type[8];
        // Hexadecimal with at least two digits, so type 12 prints as 0x0C.
        std::snprintf(type, sizeof type, "0x%02X", v.type);
        out << "  volume " << v.partitionNumber << " (" << v.letter << ":): start " << v.startSector
            << ", " << v.sectors << " sectors, type " << type << ", "
            << v.fileSystem.value_or("no file system");
        if (v.label) {
            out << " \"" << *v.label << "\"";
        }
        // Without a known use the line says nothing about mounting; "not mounted" is printed only
        // when the use is known and has no mount points.
        if (v.use) {
            out << ", "
                << (v.use->mountPoints.empty() ? std::string("not mounted")
                                               : "mounted on " + Listed(v.use->mountPoints));
            if (!v.use->holders.empty()) {
                out << ", held by " << Listed(v.use->holders);
            }
        }
        out << "\n";
    }
}

} // namespace

// Finding no disk is a normal result, so every path that returns gives kExitDone.
int RunList(const ListOptions& options, const std::shared_ptr<platform::Platform>& system,
            std::ostream& out) {
    // Only DiskJson reads a disk's health; PrintDisk has no line for it.
    const std::vector<ListedDisk> disks = ListHalvernDisks(options.json);
    std::vector<DeviceLine> others;
    if (options.all) {
        // The --diagnose walk: every USB mass-storage device with its
        // outcome; the listed disks' health is not wanted here.
        const Diagnosis diagnosis = Diagnose(system, false);
        for (const DeviceLine& line : diagnosis.lines) {
            // Diagnose also reports the disks already held in `disks`, so those are dropped to
            // avoid showing them twice.
            if (!line.listed) {
                others.push_back(line);
            }
        }
    }
    if (options.json) {
        Json document;
        Json list = Json::array();
        for (const ListedDisk& disk : disks) {
            list.push_back(DiskJson(disk));
        }
        document["disks"] = std::move(list);
        // With --all the key is present even when the array is empty; without it the key is
        // absent, which tells a script that the other devices were not asked for.
        if (options.all) {
            Json notListed = Json::array();
            for (const DeviceLine& line : others) {
                // The key already says "notListed", so an outcome that starts with this prefix
                // loses it: "not listed: no medium" becomes "no medium". The rfind from position 0
                // tests only the start, and other outcomes pass unchanged.
                const std::string prefix = "not listed: ";
                notListed.push_back(Json{{"port", line.port},
                                         {"vendorId", Hex4(line.vendorId)},
                                         {"productId", Hex4(line.productId)},
                                         {"manufacturer", line.manufacturer},
                                         {"product", line.product},
                                         {"serial", line.serial},
                                         {"reason", line.outcome.rfind(prefix, 0) == 0
                                                        ? line.outcome.substr(prefix.size())
                                                        : line.outcome}});
            }
            document["notListed"] = std::move(notListed);
        }
        // With `replace`, bytes that are not valid UTF-8, which a device's own strings may
        // contain, become U+FFFD; the default handler would throw and lose the whole document.
        out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return kExitDone;
    }
    // Text only: the JSON branch has returned by now, with an empty "disks" array for the same
    // case.
    if (disks.empty()) {
        out << "No Halvern disk is attached.\n";
    }
    for (const ListedDisk& disk : disks) {
        PrintDisk(disk, out);
    }
    if (options.all) {
        for (const DeviceLine& line : others) {
            out << line.Text() << "\n";
        }
    }
    return kExitDone;
}

} // namespace cli
