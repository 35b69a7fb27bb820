/*
 * Turns a file system name and a label into the argument list of the tool that writes it, without
 * running it. *error is written only when the result is nullopt, so a caller looks at the result
 * first.
 */
#include "platform/linux/label_tools.h"

#include <cerrno>
#include <cstring>

namespace linuxbackend {
namespace {

// UTF-16 units of UTF-8 text: one per character, two above U+FFFF (a lead
// byte 0xF0..0xF7); invalid bytes count one each.
std::size_t Utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes (10xxxxxx) add nothing: C3 A9 counts 1, F0 9F 98 80 counts 2.
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

} // namespace

std::optional<std::vector<std::string>> LabelCommand(std::string_view fileSystem,
                                                     const std::string& device,
                                                     std::string_view label, int* error) {
    if (fileSystem == "FAT32" || fileSystem == "FAT") {
        if (label.empty()) {
            return std::vector<std::string>{"fatlabel", "-r", "--", device};
        }
        // The empty label has already returned, so front() is defined here. size() counts bytes,
        // which equal characters for any label that passes the ASCII check below.
        if (label.size() > 11 || label.front() == ' ') {
            *error = EINVAL;
            return std::nullopt;
        }
        std::string upper;
        for (const char c : label) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
                *error = EINVAL;
                return std::nullopt;
            }
            upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return std::vector<std::string>{"fatlabel", "--", device, upper};
    }
    if (fileSystem == "NTFS") {
        if (Utf16Units(label) > 128 || (!label.empty() && label.front() == '-')) {
            *error = EINVAL;
            return std::nullopt;
        }
        // An empty label passes the checks and stays in the list as an empty argument.
        return std::vector<std::string>{"ntfslabel", device, std::string(label)};
    }
    *error = EMEDIUMTYPE;
    return std::nullopt;
}

} // namespace linuxbackend
