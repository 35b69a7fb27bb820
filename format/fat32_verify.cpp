#include "format/fat32_verify.h"

#include "format/format_runs.h"
#include "platform/platform.h"

#include <algorithm>

namespace {

// Verifies one piece; on an error splits it into two halves with half the
// nominal size, until the nominal size is 128 KiB or less. The split point is
// kept on a sector boundary (the device verifies whole sectors), so a short
// last piece splits into a first half rounded down and the rest.
void VerifyPiece(platform::Storage& storage, platform::Handle volume, std::uint64_t offset,
                 std::uint64_t length, std::uint64_t nominal, std::uint32_t bytesPerSector) {
    if (length == 0 || storage.Verify(volume, offset, length)) {
        return;
    }
    if (nominal <= kVerifySmallestSplitBytes) {
        return;
    }
    const std::uint64_t half = length / 2 / bytesPerSector * bytesPerSector;
    VerifyPiece(storage, volume, offset, half, nominal / 2, bytesPerSector);
    VerifyPiece(storage, volume, offset + half, length - half, nominal / 2, bytesPerSector);
}

} // namespace

void VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                       std::uint32_t bytesPerSector) {
    if (partitionLength <= 0 || bytesPerSector == 0) {
        return;
    }
    platform::Storage& storage = platform::Current().storage();
    const auto length = static_cast<std::uint64_t>(partitionLength);
    const std::uint64_t wholePieces = length / kVerifyPieceBytes;
    const float step = 85.0f / static_cast<float>(wholePieces + 1);
    float progress = static_cast<float>(g_nFat32Progress.load());
    for (std::uint64_t offset = 0; offset < length; offset += kVerifyPieceBytes) {
        const std::uint64_t piece = std::min(kVerifyPieceBytes, length - offset);
        VerifyPiece(storage, volume, offset, piece, kVerifyPieceBytes, bytesPerSector);
        progress += step;
        g_nFat32Progress = static_cast<int>(progress);
    }
}
