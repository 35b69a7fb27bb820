#pragma once
// SIGTERM, SIGINT and SIGHUP stop a running format the way the window's stop
// does, instead of ending the process wherever it is: a format cut off at a
// random point could leave a half-written file system (see
// docs/stopping.md). This part needs no Qt, so a program without a window
// (the command line) uses it as it is: install once at start-up, then
// either poll StopSignalReceived() or wait for the descriptor to become
// readable.
//
// The handler is async-signal-safe: it requests the format stop
// (RequestFormatStop, one lock-free atomic store) at once, so the engines
// stop at their next boundary even while the program's event loop is busy,
// records the first signal, and writes one byte to a non-blocking pipe (the
// self-pipe) that wakes whoever waits on its read end. Later stop signals
// change nothing: the stop is on its way. SIGKILL cannot be caught; the FAT32
// writer writes its boot sector last so that a killed run leaves no file
// system anyone recognises.

// Installs the handlers for the three signals (SA_RESTART, each blocking the
// others while it runs). Returns the read end of the pipe (non-blocking,
// close-on-exec); later calls install nothing and return the same
// descriptor. -1 when the pipe or a handler could not be set up.
int InstallStopSignals();

// The first stop signal received since installation (SIGTERM, SIGINT or
// SIGHUP), or 0.
int StopSignalReceived();

// Reads away what the pipe holds, once its read end was reported readable.
void DrainStopSignalPipe();
