// libFuzzer target: lines of /proc/self/mountinfo as the Linux backend reads
// them to find where a volume is mounted.
#include "platform/linux/mountinfo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const std::string_view line = text.substr(begin, end - begin);
        if (const auto entry = linuxbackend::ParseMountinfoLine(line)) {
            // Unescaping only ever shortens a path.
            if (entry->deviceNumber.empty() || entry->mountPoint.empty() ||
                entry->mountPoint.size() > line.size() || entry->source.size() > line.size()) {
                __builtin_trap();
            }
        }
        begin = end + 1;
    }
    const std::string unescaped = linuxbackend::UnescapeMountPath(text);
    if (unescaped.size() > text.size()) {
        __builtin_trap();
    }
    return 0;
}
