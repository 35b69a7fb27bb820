/*
 * Turns SIGINT and SIGTERM into a flag that Wait and Received report, with a pipe that ends a wait
 * early. The state is shared by the whole process, so only one StopSignals should exist at a time.
 */
#include "cli/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace cli {
namespace {

// What the handler touches: lock-free atomics and the write end of the pipe.
std::atomic<int> g_nFirstSignal{0};
std::atomic<int> g_nWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

int g_pipe[2] = {-1, -1};
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};

extern "C" void OnStopSignal(int signal) {
    // The write may change errno under the code the signal interrupted.
    const int saved = errno;
    int none = 0;
    // Succeeds only while the flag is 0, so a later signal does not replace the first.
    g_nFirstSignal.compare_exchange_strong(none, signal);
    const int fd = g_nWakeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

StopSignals::StopSignals() {
    g_nFirstSignal.store(0);
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_nWakeFd.store(g_pipe[1]);
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previousInt);
    ::sigaction(SIGTERM, &action, &g_previousTerm);
}

// Handlers are restored before the pipe closes, so a later signal cannot write to a closed or
// reused descriptor.
StopSignals::~StopSignals() {
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_nWakeFd.store(-1);
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool StopSignals::Wait(std::chrono::milliseconds timeout) {
    if (g_pipe[0] >= 0) {
        pollfd wake{g_pipe[0], POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) {
            char drain[16];
            // The pipe is non-blocking, so this ends once it is empty; leftover bytes would wake
            // the next Wait at once.
            while (::read(g_pipe[0], drain, sizeof drain) > 0) {
            }
        }
    } else {
        std::this_thread::sleep_for(timeout); // no pipe: the flag is still polled
    }
    return Received();
}

bool StopSignals::Received() const {
    return g_nFirstSignal.load() != 0;
}

int StopSignals::FirstSignal() const {
    return g_nFirstSignal.load();
}

} // namespace cli
