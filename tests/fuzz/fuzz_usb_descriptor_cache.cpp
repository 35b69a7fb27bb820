// libFuzzer target: the kernel's cached USB descriptors (the sysfs
// `descriptors` file: the device descriptor, then each configuration) as the
// Linux backend reads them, and the configuration walk that the engines then
// run over the configuration taken from it. The first byte chooses the
// configuration index; the rest is the file, in a heap block of exactly its
// size.
#include "platform/linux/linux_usb_host.h"
#include "usb/enum.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t index = data[0];
    const std::span<const std::uint8_t> cache(data + 1, size - 1);
    if (const auto device = linuxbackend::ParseDeviceDescriptor(cache)) {
        if (device->bLength < 18 || device->bDescriptorType != 1) {
            __builtin_trap();
        }
    }
    if (const auto configuration = linuxbackend::ConfigurationFromCache(cache, index)) {
        if (configuration->size() < 9 || configuration->size() > cache.size() ||
            (*configuration)[1] != 2) {
            __builtin_trap();
        }
        // In a block of exactly its size, as the engines get it.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[configuration->size()]);
        std::copy(configuration->begin(), configuration->end(), exact.get());
        const std::span<const std::uint8_t> block(exact.get(), configuration->size());
        (void)ConfigurationStringIndexes(block);
        platform::UsbDeviceDescriptor none;
        none.iManufacturer = none.iProduct = none.iSerialNumber = 0;
        (void)HasStringDescriptors(none, block);
    }
    return 0;
}
