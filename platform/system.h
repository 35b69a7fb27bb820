#pragma once
// System services: time, the program's waits, volume information and labels,
// the named mutex shared across processes, the NTFS format library and error
// texts. Any thread may call them unless noted.

#include "platform/storage.h"
#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct VolumeInformation {
    std::string label;
    std::string fileSystem; // "FAT32", "NTFS", …
    std::uint32_t serialNumber = 0;
};

// A mutex shared by every process that uses the same name. A holder that dies
// releases it. Wait blocks without a time limit; the same object is used by
// one thread at a time.
class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    virtual bool Wait() = 0;
    virtual void Release() = 0;
};

// Commands of the format library's progress callback.
inline constexpr std::uint32_t kFormatProgress = 0; // data: pointer to a 32-bit percentage
inline constexpr std::uint32_t kFormatDone = 11;    // data: pointer to a one-byte success flag
inline constexpr std::uint32_t kFormatStructureProgress = 15; // data: not to be read
// Sent while the library works with nothing to report (data: nullptr), so the
// callback can answer whether to go on.
inline constexpr std::uint32_t kFormatStillWorking = 12;

using FormatCallback = bool (*)(std::uint32_t command, std::uint32_t subAction, void* data);

// The system's NTFS format library. FormatEx formats the volume under a root
// path ("E:\"), calls the callback while it works (on any thread) and sends
// kFormatDone once with the outcome, possibly after FormatEx has returned.
// A callback that returns false stops the run: the library ends its work (a
// tool it started is ended and waited for), leaves the volume without a
// half-written file system and sends kFormatDone with failure. While the
// write fence (storage.h) is set, a volume of another disk is not formatted:
// kFormatDone reports failure and nothing is written.
class FormatLibrary {
public:
    virtual ~FormatLibrary() = default;
    virtual void FormatEx(std::string_view rootPath, MediaType media, std::string_view fileSystem,
                          std::string_view label, bool quick, std::uint32_t clusterSize,
                          FormatCallback callback) = 0;
};

class System {
public:
    virtual ~System() = default;

    virtual LocalTime Now() = 0;
    // A monotonic counter and its ticks per second.
    virtual std::uint64_t MonotonicCounter() = 0;
    virtual std::uint64_t MonotonicFrequency() = 0;
    // The program's fixed waits (1 s between opens, 3 s passes, …). The
    // simulated machine scales them with --time-scale.
    virtual void Sleep(std::uint32_t milliseconds) = 0;
    // A fixed wait like Sleep that ends early once `stopped` answers true:
    // false then, true when the whole wait passed. `stopped` is asked before
    // the wait and at least every kStopCheckMs of real time during it,
    // whatever the clock's scale, so that a stop is seen at once also in a
    // wait that --time-scale stretches. The default slices the wait into
    // Sleeps of kStopCheckMs, right for a clock that is not scaled.
    static constexpr std::uint32_t kStopCheckMs = 50;
    virtual bool SleepUnless(std::uint32_t milliseconds, const std::function<bool()>& stopped);

    // The system's message for an error code; nullopt when it has none.
    virtual std::optional<std::string> ErrorMessage(std::uint32_t code) = 0;

    // Asks the system to read the volume under a root path ("E:\"); nullopt
    // when it does not recognise a file system there. May mount the volume.
    virtual std::optional<VolumeInformation> GetVolumeInformation(std::string_view rootPath) = 0;
    // Sets the label of the volume named "E:" (letter and colon). Refused
    // (LastError kErrorOutsideWriteFence) on a volume outside the write fence.
    // Once a stop is requested (platform/stop_request.h) it fails (ECANCELED):
    // a label tool it runs is ended, and none is started.
    virtual bool SetVolumeLabel(std::string_view driveText, std::string_view label) = 0;
    // The system's own directory, e.g. "C:\Windows"; empty when there is none.
    virtual std::string SystemDirectory() = 0;

    // The named mutex: Open finds an existing one, Create makes it (or opens
    // it when it exists). nullptr on failure.
    virtual std::unique_ptr<NamedMutex> OpenNamedMutex(std::string_view name) = 0;
    virtual std::unique_ptr<NamedMutex> CreateNamedMutex(std::string_view name) = 0;

    // The NTFS format library; nullptr when it cannot be loaded.
    virtual std::shared_ptr<FormatLibrary> LoadFormatLibrary() = 0;

    // The quirk flags the system's USB storage driver applies to a device,
    // as letters of its quirk list ("t": the system itself refuses ATA
    // PASS-THROUGH for the device); "" when the list names none for it,
    // nullopt when the system keeps no such list (the default).
    virtual std::optional<std::string> UsbStorageQuirks(std::uint16_t /*vendorId*/,
                                                        std::uint16_t /*productId*/) {
        return std::nullopt;
    }
};

} // namespace platform
