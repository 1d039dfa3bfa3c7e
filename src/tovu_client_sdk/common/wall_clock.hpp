#pragma once
// The wall clock that time-dependent rules read (the sync queue's back-off), replaceable so that
// tests and simulations move time forward without sleeping.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu {

// Thread-safe: now() may be called from any thread.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual Clock::time_point now() const = 0;
    // now() in the time-stamp form.
    std::string now_text() const { return format_timestamp(now()); }
};

// The system's UTC clock, shared by everyone who is not given another.
std::shared_ptr<WallClock> system_wall_clock();

// A clock that stands still until it is set or advanced.
class ManualWallClock : public WallClock {
public:
    explicit ManualWallClock(Clock::time_point start = Clock::now()) : micros_(to_micros(start)) {}
    Clock::time_point now() const override { return Clock::time_point(std::chrono::microseconds(micros_.load())); }
    void set(Clock::time_point when) { micros_.store(to_micros(when)); }
    void advance(std::chrono::microseconds by) { micros_.fetch_add(by.count()); }

private:
    static long long to_micros(Clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    }
    std::atomic<long long> micros_;
};

}  // namespace tovu
