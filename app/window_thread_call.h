// Calls from other threads (the format worker, the ticker, device events)
// that run on the window thread.
//
// Qt hands a queued call over under its own mutex and wakes the waiting
// caller of a blocking one with its own semaphore; Qt is not built with
// ThreadSanitizer, so neither is visible to it, and everything the call
// carries or writes would look like a race. These helpers add the hand-over
// in instrumented code: an atomic released when the call is made and
// acquired where it runs, and for a call that is waited for a
// std::mutex and std::condition_variable. The order and the delivery of the
// calls stay Qt's.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace window_thread {

namespace detail {

// The last thing a call holds: it is moved into Qt's call object after
// everything else the call carries, and releases then; the window thread
// acquires before the call runs and releases after it, and whichever thread
// destroys the call object acquires first.
class HandedOver {
public:
    HandedOver() { Release(); }
    HandedOver(const HandedOver& /*other*/) { Release(); }
    HandedOver(HandedOver&& /*other*/) noexcept { Release(); }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    ~HandedOver() { Acquire(); }

    // Before the call runs, and once it has run: the call object may be
    // destroyed by either thread, whichever lets it go last.
    void Arrive() const { Acquire(); }
    void Leave() const { Release(); }

private:
    static std::atomic<unsigned>& Cell() {
        static std::atomic<unsigned> cell{0};
        return cell;
    }
    static void Release() { Cell().fetch_add(1, std::memory_order_release); }
    static void Acquire() { static_cast<void>(Cell().load(std::memory_order_acquire)); }
};

struct Handover {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread::id caller = std::this_thread::get_id();
};

// Travels with a call that is waited for and ends the wait when the call
// object is destroyed: after it ran, or without running when its context
// went away first. Only the instance the call object holds does this.
class CallEnd {
public:
    explicit CallEnd(Handover* handover) : handover_(handover) {}
    CallEnd(CallEnd&& other) noexcept : handover_(std::exchange(other.handover_, nullptr)) {}
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;
    CallEnd& operator=(CallEnd&&) = delete;
    ~CallEnd() {
        if (handover_ == nullptr) {
            return;
        }
        if (std::this_thread::get_id() == handover_->caller) {
            // Let go inside invokeMethod, on the caller's thread (dropped, or
            // run already and released there last): the caller holds the mutex.
            handover_->finished = true;
            return;
        }
        // Notified under the lock: the caller may return and destroy the
        // handover as soon as it sees the flag.
        std::lock_guard lock(handover_->mutex);
        handover_->finished = true;
        handover_->done.notify_one();
    }

private:
    Handover* handover_;
};

} // namespace detail

// Queues `function` to the thread of `context` and returns at once.
template <typename Function> void Post(QObject& context, Function function) {
    QMetaObject::invokeMethod(
        &context,
        [function = std::move(function), handed = detail::HandedOver()]() mutable {
            handed.Arrive();
            function();
            handed.Leave();
        },
        Qt::QueuedConnection);
}

// Runs `function` on the thread of `context` and returns once it has run
// there (or was dropped with its context), as Qt::BlockingQueuedConnection
// does. Called on that thread, it runs at once.
template <typename Function> void CallAndWait(QObject& context, Function function) {
    if (QThread::currentThread() == context.thread()) {
        function();
        return;
    }
    detail::Handover handover;
    std::unique_lock lock(handover.mutex);
    QMetaObject::invokeMethod(
        &context,
        // Destroyed in reverse: the wait ends after the function is gone.
        [end = detail::CallEnd(&handover), function = std::move(function),
         handed = detail::HandedOver()]() mutable {
            handed.Arrive();
            function();
            handed.Leave();
        },
        Qt::QueuedConnection);
    handover.done.wait(lock, [&handover] { return handover.finished; });
}

} // namespace window_thread
