/*
 * Turns BenchDisk descriptions into the JSON text from which the simulated machine is built.
 * BenchJson goes through the disks once, in order: each becomes an entry of "disks", and one on
 * USB also becomes a device on a port of the single root hub. The device names its disk by id, so
 * ids have to be unique. The text is put together by plain concatenation and no state is kept
 * between calls.
 */
#include "job_bench.h"

#include <cctype>

namespace apptest {

namespace {

// Escapes nothing: a quote or backslash in the text must already be escaped for JSON.
std::string Quote(const std::string& text) {
    return "\"" + text + "\"";
}

std::string PartitionJson(const BenchPartition& p) {
    std::string json = "{\"start\":" + std::to_string(p.start) +
                       ",\"sectors\":" + std::to_string(p.sectors) + ",\"type\":" + Quote(p.type);
    if (!p.letter.empty()) {
        json += ",\"letter\":" + Quote(p.letter);
    }
    return json + "}";
}

// The image and "present" are written only when they differ from the defaults. The conditionals
// need their parentheses because + binds tighter than ?:.
std::string DiskJson(const BenchDisk& d) {
    std::string json = "{\"id\":" + Quote(d.id) +
                       (d.image.empty() ? "" : ",\"image\":" + Quote(d.image)) +
                       ",\"sectors\":" + std::to_string(d.sectors) +
                       ",\"sectorBytes\":" + std::to_string(d.sectorBytes) +
                       ",\"heads\":" + std::to_string(d.heads) +
                       ",\"sectorsPerTrack\":" + std::to_string(d.sectorsPerTrack) +
                       ",\"partitionStyle\":" + Quote(d.style) +
                       (d.present ? "" : ",\"present\":false") + ",\"partitions\":[";
    for (std::size_t i = 0; i < d.partitions.size(); ++i) {
        json += (i ? "," : "") + PartitionJson(d.partitions[i]);
    }
    return json + "]}";
}

// A serial made from the id keeps its letters and digits in upper case: "disk-1" gives "HVDISK1".
// Ids that differ only in case or punctuation therefore share a serial.
std::string SerialOf(const BenchDisk& d) {
    if (!d.serial.empty()) {
        return d.serial;
    }
    std::string serial = "HV";
    for (const char c : d.id) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            serial += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return serial;
}

// The index makes the driver key distinct: device 0 ends in 1000, device 1 in 1001. `dialects` and
// `smart` go in unquoted, so they must be valid JSON themselves.
std::string DeviceJson(const BenchDisk& d, int index) {
    const std::string serial = SerialOf(d);
    const std::uint32_t logical = d.logicalSectorBytes != 0 ? d.logicalSectorBytes : d.sectorBytes;
    return "{\"device\":{\"id\":" + Quote(d.id + "_usb") +
           ",\"vendorId\":\"0x3F1A\",\"productId\":\"0x0539\"" +
           ",\"driverKey\":\"{36fc9e60-c465-11cf-8056-444553540000}\\\\" +
           std::to_string(1000 + index) + "\"" + ",\"instanceId\":\"USB\\\\VID_3F1A&PID_0539\\\\" +
           serial + "\"" + ",\"manufacturer\":\"Halvern\",\"product\":" + Quote(d.product) +
           ",\"serial\":" + Quote(serial) + ",\"bridge\":{\"chipTag\":" + Quote(d.chipTag) +
           ",\"dialects\":" + d.dialects + "},\"drive\":{\"model\":" + Quote(d.model) +
           ",\"serial\":" + Quote(serial + "0001") +
           ",\"firmware\":\"HV01\",\"logicalSectorBytes\":" + std::to_string(logical) +
           (d.smart.empty() ? "" : ",\"smart\":" + d.smart) + "},\"disk\":" + Quote(d.id) + "}}";
}

} // namespace

std::string BenchJson(const std::vector<BenchDisk>& disks, const std::string& extraKeys) {
    std::string json = "{" + extraKeys + "\"disks\":[";
    std::string ports;
    int index = 0;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        json += (i ? "," : "") + DiskJson(disks[i]);
        // The index advances for USB disks only, so it can differ from the disk's position in the
        // list.
        if (disks[i].usb) {
            ports += (ports.empty() ? "" : ",") + DeviceJson(disks[i], index++);
        }
    }
    json += "]";
    // Without a USB disk the "controllers" key is left out altogether.
    if (!ports.empty()) {
        json += ",\"controllers\":[{\"id\":\"xhci0\",\"fixedNumber\":0,\"rootHub\":{\"name\":"
                "\"USB#ROOT_HUB30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\","
                "\"ports\":[" +
                ports + "]}}]";
    }
    return json + "}";
}

BenchDisk VendorDisk(const std::string& id, std::uint64_t start, const std::string& type,
                     std::uint32_t sectorBytes) {
    BenchDisk disk;
    disk.id = id;
    disk.sectorBytes = sectorBytes;
    disk.sectors = (std::uint64_t{1} << 30) / sectorBytes;
    // For 512-byte sectors, 2^30 / 512 = 2097152, and a start of 2048 leaves 2095104 sectors. The
    // start must lie below the disk's sector count, since the subtraction is unsigned.
    disk.partitions.push_back({start, disk.sectors - start, type, ""});
    return disk;
}

} // namespace apptest
