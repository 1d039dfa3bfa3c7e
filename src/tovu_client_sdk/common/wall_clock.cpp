/*
 * Provides one stateless system clock, created on first use and shared by all callers through the
 * same pointer.
 */
#include "tovu_client_sdk/common/wall_clock.hpp"

namespace tovu {
namespace {

class SystemWallClock : public WallClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
};

}  // namespace

std::shared_ptr<WallClock> system_wall_clock() {
    static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
    return clock;
}

}  // namespace tovu
