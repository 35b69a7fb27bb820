// libFuzzer target: the Linux backend's reading of sector 0 and of the chain
// of extended boot records, as the kernel's MSDOS parser would read them, and
// the building of a new sector 0 over whatever sector 0 held. The first byte
// chooses the sector size, the next six the disk's sector count; the rest is
// the start of the disk (zeros after it).
#include "platform/linux/mbr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace {

constexpr std::uint32_t kSectorSizes[] = {512, 1024, 2048, 4096, 520, 256};

std::uint64_t Le48(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 5; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) {
        return 0;
    }
    const std::uint32_t sectorSize = kSectorSizes[data[0] % std::size(kSectorSizes)];
    const std::uint64_t diskSectors = Le48(data + 1);
    const std::span<const std::uint8_t> disk(data + 7, size - 7);
    const auto readInto = [&](std::uint64_t lba, std::span<std::uint8_t> out) {
        if (lba >= diskSectors) {
            return false;
        }
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        if (lba <= disk.size() / sectorSize) {
            const std::size_t at = static_cast<std::size_t>(lba) * sectorSize;
            if (at < disk.size()) {
                std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(at),
                            std::min(out.size(), disk.size() - at), out.begin());
            }
        }
        return true;
    };
    std::vector<std::uint8_t> sector0(sectorSize);
    readInto(0, sector0);

    (void)linuxbackend::StyleOf(sector0);
    const auto partitions =
        linuxbackend::KernelPartitionsOf(sector0, sectorSize, diskSectors, readInto);
    if (partitions) {
        const std::uint64_t unit = sectorSize / 512;
        std::set<std::uint32_t> numbers;
        for (const auto& p : *partitions) {
            if (p.number == 0 || p.number >= 5 + 128 || !numbers.insert(p.number).second ||
                p.start512 + p.size512 > diskSectors * unit || p.slot < 0 || p.slot > 3) {
                __builtin_trap();
            }
        }
    }

    // A new table over the old sector 0 that rewrites nothing keeps every
    // slot of a valid MBR and always ends in the boot signature.
    const platform::DriveLayout unchanged{};
    if (const auto built =
            linuxbackend::BuildLayoutSector(sector0, unchanged, sectorSize, diskSectors, 255, 63)) {
        if (built->size() != sectorSize || !linuxbackend::HasBootSignature(*built)) {
            __builtin_trap();
        }
    }
    return 0;
}
