#pragma once
// Hand-made USB descriptors for the tests.

#include <cstdint>
#include <vector>

namespace usbtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes InterfaceDescriptor(std::uint8_t iInterface, std::uint8_t bLength = 9) {
    // Class 8 (mass storage), subclass 6 (SCSI transparent), protocol 0x50
    // (bulk-only), padded with zeros to bLength.
    Bytes d{bLength, 4, 0, 0, 2, 8, 6, 0x50, iInterface};
    d.resize(bLength, 0);
    return d;
}

inline Bytes EndpointDescriptor(std::uint8_t address) {
    return {7, 5, address, 2, 0x00, 0x02, 0};
}

// A configuration descriptor followed by `rest`, wTotalLength covering all
// of it unless `totalLength` says otherwise.
inline Bytes ConfigurationDescriptor(std::uint8_t iConfiguration, const std::vector<Bytes>& rest,
                                     int totalLength = -1, std::uint8_t bLength = 9) {
    Bytes d{bLength, 2, 0, 0, 1, 1, iConfiguration, 0x80, 50};
    d.resize(bLength, 0);
    for (const Bytes& part : rest) {
        d.insert(d.end(), part.begin(), part.end());
    }
    const auto total = static_cast<std::uint16_t>(totalLength < 0 ? d.size() : totalLength);
    d.at(2) = static_cast<std::uint8_t>(total & 0xFF);
    d.at(3) = static_cast<std::uint8_t>(total >> 8);
    return d;
}

// The usual bulk-only mass-storage configuration.
inline Bytes MassStorageConfiguration(std::uint8_t iConfiguration = 0,
                                      std::uint8_t iInterface = 0) {
    return ConfigurationDescriptor(
        iConfiguration,
        {InterfaceDescriptor(iInterface), EndpointDescriptor(0x81), EndpointDescriptor(0x02)});
}

} // namespace usbtest
