// tarvo --diagnose --bench-out: what the walk saw, as a bench file for
// tarvo-sim (docs/bench.md).
#include "cli/diagnose.h"
#include "usb/usb_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

// The simulated machine refuses larger disks; a disk that is not on USB only
// keeps the physical drive numbers in order, so its size may be cut.
constexpr std::uint64_t kMaxBenchDiskBytes = 16ull << 40;

// `digits` is a minimum width, padded with zeros: 0x5E3 with 4 digits gives "0x05E3", and a larger
// value is written in full. The longest result for a 32-bit value, "0x" and eight digits, fits the
// buffer.
std::string HexNumber(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Two upper-case digits per byte with one blank between them and none at the ends: {0x09, 0x02}
// gives "09 02". An empty span gives an empty string.
std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
        text += (i == 0 ? "" : " ") + std::string(byte);
    }
    return text;
}

// Strips blanks (0x20) from both ends and keeps those inside; tabs and NULs stay. A text of
// nothing but blanks has no last non-blank, which is the npos case, and becomes empty.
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

// The names are the values of a port's `status` key in the bench file, so whatever reads the file
// has to know the same words.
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
    // Reached by a status value that has no enumerator above; it is still written under a name
    // instead of leaving the function without a result.
    return "generalFailure";
}

// ---- serial numbers --------------------------------------------------------

// SipHash-2-4 of `data` under a 128-bit key: a keyed hash whose outputs say
// nothing of the input to whoever lacks the key.
std::uint64_t SipHash24(const std::array<std::uint64_t, 2>& key, std::string_view data) {
    // A count of 0 or 64 would make one of the two shifts undefined; the rounds below use 13, 16,
    // 17, 21 and 32.
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
    std::uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
    std::uint64_t v3 = 0x7465646279746573ull ^ key[1];
    const auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    };
    // One 8-byte word goes in between two XORs, with the two compression rounds of SipHash-2-4
    // between them. The order of the XORs is part of the algorithm: changing it gives a different
    // hash.
    const auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    };
    std::size_t at = 0;
    for (; at + 8 <= data.size(); at += 8) {
        std::uint64_t m = 0;
        // Reads the word as little-endian by starting from its highest byte, so the result does
        // not depend on the byte order of the machine. The cast to unsigned char keeps a byte from
        // 0x80 up from being sign-extended over the other bits.
        for (int i = 7; i >= 0; --i) {
            m = (m << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
        }
        absorb(m);
    }
    // The closing word holds the 0 to 7 bytes left over, lowest first, and the length modulo 256
    // in its top byte. For 18 bytes, two full words are absorbed, bytes 16 and 17 land in bits 0
    // to 15, and 0x12 goes on top. The length keeps a text and the same text with trailing NULs
    // apart.
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
    for (std::size_t i = 0; at + i < data.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    }
    absorb(last);
    // Finalization: the marker in v2 and four more rounds set the end of the input apart from
    // another absorbed word.
    v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) {
        round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

// Letters and digits outside ASCII do not count, and neither does '_'. A short serial between
// underscores or next to an accented letter therefore stands on its own for the scrubber.
bool IsAsciiAlnum(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Maps one unit to one unit, so an upper-cased copy has the same length as its source and an index
// into one is valid in the other. Scrub relies on that.
char16_t AsciiUpper(char16_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 'a' + 'A') : c;
}

// UTF-8 to UTF-16 code units (what a string descriptor holds); a byte that
// starts no valid sequence becomes U+FFFD.
std::u16string Utf16Of(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence from its top bits; 0 marks a continuation
        // byte or a lead that UTF-8 does not have. For "é" (C3 A9), C3 >> 5 is 6, so the length is
        // 2 and the first payload bits are 3.
        const int length = lead < 0x80         ? 1
                           : (lead >> 5) == 6  ? 2
                           : (lead >> 4) == 14 ? 3
                           : (lead >> 3) == 30 ? 4
                                               : 0;
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? lead & 0x1F
                             : length == 3 ? lead & 0x0F
                                           : lead & 0x07;
        // The length is checked against the end of the text first, and `valid` guards the loop
        // below, so a sequence cut off at the end is not read past it.
        bool valid = length != 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits. For "é": 3 << 6 | 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code > 0x10FFFF) {
            out += u'\uFFFD';
            // Skips one byte, not the supposed length: the bytes that follow may start a valid
            // character of their own, as the 'A' does in C3 41.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // Above U+FFFF a character takes two units, a surrogate pair. U+1F600 minus 0x10000 is
            // 0xF600, which gives D83D (0x3D on top) and DE00 (0x200 below).
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string Utf8Of(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    // Low byte first, the UTF-16LE order the converter takes.
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return usbtext::Utf16LeToUtf8(bytes);
}

// Replaces every serial number of a diagnosis, wherever it appears, by one
// stand-in per serial: "SN" and 16 hexadecimal digits of a keyed hash. The
// key is drawn at random for each bench file and never written, so the same
// serial has the same stand-in within one file and nothing links it to the
// real one or to its stand-in in another file.
//
// A serial is looked for as it came, trimmed of blanks, with blanks as '_'
// (the form of instance ids and hub names), letter case ignored. One of at
// least kAnywhere characters is replaced wherever it appears; a shorter one
// only where it stands on its own (not between letters or digits), so that a
// serial such as "1" does not eat every digit of a name.
class SerialScrubber {
public:
    // Gathers the serials of the whole diagnosis before a single text is scrubbed. This is needed
    // because a name near the top of the tree, such as a hub's, can hold the serial of a device
    // found further down. Duplicates between the tree and the report lines are dropped by Add.
    SerialScrubber(const Diagnosis& diagnosis, const std::array<std::uint64_t, 2>& key)
        : key_(key) {
        for (const ControllerSeen& controller : diagnosis.controllers) {
            if (controller.rootHub) {
                CollectHub(*controller.rootHub);
            }
        }
        for (const DeviceLine& line : diagnosis.lines) {
            Add(line.serial);
        }
        // Longest first: a serial that holds another is replaced whole.
        std::sort(variants_.begin(), variants_.end(),
                  [](const Variant& a, const Variant& b) { return a.text.size() > b.text.size(); });
    }

    std::string StandIn(const std::string& serial) const {
        char text[24];
        std::snprintf(text, sizeof text, "SN%016llX",
                      static_cast<unsigned long long>(SipHash24(key_, Trimmed(serial))));
        return text;
    }

    // Goes through UTF-16 so that plain texts and string descriptors share one search. The trip is
    // not exact for invalid UTF-8: such bytes enter the search as U+FFFD, even when no serial is
    // found.
    std::string Scrub(const std::string& text) const { return Utf8Of(Scrub(Utf16Of(text))); }

    // A string descriptor (length, type, UTF-16LE text) with the serials in
    // its text replaced; the same bytes when it holds none.
    std::vector<std::uint8_t> ScrubDescriptor(const std::vector<std::uint8_t>& descriptor) const {
        // Too short to have both the length and the type byte, so there is no text to search.
        if (descriptor.size() < 2) {
            return descriptor;
        }
        std::u16string text;
        // Units are read from the bytes present, not from the length byte; an odd byte at the end
        // belongs to no unit and is passed over.
        for (std::size_t i = 2; i + 1 < descriptor.size(); i += 2) {
            text += static_cast<char16_t>(descriptor[i] | descriptor[i + 1] << 8);
        }
        const std::u16string scrubbed = Scrub(text);
        // Comparing first and handing back the input keeps details a rebuild would lose, such as
        // an odd last byte or a length byte that disagrees with the size.
        if (scrubbed == text) {
            return descriptor;
        }
        std::vector<std::uint8_t> out = {0, descriptor[1]};
        // 126 units make 2 + 252 = 254 bytes, the largest whole number of units that the one-byte
        // length can express. What goes beyond is cut.
        for (const char16_t unit : scrubbed.substr(0, 126)) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        out[0] = static_cast<std::uint8_t>(out.size());
        return out;
    }

private:
    // The length is that of the variant in UTF-16 units, blanks included. "AB12" is short and must
    // stand alone, while its padded form "  AB12" has six units and matches anywhere.
    static constexpr std::size_t kAnywhere = 6;

    struct Variant {
        std::u16string text; // upper case
        std::u16string standIn;
    };

    void CollectDevice(const UsbDeviceSeen& device) {
        if (device.serial) {
            Add(*device.serial);
        }
        // The drive's serial comes from IDENTIFY, so it means something only once the drive has
        // answered that.
        if (device.bridge && device.bridge->identified) {
            Add(device.bridge->serial);
        }
    }

    // Goes down the tree the way HubJson does, an external hub's own device included, so that the
    // serials HubJson and DeviceJson will write are known here.
    void CollectHub(const HubSeen& hub) {
        if (hub.device) {
            CollectDevice(*hub.device);
        }
        for (const PortSeen& port : hub.ports) {
            if (port.device) {
                CollectDevice(*port.device);
            }
            if (port.hub) {
                CollectHub(*port.hub);
            }
        }
    }

    void Add(const std::string& serial) {
        const std::string trimmed = Trimmed(serial);
        // An empty variant must not get into the list: it could match without moving `at` forward,
        // and Scrub would loop forever. A serial with something left after trimming has three
        // non-empty forms.
        if (trimmed.empty()) {
            return;
        }
        // Built from the untrimmed serial, so padding becomes underscores too: "  AB12" gives
        // "__AB12", which is then replaced whole.
        std::string underscored = serial;
        std::replace(underscored.begin(), underscored.end(), ' ', '_');
        const std::u16string standIn = Utf16Of(StandIn(serial));
        for (const std::string& form : {serial, trimmed, underscored}) {
            std::u16string upper = Utf16Of(form);
            std::transform(upper.begin(), upper.end(), upper.begin(), AsciiUpper);
            const bool known = std::any_of(variants_.begin(), variants_.end(),
                                           [&](const Variant& v) { return v.text == upper; });
            if (!known) {
                variants_.push_back({upper, standIn});
            }
        }
    }

    std::u16string Scrub(const std::u16string& text) const {
        std::u16string upper = text;
        std::transform(upper.begin(), upper.end(), upper.begin(), AsciiUpper);
        std::u16string out;
        std::size_t at = 0;
        while (at < text.size()) {
            const Variant* found = nullptr;
            // The first match wins, and the list is sorted longest first. Variants of equal length
            // need no order among themselves: they differ, so two of them cannot match at the same
            // place.
            for (const Variant& variant : variants_) {
                // Near the end compare() takes just the units that are left, so a longer variant
                // is unequal there and nothing is read beyond the text.
                if (upper.compare(at, variant.text.size(), variant.text) != 0) {
                    continue;
                }
                const std::size_t end = at + variant.text.size();
                // The neighbours are looked up in the original text, and its start and end count
                // as boundaries. With the serial "1", "PORT1" stays as it is while the last
                // character of "DISK_1" is replaced.
                const bool alone = (at == 0 || !IsAsciiAlnum(text[at - 1])) &&
                                   (end == text.size() || !IsAsciiAlnum(text[end]));
                if (variant.text.size() >= kAnywhere || alone) {
                    found = &variant;
                    break;
                }
            }
            if (found != nullptr) {
                out += found->standIn;
                at += found->text.size();
            } else {
                out += text[at++];
            }
        }
        return out;
    }

    std::array<std::uint64_t, 2> key_;
    // Upper-case and without duplicates; sorted once at the end of the constructor and not changed
    // afterwards, as Scrub depends on the order.
    std::vector<Variant> variants_;
};

std::array<std::uint64_t, 2> RandomKey() {
    std::random_device random;
    std::array<std::uint64_t, 2> key{};
    for (std::uint64_t& word : key) {
        // Joins two 32-bit draws into one word. The first is widened before the shift, since
        // shifting a 32-bit value by 32 is undefined.
        word = static_cast<std::uint64_t>(random()) << 32 | random();
    }
    return key;
}

// The bench status of what the drive answered: what IDENTIFY said, then the
// overall status; a drive that has SMART turned on and gave no status
// (commands refused, registers unreadable and no usable tables, an answer
// that is neither of the two) is "commandFails".
const char* SmartStatusOf(const smart::HealthReport& health) {
    if (!health.identify.supported) {
        return "unsupported";
    }
    if (!health.identify.enabled) {
        return "off";
    }
    switch (health.status) {
    case smart::OverallStatus::Passed:
        return "passed";
    case smart::OverallStatus::ThresholdExceeded:
        return "failing";
    case smart::OverallStatus::NotAvailable:
        break;
    }
    return "commandFails";
}

// The drive's `smart` key: its status, its attributes (each id once, as the
// bench takes them: a drive that lists an id twice keeps the first) and its
// device statistics. Only values the drive reports on its health: no serial
// number or other text of the drive is in them.
Json SmartJson(const smart::HealthReport& health) {
    Json s;
    s["status"] = SmartStatusOf(health);
    Json attributes = Json::array();
    std::vector<std::uint8_t> seen;
    for (const smart::Attribute& a : health.attributes) {
        // Id 0 is passed over as an empty table slot.
        if (a.id == 0 || std::find(seen.begin(), seen.end(), a.id) != seen.end()) {
            continue;
        }
        seen.push_back(a.id);
        Json item;
        item["id"] = a.id;
        item["current"] = a.current;
        item["worst"] = a.worst;
        // A missing threshold and a threshold of 0 are treated alike: the key is left out.
        if (a.threshold && *a.threshold != 0) {
            item["threshold"] = *a.threshold;
        }
        // Keeps the low 48 bits, the size of the raw field in a SMART attribute.
        item["raw"] = a.raw & 0xFFFFFFFFFFFFull;
        attributes.push_back(item);
    }
    if (!attributes.empty()) {
        s["attributes"] = attributes;
    }
    if (health.deviceStatistics && health.deviceStatistics->statistics) {
        const smart::DeviceStatistics& d = *health.deviceStatistics->statistics;
        Json statistics = Json::object();
        // Tests whether the value is present, not whether it is zero: a reported count of 0 is
        // written, an unreported one has no key.
        const auto put = [&statistics](const char* key, const auto& value) {
            if (value) {
                statistics[key] = *value;
            }
        };
        put("powerOnHours", d.powerOnHours);
        put("reallocatedSectors", d.reallocatedSectors);
        put("pendingSectors", d.pendingSectors);
        put("temperature", d.temperatureCelsius);
        put("highestTemperature", d.highestTemperatureCelsius);
        put("lowestTemperature", d.lowestTemperatureCelsius);
        // Written even when the object is empty, so statistics that were read but held none of
        // these values differ from no statistics at all.
        s["deviceStatistics"] = statistics;
    }
    return s;
}

// Turns the diagnosis tree into JSON by walking it in the same shape: controllers, hubs, ports,
// devices. Names and strings go through two steps in a fixed order, serials first and BenchText
// after; cutting or replacing characters first could leave part of a serial that no longer
// matches. The diagnosis and the scrubber are referred to, not copied, and must outlive the
// writer.
class BenchWriter {
public:
    // Serials are replaced by `scrubber`'s stand-ins; kept when it is null.
    BenchWriter(const Diagnosis& diagnosis, const SerialScrubber* scrubber)
        : diagnosis_(diagnosis), scrubber_(scrubber), keepSerials_(scrubber == nullptr) {}

    // Meant to run once per writer: the device counter is not reset, so a second call would number
    // the devices onward. Keys appear in the order they are assigned here, because the JSON type
    // is the ordered one.
    Json Write() {
        Json bench;
        bench["comment"] = "Written by tarvo --diagnose: the USB topology, bridges, drives "
                           "(with their SMART answers) and partition tables of one machine, "
                           "without user data" +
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
                c["driverKey"] = BenchText(Text(controller.driverKey), 255);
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
    // The id is the index in Diagnosis::disks, which is also what a device's `disk` field holds.
    // Both sides build it here, so the reference in the device matches the disk's entry.
    static std::string DiskId(std::size_t index) { return "disk" + std::to_string(index); }

    std::string Serial(const std::string& serial) const {
        return keepSerials_ ? serial : scrubber_->StandIn(serial);
    }

    // A text that may hold a serial: a name, an instance id, a string.
    std::string Text(const std::string& text) const {
        return keepSerials_ ? text : scrubber_->Scrub(text);
    }

    Json DiskJson(const DiskSeen& disk, std::size_t index) const {
        Json d;
        d["id"] = DiskId(index);
        std::uint64_t sectors = disk.sectors;
        if (!disk.usb) {
            // With 512-byte sectors the cap is 2^44 / 2^9 = 2^35 sectors. A USB disk keeps its
            // real size, since its partitions have to fit it.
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
        // Without a partition table the `partitions` key is left out, as opposed to an empty list
        // for a table with no entries.
        if (disk.partitionStyle == "raw") {
            return d;
        }
        Json partitions = Json::array();
        for (const PartitionSeen& partition : disk.partitions) {
            Json p;
            p["start"] = partition.start;
            p["sectors"] = partition.sectors;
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
        h["name"] = BenchText(Text(hub.name), 255);
        if (hub.device) {
            h["device"] = DeviceJson(*hub.device);
        }
        // A reported port number can exceed the hub's own count: with a count of 4 and a port 6
        // seen, six entries are written.
        std::uint32_t count = hub.portCount;
        for (const PortSeen& port : hub.ports) {
            count = std::max(count, port.number);
        }
        Json ports = Json::array();
        // The position in the array stands for the port number, so a port that was not reported
        // still needs an entry, an empty object. Leaving it out would shift the ports after it.
        for (std::uint32_t number = 1; number <= count; ++number) {
            const auto port = std::find_if(hub.ports.begin(), hub.ports.end(),
                                           [&](const PortSeen& p) { return p.number == number; });
            Json p = Json::object();
            if (port != hub.ports.end()) {
                // A hub comes before a device because HubJson writes the hub's own device itself.
                // A port marked connected but with neither of them stays an empty object, as there
                // is no device to describe.
                if (port->hub) {
                    p["hub"] = HubJson(*port->hub);
                } else if (port->device) {
                    p["device"] = DeviceJson(*port->device);
                } else if (port->status != platform::UsbConnectionStatus::DeviceConnected) {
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
        // Numbers run in the order of writing, from usb1, with an external hub before the devices
        // on its ports.
        d["id"] = "usb" + std::to_string(++devices_);
        // Without connection information a default descriptor stands in, so the id and index keys
        // are present in either case; `speed` is then left out.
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
            d["manufacturer"] = BenchText(Text(*device.manufacturer), 126);
        }
        if (device.product) {
            d["product"] = BenchText(Text(*device.product), 126);
        }
        if (device.serial) {
            d["serial"] = BenchText(Serial(*device.serial), 126);
        }
        // The language list, and every other string exactly as it came.
        if (device.info.strings) {
            Json languages = Json::array();
            Json strings = Json::array();
            for (const UsbStringEntry& entry : *device.info.strings) {
                if (entry.index == 0) {
                    const auto list = entry.bString();
                    // Index 0 holds no text but 16-bit language ids, low byte first: 09 04 gives
                    // "0x0409". An odd last byte is ignored.
                    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
                        languages.push_back(HexNumber(list[i] | list[i + 1] << 8, 4));
                    }
                    continue;
                }
                // The strings of these three indices have text keys of their own above, so they
                // are not repeated as raw bytes.
                if (entry.index == descriptor.iManufacturer || entry.index == descriptor.iProduct ||
                    entry.index == descriptor.iSerialNumber) {
                    continue;
                }
                Json s;
                s["index"] = entry.index;
                s["language"] = HexNumber(entry.languageId, 4);
                s["raw"] = HexBytes(keepSerials_ ? entry.descriptor
                                                 : scrubber_->ScrubDescriptor(entry.descriptor));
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
            // A block over 4096 bytes is left out whole instead of cut, since a shortened one
            // would contradict its own length fields.
            if (!configuration.empty() && configuration.size() <= 4096) {
                d["configurationDescriptor"] = HexBytes(configuration);
            }
        }
        if (device.bridge) {
            const BridgeSeen& bridge = *device.bridge;
            Json b;
            if (!bridge.inquiryAnswered) {
                b["inquiryFails"] = true;
            } else {
                if (!bridge.chipTag.empty()) {
                    b["chipTag"] = bridge.chipTag;
                }
                b["vendor"] = BenchText(Text(bridge.vendor), 8);
                b["product"] = BenchText(Text(bridge.product), 16);
                b["revision"] = BenchText(Text(bridge.revision), 4);
            }
            // Written also when INQUIRY failed, and as an empty list when IDENTIFY worked with no
            // class.
            b["dialects"] = bridge.acceptedClasses;
            d["bridge"] = b;
            if (bridge.identified) {
                Json drive;
                // Trimmed before the limit is applied, so that padding does not use up the
                // characters allowed.
                drive["model"] = BenchText(Text(Trimmed(bridge.model)), 40);
                drive["serial"] = BenchText(Serial(Trimmed(bridge.serial)), 20);
                drive["firmware"] = BenchText(Text(Trimmed(bridge.firmware)), 8);
                // For another sector size the key is left out, while the rest of the drive is
                // still written.
                if (bridge.logicalSectorBytes == 512 || bridge.logicalSectorBytes == 4096) {
                    drive["logicalSectorBytes"] = bridge.logicalSectorBytes;
                }
                if (bridge.health) {
                    drive["smart"] = SmartJson(*bridge.health);
                }
                d["drive"] = drive;
            }
        }
        // -1 means that no disk was matched to this device; it then has no `disk` key.
        if (device.disk >= 0) {
            d["disk"] = DiskId(static_cast<std::size_t>(device.disk));
        }
        return d;
    }

    const Diagnosis& diagnosis_;
    const SerialScrubber* scrubber_;
    bool keepSerials_;
    // Counts the devices written so far; DeviceJson raises it before use.
    int devices_ = 0;
};

} // namespace

std::string BenchTextOf(const Diagnosis& diagnosis, bool keepSerials) {
    if (keepSerials) {
        return BenchWriter(diagnosis, nullptr).Write().dump(2) + "\n";
    }
    const SerialScrubber scrubber(diagnosis, RandomKey());
    return BenchWriter(diagnosis, &scrubber).Write().dump(2) + "\n";
}
