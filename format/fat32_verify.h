#pragma once
// The verification pass of a full FAT32 format: the whole partition is read
// by the device (without data transfer) in 16 MiB pieces; a failing piece is
// halved, first half first, down to pieces of a nominal 128 KiB, which are
// passed over and recorded as unreadable. It raises g_nFat32Progress from its
// current value by 85 / (n + 1) per piece.
//
// The stop request (format_stop.h) is looked at before every piece the
// device is asked to verify; when it is set the pass ends at once.

#include "format/bad_ranges.h"
#include "platform/types.h"

#include <cstdint>

inline constexpr std::uint64_t kVerifyPieceBytes = 16777216;
inline constexpr std::uint64_t kVerifySmallestSplitBytes = 131072;

enum class VerifyOutcome {
    Done,    // every piece verified or passed over
    Stopped, // a stop was requested
};

// Verifies the volume; the pieces passed over go into `unreadable` in
// sectors of bytesPerSector from the start of the volume (a short last piece
// of less than one sector counts as one).
VerifyOutcome VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                                std::uint32_t bytesPerSector, BadRangeList& unreadable);
// The same, for callers that only time or count the pass.
VerifyOutcome VerifyWholeVolume(platform::Handle volume, std::int64_t partitionLength,
                                std::uint32_t bytesPerSector);
