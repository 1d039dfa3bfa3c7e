/*
 * Checks ids, digests and time texts against fixed results: name-based ids must come out the same
 * on every run, random ones must fit their form and differ, and timestamps must keep one exact
 * layout.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu {
namespace {

TEST(Ids, NameBasedAndRandomUuidsAndDigests) {
    EXPECT_EQ(uuid5_url("tovu:project:C:\\work\\demo"), "6412aae6-53a2-5ffe-ae28-d71edba3eee0");
    EXPECT_EQ(uuid5_url("tovu:project:/home/x/demo"), "3b060970-f1bb-5d9c-97a4-6e997263eafb");
    // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, whose top
    // bits are the variant 10.
    std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = uuid4();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_NE(a, uuid4());
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Timestamps, SixFractionDigitsOmittedWhenZero) {
    using namespace std::chrono;
    Clock::time_point base{seconds{1700000000}};  // 2023-11-14T22:13:20Z
    EXPECT_EQ(format_timestamp(base), "2023-11-14T22:13:20");
    // Microseconds are padded on the left, so 5 becomes .000005; the next case keeps its trailing
    // zeros.
    EXPECT_EQ(format_timestamp(base + microseconds{5}), "2023-11-14T22:13:20.000005");
    EXPECT_EQ(format_timestamp(base + microseconds{120000}), "2023-11-14T22:13:20.120000");
    EXPECT_EQ(compact_utc_stamp(base), "20231114_221320");
    EXPECT_TRUE(std::regex_match(now_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

}  // namespace
}  // namespace tovu
