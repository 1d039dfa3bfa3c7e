#include <gtest/gtest.h>

#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

TEST(Utf8, LengthsAndCutsCountCodePoints) {
    const std::string text = "Привет😀!";  // 6 Cyrillic letters, one emoji, one ASCII
    EXPECT_EQ(utf8_length(text), 8u);
    EXPECT_EQ(utf8_prefix(text, 6), "Привет");
    EXPECT_EQ(utf8_prefix(text, 7), "Привет😀");
    EXPECT_EQ(utf8_prefix(text, 100), text);
    EXPECT_EQ(utf8_suffix(text, 2), "😀!");
    EXPECT_EQ(utf8_substr(text, 1, 2), "ри");
    EXPECT_EQ(utf8_prefix(text, 0), "");
}

TEST(Utf8, InvalidBytesAreReplacedOneByOne) {
    EXPECT_FALSE(is_valid_utf8("a\xC3"));
    EXPECT_EQ(replace_invalid_utf8("a\xC3(b\xFF"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
    EXPECT_TRUE(is_valid_utf8("ок"));
}

TEST(Text, NewlinesAndTrim) {
    EXPECT_EQ(normalise_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tovu
