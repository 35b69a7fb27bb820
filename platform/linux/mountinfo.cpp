/*
 * Splits a mountinfo line at blanks first and unescapes its two paths afterwards, so an escaped
 * blank inside a path cannot shift the fields.
 */
#include "platform/linux/mountinfo.h"

#include "platform/linux/text_util.h"

#include <algorithm>
#include <vector>

namespace linuxbackend {
namespace {

bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

} // namespace

std::string UnescapeMountPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte: "\040" gives 0*64 + 4*8 + 0
        // = 32, a blank, and "\377" gives 255.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            IsOctalDigit(text[i + 2]) && IsOctalDigit(text[i + 3])) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<MountinfoEntry> ParseMountinfoLine(std::string_view line) {
    const std::vector<std::string> fields = Split(line, ' ');
    if (fields.size() < 5) {
        return std::nullopt;
    }
    // The separator comes after the mount options (field 6 on).
    const auto dash = std::find(fields.begin() + 5, fields.end(), "-");
    // The type and the source must follow the dash. In the header's example the dash is fields[7],
    // so dash + 2 is fields[9], "/dev/root".
    if (dash == fields.end() || fields.end() - dash < 3) {
        return std::nullopt;
    }
    return MountinfoEntry{fields[2], UnescapeMountPath(fields[4]), UnescapeMountPath(*(dash + 2))};
}

} // namespace linuxbackend
