#pragma once
// The grammar of a USB disk's device interface path,
//   \\?\usbstor#disk&ven_V&prod_P[&rev_R]#I#{G}
// cut into its parts, and the vendor and product numbers of a USB hardware
// identifier ("USB\VID_1234&PID_5678&REV_0100"). Pure functions: the paths
// come from the system and are treated as outside input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "\\?\usbstor#disk&ven_", compared without regard to letter case.
inline constexpr std::string_view kUsbDiskPathPrefix = "\\\\?\\usbstor#disk&ven_";

struct UsbDiskPathParts {
    std::string vendor;
    std::string product;
    std::string revision; // empty when the path has none
    std::string serial;   // never empty
};

// The parts of a path that starts with kUsbDiskPathPrefix. nullopt when the
// path does not follow the grammar (a "&" or "#" missing) or yields no serial
// (an empty serial, or a system-generated instance part with fewer than three
// "&"). Everything after the prefix is compared case-sensitively.
std::optional<UsbDiskPathParts> ParseUsbDiskPath(std::string_view path);

struct UsbIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// The hexadecimal numbers that start at characters 8 and 17 of a USB hardware
// identifier, each read up to the first non-hex character and kept to 16
// bits; 0 where the identifier is too short.
UsbIds ParseUsbHardwareId(std::string_view usbId);
