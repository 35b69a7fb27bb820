#include "format/format_stop.h"

#include <atomic>

namespace {
std::atomic<bool> g_bFormatStop{false};
} // namespace

void RequestFormatStop() {
    g_bFormatStop.store(true);
}

void ClearFormatStop() {
    g_bFormatStop.store(false);
}

bool FormatStopRequested() {
    return g_bFormatStop.load();
}
