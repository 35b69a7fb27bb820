#pragma once
// What a simulated USB device sends for GET_DESCRIPTOR: its device
// descriptor, its configuration descriptor (the bench's raw bytes, or a
// realistic one built for its kind) and its string descriptors in each of its
// languages, or the bench's raw (possibly malformed) replies.

#include "platform/sim/usb_topology.h"
#include "platform/usb_host.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim::usb {

platform::UsbDeviceDescriptor DeviceDescriptorOf(const DeviceEntry& device);
std::vector<std::uint8_t> DeviceDescriptorBytes(const platform::UsbDeviceDescriptor& descriptor);

// Configuration `index`; nullopt (the device stalls) for an index it lacks.
std::optional<std::vector<std::uint8_t>> ConfigurationDescriptorOf(const DeviceEntry& device,
                                                                   std::uint8_t index);

// String `index` in `language` (index 0: the language list, whatever the
// language); nullopt when the device has no such string.
std::optional<std::vector<std::uint8_t>>
StringDescriptorOf(const DeviceEntry& device, std::uint8_t index, std::uint16_t language);

// A string descriptor of a UTF-8 text (invalid bytes become U+FFFD), cut to
// the 126 UTF-16 units a descriptor can hold.
std::vector<std::uint8_t> StringDescriptorOfText(std::string_view utf8);

} // namespace sim::usb
