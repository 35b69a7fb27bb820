// libFuzzer target: the configuration walk and the string descriptor checks
// on arbitrary bytes. The first input byte chooses the byte count the hub
// driver reports for the string reply.
#include "usb/enum.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto indexes = ConfigurationStringIndexes(input);
    platform::UsbDeviceDescriptor none;
    none.iManufacturer = none.iProduct = none.iSerialNumber = 0;
    if (HasStringDescriptors(none, input) != (indexes.size() > 0 && [&] {
            for (const auto i : indexes) {
                if (i != 0) {
                    return true;
                }
            }
            return false;
        }())) {
        __builtin_trap();
    }
    if (size > 0) {
        const std::size_t returned = data[0] + 12u;
        if (auto entry = StringEntryFromReply(input.subspan(1), returned, 1, 0x0409)) {
            if (entry->descriptor.size() % 2 != 0 || entry->descriptor.size() < 2) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
