#pragma once
// What the POSIX and the Windows halves of run_process share; not part of the library's interface.
#include <chrono>

namespace tovu::detail {

using SteadyClock = std::chrono::steady_clock;

inline SteadyClock::time_point deadline_after(double seconds) {
    if (seconds < 0) seconds = 0;
    // Far enough for "no practical limit" without overflowing the clock.
    if (seconds > 1e7) seconds = 1e7;
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace tovu::detail
