#pragma once
// BackgroundTask: one piece of long work (a request, a sync, a module launch) on a thread of its
// own, with the cancellation handle that stops it. The front end keeps its own thread free and
// learns of progress and the end through whatever the work reports (a queued view).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tovu_client_sdk/common/cancellation.hpp"

namespace tovu {

class BackgroundTask {
public:
    // Starts the work at once, with `handle` as its cancellation handle (made beforehand when
    // something else must hold it before the work can first look at it). An exception that
    // escapes the work ends the task quietly: the work reports its own failures.
    explicit BackgroundTask(std::function<void(const CancelHandle&)> work, CancelHandle handle = make_cancel_handle());
    // Cancels and waits for the work: the thread never outlives what it uses.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Any thread.
    void cancel() { handle_->cancel(); }
    bool cancelled() const { return handle_->cancelled(); }
    bool finished() const;
    // Waits at most `limit` for the work to end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit);
    const CancelHandle& handle() const { return handle_; }

private:
    CancelHandle handle_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace tovu
