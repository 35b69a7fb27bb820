#pragma once
// The request to stop the running format, where the platform sees it: the
// window sets it (through RequestFormatStop, format/format_stop.h) when the
// user or a signal stops a running job, and a job clears it when it starts.
// A backend that runs a tool for the job outside the format library (the
// label tool) tests it while the tool works and ends the tool once it is set
// (SIGTERM, then SIGKILL), as the format library ends mkntfs.
//
// Any thread may call these, and a signal handler too: each is one
// lock-free atomic operation.

namespace platform {

void RequestStop();
void ClearStop();
bool StopRequested();

} // namespace platform
