// The worker of long work: ending it stops the work and waits for it, so that it never outlives
// what it uses; an exception of the work stays inside.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "clients/tovu_workspace/background_task.hpp"

namespace tovu {
namespace {

TEST(BackgroundTaskTest, EndingTheTaskStopsItsWorkAndWaitsForIt) {
    std::atomic<bool> ended{false};
    {
        BackgroundTask task([&](const CancelHandle& cancel) {
            while (!cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ended = true;
        });
        EXPECT_FALSE(task.wait_for(std::chrono::milliseconds(50)));
        EXPECT_FALSE(task.finished());
    }
    EXPECT_TRUE(ended);
    BackgroundTask quick([](const CancelHandle&) { throw std::runtime_error("reported elsewhere"); });
    EXPECT_TRUE(quick.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(quick.cancelled());
}

}  // namespace
}  // namespace tovu
