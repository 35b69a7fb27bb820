// libFuzzer target: IDENTIFY DEVICE decoding of drive data. The first byte
// chooses how many blocks are decoded; the rest is the data, in a heap block of
// exactly its size.
#include "drive/identify.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

void CheckText(const char* text, std::size_t room) {
    if (std::memchr(text, '\0', room) == nullptr) {
        __builtin_trap(); // every decoded text ends inside its field
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned blocks = data[0];
    const std::span<const std::uint8_t> source(data + 1, size - 1);
    CIdentify identify;
    identify.SetData(source, blocks);
    if (identify.GetBlockCount() > source.size() / CIdentify::kBlockBytes) {
        __builtin_trap(); // never more blocks than the data holds
    }
    CheckText(identify.GetModel(), 41);
    CheckText(identify.GetSerial(), 21);
    CheckText(identify.GetFirmware(), 9);
    CheckText(identify.GetVendorText(), 13);
    (void)identify.GetLogicalSectorBytes();
    (void)identify.GetVendorSignature();
    (void)identify.GetVendorFlags();
    (void)identify.IsValid();
    identify.Decode(blocks / 2); // decoding again with fewer blocks
    CheckText(identify.GetModel(), 41);

    // The text trimming on a field-sized text.
    char text[41] = {};
    std::memcpy(text, source.data(), source.size() < 40 ? source.size() : 40);
    TrimIdentifyText(text);
    CheckText(text, sizeof text);
    return 0;
}
