/*
 * Holds the process-wide state behind the free functions of namespace platform: the installed
 * Platform, each thread's last error and the write fence. Install takes ownership under a mutex
 * and then publishes a raw pointer, which Current and IsInstalled read without locking.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

class AnswerYesBoxes final : public MessageBoxes {
public:
    BoxAnswer Show(std::string_view, std::string_view, BoxButtons buttons) override {
        return buttons == BoxButtons::YesNo ? BoxAnswer::Yes : BoxAnswer::Ok;
    }
};

std::mutex g_installMutex;
std::shared_ptr<Platform> g_platform;      // guarded by g_installMutex
std::atomic<Platform*> g_current{nullptr}; // read without the mutex
thread_local std::uint32_t t_lastError = 0;
std::atomic<DiskInstance> g_writeFence{0};

} // namespace

MessageBoxes& Platform::messageBoxes() {
    // Static, so the reference stays valid after the call returns.
    static AnswerYesBoxes fallback;
    std::lock_guard lock(boxesMutex_);
    return boxes_ ? *boxes_ : fallback;
}

void Platform::SetMessageBoxes(std::shared_ptr<MessageBoxes> boxes) {
    std::lock_guard lock(boxesMutex_);
    boxes_ = std::move(boxes);
}

void Install(std::shared_ptr<Platform> platform) {
    std::lock_guard lock(g_installMutex);
    g_platform = std::move(platform);
    g_current.store(g_platform.get());
}

Platform& Current() {
    Platform* current = g_current.load();
    if (current == nullptr) {
        std::fputs("tarvo: no platform installed\n", stderr);
        std::abort();
    }
    return *current;
}

bool IsInstalled() {
    return g_current.load() != nullptr;
}

std::uint32_t LastError() {
    return t_lastError;
}
void SetLastError(std::uint32_t code) {
    t_lastError = code;
}

// Asks stopped before each slice and once more at the end, so a stop is noticed about one slice
// late at worst. With 0 milliseconds it asks once and does not sleep.
bool System::SleepUnless(std::uint32_t milliseconds, const std::function<bool()>& stopped) {
    while (milliseconds > 0) {
        if (stopped()) {
            return false;
        }
        const std::uint32_t slice = milliseconds < kStopCheckMs ? milliseconds : kStopCheckMs;
        Sleep(slice);
        // A slice is at most what remains, so the unsigned count ends at exactly 0.
        milliseconds -= slice;
    }
    return !stopped();
}

void SetWriteFence(DiskInstance instance) {
    g_writeFence.store(instance);
}

DiskInstance CurrentWriteFence() {
    return g_writeFence.load();
}

bool WriteFenceAdmits(std::optional<DiskInstance> target) {
    const DiskInstance fence = g_writeFence.load();
    // Fence 0 admits every target; any other fence refuses a target whose instance is unknown.
    return fence == 0 || (target && *target == fence);
}

} // namespace platform
