// libFuzzer target: what the Linux backend makes of the text of a sysfs
// attribute (numbers in decimal and hexadecimal, INQUIRY and descriptor texts
// turned into identifier parts, USB serial numbers, UTF-8 strings).
#include "platform/linux/text_util.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool Forbidden(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F || c == '&' || c == '#' || c == '\\' || c == '/' || c == ',';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace linuxbackend;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto value = ParseDecimal(text)) {
        if (ParseDecimal(std::to_string(*value)) != value) {
            __builtin_trap();
        }
    }
    if (const auto value = ParseHex(text)) {
        if (ParseHex(HexUpper(*value, 8)) != value) {
            __builtin_trap();
        }
    }
    for (const char c : IdentifierPart(text)) {
        if (Forbidden(c) || c == ' ') {
            __builtin_trap();
        }
    }
    if (const auto serial = SerialPart(text)) {
        if (serial->size() != text.size()) {
            __builtin_trap();
        }
        for (const char c : *serial) {
            if (Forbidden(c) || c == ' ') {
                __builtin_trap();
            }
        }
    }
    if (Utf8ToUtf16(text).size() > text.size()) {
        __builtin_trap(); // never more code units than bytes
    }
    const std::string trimmed = TrimRight(text);
    if (trimmed.size() > text.size() || text.substr(0, trimmed.size()) != trimmed) {
        __builtin_trap();
    }
    for (const std::string& piece : Split(text, ',')) {
        if (piece.empty() || piece.find(',') != std::string::npos) {
            __builtin_trap();
        }
    }
    (void)ToLower(text);
    (void)StableHash(text);
    return 0;
}
