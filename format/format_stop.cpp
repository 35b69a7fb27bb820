#include "format/format_stop.h"

#include "platform/stop_request.h"

// One request for the whole process, kept where the platform's backends see
// it too (they end a label tool on it).
void RequestFormatStop() {
    platform::RequestStop();
}

void ClearFormatStop() {
    platform::ClearStop();
}

bool FormatStopRequested() {
    return platform::StopRequested();
}
