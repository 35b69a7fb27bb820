/*
 * Builds the bytes a simulated device answers with for its device, configuration and string
 * descriptors. The bench's description of the device decides the content; when it is null,
 * defaults apply and there are no strings. A raw configuration or string from the bench goes out
 * untouched, ahead of anything built here. Built replies grow in a byte vector with 16-bit fields
 * in little-endian order, and an empty optional stands for a stall. Nothing is kept between calls.
 */
#include "platform/sim/usb_descriptors.h"

#include <algorithm>

namespace sim::usb {

namespace {

constexpr std::uint8_t kMassStorageClass = 0x08;
constexpr std::uint8_t kScsiTransparent = 0x06;
constexpr std::uint8_t kBulkOnly = 0x50;
constexpr std::uint8_t kHubClass = 0x09;
constexpr std::uint8_t kVendorClass = 0xFF;

// USB sends 16-bit fields low byte first, so 0x0200 goes out as 00 02.
void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A device without a description counts as slower than SuperSpeed, so it gets no companion
// descriptors and the 64-byte form of bMaxPacketSize0.
bool IsSuperSpeed(const UsbDeviceDesc* desc) {
    return desc != nullptr && desc->speed >= 3;
}

std::uint16_t BulkPacketSize(const UsbDeviceDesc* desc) {
    if (desc == nullptr) {
        return 64;
    }
    switch (desc->speed) {
    case 3:
        return 1024;
    case 2:
        return 512;
    default:
        return 64;
    }
}

// Appends 7 bytes, or 13 at SuperSpeed, where the companion must directly follow the endpoint it
// belongs to.
void AddEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t attributes,
                 std::uint16_t packetSize, std::uint8_t interval, bool superSpeed) {
    out.insert(out.end(), {7, 5, address, attributes});
    PutLe16(out, packetSize);
    out.push_back(interval);
    if (superSpeed) {
        out.insert(out.end(), {6, 0x30, 0, 0, 0, 0}); // SuperSpeed endpoint companion
    }
}

// Decodes one UTF-8 character at `at`; U+FFFD for a malformed sequence.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& at) {
    // The lead byte is consumed even when it turns out to be malformed, so a caller's loop moves
    // on with every call. `at` must be inside the text.
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) {
        return lead;
    }
    int extra = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return 0xFFFD;
    }
    for (int i = 0; i < extra; ++i) {
        // The offending byte is not consumed; the next call decodes it as a lead of its own. C3 41
        // therefore gives U+FFFD and then the letter A.
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        value = (value << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    // Surrogate values are refused because StringDescriptorOfText makes its own pairs, and a stray
    // half from the input would corrupt the UTF-16.
    return value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? 0xFFFD : value;
}

} // namespace

platform::UsbDeviceDescriptor DeviceDescriptorOf(const DeviceEntry& device) {
    platform::UsbDeviceDescriptor d;
    const UsbDeviceDesc* desc = device.desc;
    d.bcdUSB = desc != nullptr ? desc->bcdUsb : 0x0200;
    d.bDeviceClass = device.hub != nullptr ? kHubClass : 0;
    d.bDeviceProtocol = device.hub != nullptr ? 1 : 0;
    // At SuperSpeed this field is an exponent, so 9 means 2^9 = 512 bytes; at lower speeds it is
    // the byte count itself.
    d.bMaxPacketSize0 = IsSuperSpeed(desc) ? 9 : 64;
    if (desc != nullptr) {
        d.idVendor = desc->vendorId;
        d.idProduct = desc->productId;
        d.bcdDevice = desc->bcdDevice;
        d.iManufacturer = desc->iManufacturer;
        d.iProduct = desc->iProduct;
        d.iSerialNumber = desc->iSerialNumber;
    } else {
        // Index 0 means "no such string", which agrees with StringDescriptorOf finding none for a
        // device without a description.
        d.iManufacturer = d.iProduct = d.iSerialNumber = 0;
    }
    d.bNumConfigurations = 1;
    return d;
}

std::vector<std::uint8_t> DeviceDescriptorBytes(const platform::UsbDeviceDescriptor& d) {
    // Length 18 and type 1. The length is fixed here, so the fields below must add up to it: 2 + 2
    // + 4 + 6 + 4.
    std::vector<std::uint8_t> out{18, 1};
    PutLe16(out, d.bcdUSB);
    out.insert(out.end(),
               {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    PutLe16(out, d.idVendor);
    PutLe16(out, d.idProduct);
    PutLe16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

std::optional<std::vector<std::uint8_t>> ConfigurationDescriptorOf(const DeviceEntry& device,
                                                                   std::uint8_t index) {
    // Only index 0 exists, in step with the bNumConfigurations of 1 in the device descriptor.
    if (index != 0) {
        return std::nullopt;
    }
    const UsbDeviceDesc* desc = device.desc;
    if (desc != nullptr && desc->configurationDescriptor) {
        return *desc->configurationDescriptor;
    }
    const bool superSpeed = IsSuperSpeed(desc);
    const std::uint8_t iConfiguration = desc != nullptr ? desc->iConfiguration : 0;
    const std::uint8_t iInterface = desc != nullptr ? desc->iInterface : 0;

    // Bytes 2 and 3 hold the total length and stay zero until everything is appended. The last
    // byte is the power draw in units that depend on speed: 112 * 8 mA = 896 mA at SuperSpeed, 250
    // * 2 mA = 500 mA below it.
    std::vector<std::uint8_t> out{
        9, 2, 0, 0, 1, 1, iConfiguration, 0x80, static_cast<std::uint8_t>(superSpeed ? 112 : 250)};
    if (device.hub != nullptr) {
        out.insert(out.end(), {9, 4, 0, 0, 1, kHubClass, 0, 0, iInterface});
        AddEndpoint(out, 0x81, 3, 2, 12, superSpeed);
    } else {
        // A device with a bridge or a disk shows up as bulk-only SCSI storage. Anything else gets
        // the vendor class with the same pair of bulk endpoints, one in (0x81) and one out (0x02).
        const bool storage = desc != nullptr && (desc->bridge || desc->disk);
        out.insert(out.end(), {9, 4, 0, 0, 2, storage ? kMassStorageClass : kVendorClass,
                               static_cast<std::uint8_t>(storage ? kScsiTransparent : 0),
                               static_cast<std::uint8_t>(storage ? kBulkOnly : 0), iInterface});
        AddEndpoint(out, 0x81, 2, BulkPacketSize(desc), 0, superSpeed);
        AddEndpoint(out, 0x02, 2, BulkPacketSize(desc), 0, superSpeed);
    }
    // The total covers all descriptors in the reply: 9 + 9 + 7 = 25 for a hub below SuperSpeed, 9
    // + 9 + 13 + 13 = 44 for SuperSpeed storage.
    out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::vector<std::uint8_t> StringDescriptorOfText(std::string_view utf8) {
    std::vector<std::uint16_t> units;
    for (std::size_t at = 0; at < utf8.size();) {
        const std::uint32_t c = NextCodePoint(utf8, at);
        // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, which splits into D83D and DE00.
        if (c >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(c));
        }
    }
    // The descriptor length is a single byte: 126 units give 2 + 252 = 254, which still fits. The
    // min keeps resize from padding a shorter text.
    units.resize(std::min<std::size_t>(units.size(), 126));
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
    for (const std::uint16_t unit : units) {
        PutLe16(out, unit);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>>
StringDescriptorOf(const DeviceEntry& device, std::uint8_t index, std::uint16_t language) {
    const UsbDeviceDesc* desc = device.desc;
    if (desc == nullptr) {
        return std::nullopt;
    }
    // The bench's own strings come first: texts and raw replies by index and
    // language (the language list by index 0 alone).
    for (const StringDescriptorDesc& extra : desc->extraStrings) {
        if (extra.index == index && (index == 0 || extra.language == language)) {
            return extra.raw ? *extra.raw : StringDescriptorOfText(extra.text);
        }
    }
    if (index == 0) {
        const std::size_t count = std::min<std::size_t>(desc->languages.size(), 126);
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * count), 3};
        for (std::size_t i = 0; i < count; ++i) {
            PutLe16(out, desc->languages[i]);
        }
        return out;
    }
    // A language the device does not list gets no string, even if the text exists. Extra strings
    // were searched before this test, so they can answer in an unlisted language.
    if (std::find(desc->languages.begin(), desc->languages.end(), language) ==
        desc->languages.end()) {
        return std::nullopt;
    }
    // Stays null when the index belongs to none of the three strings. Index 0 was answered above,
    // so a field left at 0 can never match here.
    const std::optional<std::string>* text = nullptr;
    if (index == desc->iManufacturer) {
        text = &desc->manufacturer;
    } else if (index == desc->iProduct) {
        text = &desc->product;
    } else if (index == desc->iSerialNumber) {
        text = &desc->serial;
    }
    if (text == nullptr || !*text) {
        return std::nullopt;
    }
    return StringDescriptorOfText(**text);
}

} // namespace sim::usb
