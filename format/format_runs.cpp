#include "format/format_runs.h"

#include "format/fat32_writer.h"
#include "format/format_stop.h"
#include "platform/platform.h"
#include "platform/process_locks.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

std::atomic<int> g_nFat32Progress{0};
std::atomic<int> g_nFormatPercent{0};
std::atomic<bool> g_bFormatBusy{false};
std::atomic<bool> g_bFormatResult{false};
std::atomic<bool> g_bQuickFormat{false};

namespace {

constexpr std::uint32_t kBusyPollMs = 100;
// After FormatEx has returned, a done command still on its way from another
// thread of the library gets this many polls (5 s) before the run counts as
// failed.
constexpr int kDonePollsAfterReturn = 50;
constexpr std::uint32_t kNtfsClusterBytes = 4096;

// FAT32 runs of this process, one at a time: the named mutex is shared
// between processes, and its one handle is used by one thread at a time.
std::mutex g_fat32RunLock;
// The handle of the named mutex, kept once obtained (guarded by g_fat32RunLock)
// together with the platform it came from.
std::unique_ptr<platform::NamedMutex> g_hFormatMutex;
const platform::Platform* g_formatMutexPlatform = nullptr;

// One line on standard error: the run goes on without the named mutex, and
// whoever watches the program learns why.
void SayFormattingWithoutTheMutex(const std::string& why) {
    const std::string line = "tarvo: the FAT32 format lock " + why + "; formatting without it\n";
    std::fputs(line.c_str(), stderr);
}

platform::NamedMutex* ObtainFormatMutex() {
    platform::Platform& current = platform::Current();
    if (g_hFormatMutex && g_formatMutexPlatform != &current) {
        g_hFormatMutex.reset(); // the platform was replaced
    }
    if (!g_hFormatMutex) {
        platform::System& system = current.system();
        SetNamedMutexRefusal({});
        g_hFormatMutex = system.OpenNamedMutex(kFormatMutexName);
        if (!g_hFormatMutex) {
            g_hFormatMutex = system.CreateNamedMutex(kFormatMutexName);
        }
        g_formatMutexPlatform = g_hFormatMutex ? &current : nullptr;
        if (!g_hFormatMutex) {
            // Whatever sits at the mutex's place (a FIFO, a link, another
            // user's file) was refused without being waited on, followed or
            // written. The run goes ahead without the mutex and the next run
            // tries again; the refusal is said, not passed over.
            const std::string refusal = NamedMutexRefusal();
            SayFormattingWithoutTheMutex(refusal.empty() ? "cannot be opened or created" : refusal);
        }
    }
    return g_hFormatMutex.get();
}

// Owns the named mutex for one run, when it could be obtained and waited for;
// the run goes ahead without it otherwise.
class FormatMutexOwnership {
public:
    FormatMutexOwnership() {
        platform::NamedMutex* mutex = ObtainFormatMutex();
        if (mutex == nullptr) {
            return;
        }
        if (mutex->Wait()) {
            owned_ = mutex;
        } else {
            SayFormattingWithoutTheMutex("cannot be taken");
        }
    }
    ~FormatMutexOwnership() {
        if (owned_ != nullptr) {
            owned_->Release();
        }
    }
    FormatMutexOwnership(const FormatMutexOwnership&) = delete;
    FormatMutexOwnership& operator=(const FormatMutexOwnership&) = delete;

private:
    platform::NamedMutex* owned_ = nullptr;
};

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Drive letter, colon, backslash and nothing more.
bool IsDriveRootPath(std::string_view rootPath) {
    return rootPath.size() == 3 && IsAsciiLetter(rootPath[0]) && rootPath[1] == ':' &&
           rootPath[2] == '\\';
}

} // namespace

bool format_callback(std::uint32_t command, std::uint32_t /*subAction*/, void* data) {
    switch (command) {
    case platform::kFormatProgress:
        if (data != nullptr) {
            g_nFormatPercent = static_cast<int>(*static_cast<const std::uint32_t*>(data));
        }
        break;
    case platform::kFormatDone:
        g_bFormatResult = data != nullptr && *static_cast<const std::uint8_t*>(data) != 0;
        g_bFormatBusy = false;
        break;
    case platform::kFormatStructureProgress:
        if (g_bQuickFormat) {
            g_nFormatPercent += 5;
        }
        break;
    default:
        break;
    }
    // False asks the library to end its run: the user chose to stop.
    return !FormatStopRequested();
}

int run_system_format(char driveLetter, bool quick) {
    g_bFormatResult = false;
    g_nFormatPercent = 0;
    g_bQuickFormat = quick;

    platform::Platform& current = platform::Current();
    const std::shared_ptr<platform::FormatLibrary> library = current.system().LoadFormatLibrary();
    if (!library) {
        return 0;
    }
    std::string rootPath = "?:\\";
    rootPath[0] = driveLetter;

    platform::MediaType media = platform::MediaType::Unknown;
    switch (current.storage().GetDriveType(rootPath)) {
    case platform::DriveType::Fixed:
        media = platform::MediaType::Fixed;
        break;
    case platform::DriveType::Removable:
        media = platform::MediaType::Removable;
        break;
    default:
        return 0;
    }

    if (FormatStopRequested()) {
        return 0;
    }
    g_bFormatBusy = true;
    library->FormatEx(rootPath, media, "NTFS", "", quick, kNtfsClusterBytes, format_callback);
    // A stop does not wait for a done command still on its way.
    for (int polls = 0; g_bFormatBusy && !FormatStopRequested() && polls < kDonePollsAfterReturn;
         ++polls) {
        current.system().SleepUnless(kBusyPollMs,
                                     [] { return !g_bFormatBusy || FormatStopRequested(); });
    }
    if (g_bFormatBusy) {
        // The library returned without its done command: the format did not
        // report success, so it failed.
        g_bFormatBusy = false;
        return 0;
    }
    // A run the user stopped does not count as a success, whatever the
    // library reported.
    return g_bFormatResult && !FormatStopRequested() ? 1 : 0;
}

int run_fat32_format(std::string_view rootPath, bool quick) {
    g_nFat32Progress = 0;
    std::lock_guard runLock(g_fat32RunLock);
    FormatMutexOwnership mutex;

    if (!IsDriveRootPath(rootPath)) {
        return kFat32RunBadRootPath;
    }
    g_nFat32Progress = 5;
    if (!format_volume_fat32(rootPath[0], quick)) {
        return kFat32RunWriterFailed;
    }
    // Reading the volume's information mounts the new file system and proves
    // that the system recognises it.
    if (!platform::Current().system().GetVolumeInformation(rootPath)) {
        return kFat32RunNotRecognised;
    }
    return kFat32RunOk;
}

void forget_format_mutex() {
    std::lock_guard runLock(g_fat32RunLock);
    g_hFormatMutex.reset();
    g_formatMutexPlatform = nullptr;
}
