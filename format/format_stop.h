#pragma once
// The request to stop the running format. The window sets it when the user
// chooses to stop a running job and clears it when a job starts. The engines
// test it at their boundaries (between clearing pieces, between verification
// pieces, between steps) and end there with a failure; the format library's
// callback answers false while it is set, which ends the library's run.
// Any thread may call these, and a signal handler too (the request is one
// lock-free atomic, platform/stop_request.h, which the backends also test).

void RequestFormatStop();
void ClearFormatStop();
bool FormatStopRequested();
