// libFuzzer target: the sector-size truth of a disk. Input: one byte (bit 0:
// the disk presents 4096-byte sectors, else 512; bit 1: the disk is as long
// as the rest of the input, else 64 GiB with zeros past it), then the disk's
// first bytes. Reads past the input give zeros up to the disk's end.
#include "drive/sector_size_truth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint32_t sectorBytes = (data[0] & 1) != 0 ? 4096 : 512;
    const std::span<const std::uint8_t> image(data + 1, size - 1);
    const std::uint64_t diskBytes = (data[0] & 2) != 0 ? image.size() : 64ull << 30;

    std::size_t reads = 0;
    std::uint64_t asked = 0;
    const sector_size::ReadBytes read = [&](std::uint64_t offset, std::size_t length) {
        ++reads;
        asked += length;
        if (offset >= diskBytes) {
            __builtin_trap(); // never asked past the end
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, diskBytes - offset));
        std::vector<std::uint8_t> out(n, 0);
        if (offset < image.size()) {
            const std::size_t copy = std::min<std::size_t>(n, image.size() - offset);
            std::memcpy(out.data(), image.data() + offset, copy);
        }
        return out;
    };
    const sector_size::Truth truth = sector_size::Judge(sectorBytes, diskBytes, read);

    // The start, the GPT entries, two boot sectors for each of 4 MBR entries.
    if (reads > 9 || asked > 8192 + 128 * 1024 + 8 * 512) {
        __builtin_trap();
    }
    for (const sector_size::VolumeFinding& v : truth.volumes) {
        if (v.sectorBytes != 0 && v.sectorBytes != 512 && v.sectorBytes != 4096) {
            __builtin_trap(); // only the two sizes (or "cannot tell")
        }
        if (v.number < 1 || v.number > 128) {
            __builtin_trap();
        }
    }
    const auto other = truth.OtherSize();
    if (other && *other == sectorBytes) {
        __builtin_trap(); // the other size is never the disk's own
    }
    if (truth.Messages().size() > truth.volumes.size()) {
        __builtin_trap();
    }
    return 0;
}
