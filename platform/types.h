#pragma once
// Plain types shared by every platform interface.

#include <cstdint>
#include <string>

namespace platform {

// An open device, volume, controller or hub. 0 means "no handle"; every open
// operation returns 0 on failure, never a sentinel of its own. Handles are
// process-wide and may be used from any thread, one operation at a time.
using Handle = std::uintptr_t;
inline constexpr Handle kNullHandle = 0;

// A system error: the number the operation failed with (an errno value on
// Linux, an emulated value on the simulated machine) and nothing else; the
// message for it comes from System::ErrorMessage.
struct SystemError {
    std::uint32_t code = 0;
};

// Local wall-clock time as the system reports it.
struct LocalTime {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

} // namespace platform
