// libFuzzer target: the move of an MBR partition to the next multiple of eight
// sectors, as the format job does it: the logical sector size comes from the
// drive's IDENTIFY data, entry k from the sector 0 read in that size. The
// first byte chooses the entry, the next 512 are the IDENTIFY block, the rest
// sector 0.
#include "app/partition_alignment.h"
#include "drive/identify.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + CIdentify::kBlockBytes) {
        return 0;
    }
    const int k = data[0] % 4;
    CIdentify identify;
    identify.SetData(std::span<const std::uint8_t>(data + 1, CIdentify::kBlockBytes), 1);
    const std::uint32_t sectorBytes = identify.GetLogicalSectorBytes();
    if (!IsUsableSectorSize(sectorBytes)) {
        return 0;
    }
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(kSectorZeroMinBuffer, sectorBytes), 0);
    const std::span<std::uint8_t> sectorZero(buffer.data(), sectorBytes);
    const std::span<const std::uint8_t> rest(data + 1 + CIdentify::kBlockBytes,
                                             size - 1 - CIdentify::kBlockBytes);
    std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), sectorBytes), sectorZero.begin());
    const std::vector<std::uint8_t> before(sectorZero.begin(), sectorZero.end());

    const MbrEntryPlace entry = ReadMbrEntry(sectorZero, k);
    const AlignmentPlan plan = PlanAlignment(entry);
    switch (plan.need) {
    case AlignmentNeed::Aligned:
        if (entry.start % 8 != 0) {
            __builtin_trap();
        }
        break;
    case AlignmentNeed::CannotMove:
        break;
    case AlignmentNeed::Move: {
        // The start moves forward to a multiple of 8, the end stays.
        const std::uint64_t end = std::uint64_t{entry.start} + entry.count;
        if (plan.moved.start % 8 != 0 || plan.moved.start <= entry.start || plan.moved.count == 0 ||
            std::uint64_t{plan.moved.start} + plan.moved.count != end) {
            __builtin_trap();
        }
        WriteMbrEntry(sectorZero, k, plan.moved);
        const MbrEntryPlace back = ReadMbrEntry(sectorZero, k);
        if (back.start != plan.moved.start || back.count != plan.moved.count) {
            __builtin_trap();
        }
        // Only the start and count fields of entry k change.
        const std::size_t first =
            kMbrTableOffset + kMbrEntryBytes * static_cast<std::size_t>(k) + 8;
        for (std::size_t i = 0; i < sectorZero.size(); ++i) {
            if ((i < first || i >= first + 8) && sectorZero[i] != before[i]) {
                __builtin_trap();
            }
        }
        break;
    }
    }
    return 0;
}
