/*
 * Turns stop signals into a format stop request, a recorded signal number and a byte in a pipe.
 * The handler and the ordinary code share two lock-free atomics, and installation runs once per
 * process.
 */
#include "app/stop_signals.h"

#include "format/format_stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_received{0};
std::atomic<int> g_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void OnStopSignal(int signal) {
    // The write below may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    RequestFormatStop();
    int none = 0;
    // The exchange succeeds only while the value is still 0: after SIGINT, a later SIGTERM leaves
    // SIGINT recorded.
    g_received.compare_exchange_strong(none, signal);
    const int writeEnd = g_writeEnd.load();
    if (writeEnd >= 0) {
        const char byte = 1;
        // A full pipe already wakes its reader: a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    }
    errno = savedErrno;
}

int Install() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    // The write end is published before the handlers go in, so the first signal already finds a
    // pipe to write to.
    g_writeEnd.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kStopSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return -1;
        }
    }
    // A signal blocked by whoever started the program would never arrive.
    sigset_t unblock;
    sigemptyset(&unblock);
    for (const int signal : kStopSignals) {
        sigaddset(&unblock, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    return ends[0];
}

} // namespace

int InstallStopSignals() {
    static std::once_flag once;
    static int readEnd = -1;
    std::call_once(once, [] { readEnd = Install(); });
    return readEnd;
}

int StopSignalReceived() {
    return g_received.load();
}

void DrainStopSignalPipe() {
    const int readEnd = InstallStopSignals();
    char buffer[64];
    // The read end is non-blocking, so an emptied pipe makes read fail and ends the loop instead
    // of hanging it.
    while (readEnd >= 0 && ::read(readEnd, buffer, sizeof buffer) > 0) {
    }
}
