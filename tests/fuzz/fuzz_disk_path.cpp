// libFuzzer target: the USB disk interface path grammar and USB hardware
// identifiers on arbitrary text.
#include "drive/usb_disk_path.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Also with the prefix in front, so that most inputs reach the grammar.
    const std::string prefixed = std::string(kUsbDiskPathPrefix) + std::string(text);
    for (const std::string_view path : {text, std::string_view(prefixed)}) {
        if (const auto parts = ParseUsbDiskPath(path)) {
            if (parts->serial.empty() || path.find(parts->serial) == std::string_view::npos) {
                __builtin_trap();
            }
        }
    }
    (void)ParseUsbHardwareId(text);
    return 0;
}
