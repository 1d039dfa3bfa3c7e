#pragma once
// Cancellation from a second thread, as a Stop button or Ctrl+C would do it, and a stopwatch for
// how long the cancelled work took to end.
#include <chrono>
#include <thread>

#include "tovu_client_sdk/common/cancellation.hpp"

namespace tovu::test {

// Triggers the handle after the delay from a thread of its own; joins when it goes.
class CancelLater {
public:
    explicit CancelLater(CancelHandle handle, std::chrono::milliseconds delay = std::chrono::milliseconds(200))
        : thread_([handle = std::move(handle), delay] {
              std::this_thread::sleep_for(delay);
              handle->cancel();
          }) {}
    ~CancelLater() { thread_.join(); }
    CancelLater(const CancelLater&) = delete;
    CancelLater& operator=(const CancelLater&) = delete;

private:
    std::thread thread_;
};

class Stopwatch {
public:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tovu::test
