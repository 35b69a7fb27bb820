#pragma once
// IDENTIFY DEVICE through a USB bridge with the retries of the window's
// handlers: the first attempt with the bridge class the open detected, then
// one attempt with each of the classes 0, 1, 2 and 3. A drive counts as
// identified as soon as one attempt succeeds, the fifth included.

#include <cstdint>
#include <span>

class DriveContext;

inline constexpr int kIdentifyRetries = 4;

// True when one of the (at most five) attempts succeeded; `block` then holds
// the drive's IDENTIFY data. The bridge class is changed only while the
// context's current back-end is its USB back-end.
bool IdentifyWithRetries(DriveContext& context, std::span<std::uint8_t, 512> block);
