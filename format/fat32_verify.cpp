#include "format/fat32_verify.h"

#include "format/format_runs.h"
#include "format/format_stop.h"
#include "platform/platform.h"

#include <algorithm>

namespace {

struct VerifyPass {
    platform::Storage& storage;
    platform::Handle volume;
    std::uint32_t bytesPerSector;
    BadRangeList& unreadable;
    bool stopped = false;

    // Verifies one piece; on an error splits it into two halves with half the
    // nominal size, until the nominal size is 128 KiB or less, where the
    // piece is passed over and recorded. The split point is kept on a sector
    // boundary (the device verifies whole sectors), so a short last piece
    // splits into a first half rounded down and the rest.
    void Piece(std::uint64_t offset, std::uint64_t length, std::uint64_t nominal) {
        if (length == 0 || stopped) {
            return;
        }
        if (FormatStopRequested()) {
            stopped = true;
            return;
        }
        if (storage.Verify(volume, offset, length)) {
            return;
        }
        if (nominal <= kVerifySmallestSplitBytes) {
            const std::uint64_t first = offset / bytesPerSector;
            const std::uint64_t end = (offset + length + bytesPerSector - 1) / bytesPerSector;
            unreadable.Add(first, end - first);
            return;
        }
        const std::uint64_t half = length / 2 / bytesPerSector * bytesPerSector;
        Piece(offset, half, nominal / 2);
        Piece(offset + half, length - half, nominal / 2);
    }
};

} // namespace

VerifyOutcome VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                                std::uint32_t bytesPerSector, BadRangeList& unreadable) {
    if (partitionLength <= 0 || bytesPerSector == 0) {
        return VerifyOutcome::Done;
    }
    VerifyPass pass{platform::Current().storage(), volume, bytesPerSector, unreadable};
    const auto length = static_cast<std::uint64_t>(partitionLength);
    const std::uint64_t wholePieces = length / kVerifyPieceBytes;
    const float step = 85.0f / static_cast<float>(wholePieces + 1);
    float progress = static_cast<float>(g_nFat32Progress.load());
    for (std::uint64_t offset = 0; offset < length; offset += kVerifyPieceBytes) {
        const std::uint64_t piece = std::min(kVerifyPieceBytes, length - offset);
        pass.Piece(offset, piece, kVerifyPieceBytes);
        if (pass.stopped) {
            return VerifyOutcome::Stopped;
        }
        progress += step;
        g_nFat32Progress = static_cast<int>(progress);
    }
    return VerifyOutcome::Done;
}

VerifyOutcome VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                                std::uint32_t bytesPerSector) {
    BadRangeList ignored;
    return VerifyWholeVolume(volume, partitionLength, bytesPerSector, ignored);
}
