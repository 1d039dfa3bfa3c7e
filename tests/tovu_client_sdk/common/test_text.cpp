#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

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

TEST(Utf8, AsciiRunsLongerThanABlockMeetMultiByteCharactersAnywhere) {
    // The decoder skips ASCII eight bytes at a time: put a character and a bad byte at every
    // offset around a block's end.
    for (std::size_t lead = 0; lead < 20; ++lead) {
        const std::string ascii(lead, 'x');
        const std::string text = ascii + "ж" + ascii + "\xFF" + ascii;
        SCOPED_TRACE(lead);
        EXPECT_EQ(utf8_length(text), 3 * lead + 2);
        EXPECT_EQ(utf8_prefix(text, lead + 1), ascii + "ж");
        EXPECT_EQ(utf8_suffix(text, lead + 1), "\xFF" + ascii);
        EXPECT_EQ(replace_invalid_utf8(text), ascii + "ж" + ascii + "\xEF\xBF\xBD" + ascii);
        EXPECT_FALSE(is_valid_utf8(text));
        EXPECT_TRUE(is_valid_utf8(ascii + "ж" + ascii));
    }
}

TEST(Text, WordsAreRunsOfNonWhiteSpace) {
    struct Case {
        std::string text;
        std::size_t words;
    };
    for (const auto& c : std::vector<Case>{{"a  b\tc\n", 3},
                                           {"", 0},
                                           {" \n\t ", 0},
                                           {"привет мир", 2},
                                           {"a\u00a0b\u3000c", 3},
                                           // A white-space character as the last one of the text.
                                           {"a\u3000", 1},
                                           {"слово\u2028", 1},
                                           // Undecodable bytes are characters, not white space.
                                           {"\xFF \xE3\x80", 2},
                                           {"\x1C\x1D\x1E\x1F" "a\u0085b", 2}}) {
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
    }
}

// Letters A-Z alone change, and every byte of a UTF-8 sequence stays, under the locale the window
// sets from the environment as well.
TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(ascii_lower("Content-TYPE: Ärger \xC4\xD6 \xFF /Users/ИВАН"), "content-type: Ärger \xC4\xD6 \xFF /users/ИВАН");
    EXPECT_EQ(ascii_lower(""), "");
    std::setlocale(LC_ALL, before.c_str());
}

TEST(Text, NewlinesAndTrim) {
    EXPECT_EQ(normalise_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tovu
