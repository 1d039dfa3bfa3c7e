#pragma once
// Time stamps: ISO-8601 extended form without offset, six fractional digits, the fraction left out
// when it is zero. Stored and compared as text.
#include <chrono>
#include <string>

namespace tovu {

using Clock = std::chrono::system_clock;

std::string format_timestamp(Clock::time_point when, bool local = false);

// Current UTC time in the time-stamp form.
std::string now_timestamp();

// Current local wall-clock time in the same form (used only by the project scan).
std::string now_local_timestamp();

// UTC time as YYYYMMDD_HHMMSS, for folder names.
std::string compact_utc_stamp(Clock::time_point when = Clock::now());

}  // namespace tovu
