// The stop signals without a window: each of SIGTERM, SIGINT and SIGHUP
// requests the format stop at once, is recorded (the first one), and wakes
// whoever waits on the pipe; the process goes on.

#include "app/stop_signals.h"
#include "format/format_stop.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

bool Readable(int fd) {
    pollfd poller{fd, POLLIN, 0};
    return ::poll(&poller, 1, 1000) == 1;
}

TEST(StopSignals, EachRequestsTheFormatStopAndWakesThePipe) {
    const int readEnd = InstallStopSignals();
    ASSERT_GE(readEnd, 0);
    EXPECT_EQ(InstallStopSignals(), readEnd) << "installed once";
    EXPECT_EQ(StopSignalReceived(), 0);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ClearFormatStop();
        ASSERT_EQ(::raise(signal), 0); // the process goes on
        EXPECT_TRUE(FormatStopRequested());
        EXPECT_TRUE(Readable(readEnd));
        DrainStopSignalPipe();
        pollfd poller{readEnd, POLLIN, 0};
        EXPECT_EQ(::poll(&poller, 1, 0), 0) << "drained";
    }
    EXPECT_EQ(StopSignalReceived(), SIGTERM) << "the first one is kept";
    ClearFormatStop();
}

} // namespace
