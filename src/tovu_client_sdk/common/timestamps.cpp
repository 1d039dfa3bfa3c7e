/*
 * Breaks a time point into calendar fields, in UTC or local time, and prints them with fixed
 * widths, so that stamps of four-digit years in the same zone sort as text in time order.
 */
#include "tovu_client_sdk/common/timestamps.hpp"

#include <cstdio>
#include <ctime>

namespace tovu {
namespace {

// The _r functions fill the caller's struct rather than a shared static one, so threads do not
// disturb each other.
std::tm split(std::time_t seconds, bool local) {
    std::tm parts{};
    if (local) {
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    return parts;
}

}  // namespace

std::string format_timestamp(Clock::time_point when, bool local) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
    // second -1 with fraction 999999, printed as 23:59:59.999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::tm parts = split(static_cast<std::time_t>(seconds), local);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    // A stamp without a fraction is a prefix of the later ones in its second and still sorts
    // before them.
    if (fraction != 0) {
        std::snprintf(buffer + n, sizeof buffer - static_cast<size_t>(n), ".%06lld", static_cast<long long>(fraction));
    }
    return buffer;
}

std::string now_timestamp() { return format_timestamp(Clock::now()); }

std::string now_local_timestamp() { return format_timestamp(Clock::now(), true); }

// The fraction is dropped, so calls within the same second give the same stamp.
std::string compact_utc_stamp(Clock::time_point when) {
    std::tm parts = split(Clock::to_time_t(when), false);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d_%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

}  // namespace tovu
