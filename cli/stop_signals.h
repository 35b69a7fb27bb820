#pragma once
// Ctrl-C (SIGINT) and SIGTERM during a format: while a StopSignals object
// lives, the two signals no longer end the process; each one is noted in an
// atomic flag and written to a pipe, which the thread that follows the job
// waits on. That thread then takes the window's stop path (RequestFormatStop)
// outside the signal handler. The previous handlers come back when the
// object goes. One object at a time per process.

#include <chrono>

namespace cli {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits up to `timeout` for a signal; true when one has arrived (now or
    // before). Drains the pipe.
    bool Wait(std::chrono::milliseconds timeout);
    // Whether a signal has arrived, and which one first (0: none).
    bool Received() const;
    int FirstSignal() const;
};

} // namespace cli
