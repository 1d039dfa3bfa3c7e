/*
 * Runs the given work on its own thread while other threads may cancel it or wait for its end. The
 * thread sets finished_ under mutex_, and finished and wait_for read it under the same lock.
 */
#include "clients/tovu_workspace/background_task.hpp"

namespace tovu {

BackgroundTask::BackgroundTask(std::function<void(const CancelHandle&)> work, CancelHandle handle)
    : handle_(handle ? std::move(handle) : make_cancel_handle()) {
    thread_ = std::thread([this, work = std::move(work)] {
        try {
            work(handle_);
        } catch (...) {
            // The work reports its own failures through its view; nothing may escape a thread.
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        ended_.notify_all();
    });
}

BackgroundTask::~BackgroundTask() {
    // Cancelling first keeps join from sitting out the full work; work that ignores its handle
    // still delays the destructor.
    cancel();
    if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool BackgroundTask::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return finished_; });
}

}  // namespace tovu
