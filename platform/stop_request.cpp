/*
 * Holds one process-wide flag: repeated requests merge into one, reading leaves it set, and
 * clearing drops a request still pending.
 */
#include "platform/stop_request.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

} // namespace

void RequestStop() {
    g_stopRequested.store(true);
}

void ClearStop() {
    g_stopRequested.store(false);
}

bool StopRequested() {
    return g_stopRequested.load();
}

} // namespace platform
