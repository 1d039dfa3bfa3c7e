/*
 * Covers the pieces a context pack is made of: the token estimate and budget, the cutting of files
 * to a head and a tail, and the digest of recent messages. File tests write raw bytes to a
 * temporary folder and read them back through snippet_file or snippet_file_with_length. A table
 * fixes the cutting rules by hand, and a random test then compares the result with a reference
 * that decodes the whole text first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/context/retrieval.hpp"
#include "tovu_client_sdk/context/token_budget.hpp"

namespace tovu {
namespace {

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TokenBudget, EstimatesOneTokenPerFourCodePoints) {
    struct Case {
        std::string text;
        std::int64_t tokens;
    };
    // The count is divided by four and rounded down, but text that is not empty costs at least
    // one: "a" gives 1, seven emoji give 1 and eight give 2. Byte width plays no part, as eight
    // emoji are 32 bytes and still cost 2.
    std::vector<Case> cases = {
        {"", 0}, {"a", 1}, {"ж", 1}, {"😀😀😀😀😀😀😀", 1}, {"жжжжжжжж", 2}, {repeat("😀", 8), 2},
        {repeat("a", 1000), 250}, {repeat("я", 1000), 250},
    };
    for (const auto& c : cases) EXPECT_EQ(TokenBudget::approx_tokens(c.text), c.tokens) << c.text;
}

TEST(TokenBudget, ChargesOnlyWhatFitsBelowTheReserve) {
    TokenBudget budget;
    EXPECT_EQ(budget.remaining(), 112000);
    // A charge equal to what remains is accepted. The next token is refused without touching
    // `used`, while a charge of zero passes even with nothing left.
    EXPECT_TRUE(budget.charge(112000));
    EXPECT_EQ(budget.remaining(), 0);
    EXPECT_FALSE(budget.charge(1));
    EXPECT_EQ(budget.used, 112000);
    EXPECT_TRUE(budget.charge(0));

    TokenBudget fresh;
    // A negative charge is refused, so it cannot be used to give tokens back.
    EXPECT_FALSE(fresh.charge(-5));
    EXPECT_EQ(fresh.used, 0);

    TokenBudget over{.max_total = 10, .reserved_for_reply = 8, .used = 5};
    // 10 - 8 - 5 is -3, which is reported as zero.
    EXPECT_EQ(over.remaining(), 0);
}

TEST(SnippetFile, CutsByCodePointsKeepingHeadAndTail) {
    struct Case {
        const char* name;
        std::string content;
        size_t max_chars;
        std::string expected;
    };
    const std::string cyr = "абвгдеёжзи";                        // 10 code points, 20 bytes
    const std::string emoji = "😀😁😂🤣😃😄😅😆😉😊";               // 10 code points, 40 bytes
    // The head gets half the limit rounded down and the tail the rest, so 5 gives 2 and 3; the
    // separator comes on top of the limit. Counting follows reading: five letters parted by CR LF
    // are 13 bytes but 9 characters, and a limit of 6 keeps three at each end. Each undecodable
    // byte counts as one replacement character, so fifty stray bytes leave two of them in a tail
    // of two.
    std::vector<Case> cases = {
        {"cyrillic even", cyr, 4, "аб\n...\nзи"},
        {"cyrillic odd: longer tail", cyr, 5, "аб\n...\nжзи"},
        {"emoji even", emoji, 4, "😀😁\n...\n😉😊"},
        {"emoji odd", emoji, 5, "😀😁\n...\n😆😉😊"},
        {"exactly the limit", cyr, 10, cyr},
        {"one over the limit", cyr, 9, "абвг\n...\nеёжзи"},
        {"mixed", "ж😀a" + emoji, 3, "ж\n...\n😉😊"},
        {"zero limit", cyr, 0, "\n...\n"},
        {"line ends read as line feeds", "a\r\nb\rc", 4000, "a\nb\nc"},
        {"undecodable bytes", "x\xffy", 4000, "x\xEF\xBF\xBDy"},
        {"empty file", "", 4, ""},
        {"bad bytes at both ends of a long text", "\xff" "ab" + cyr + "\x80\x80" "cd\xfe", 6,
         "\xEF\xBF\xBD" "ab\n...\ncd\xEF\xBF\xBD"},
        {"bad bytes only in the dropped middle", "ab\xc3(\xff" + emoji + "yz", 4, "ab\n...\nyz"},
        {"a run of stray continuation bytes at the end", "xxxxxxxxxx" + std::string(50, '\x80'), 4,
         "xx\n...\n\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"line ends counted after reading", "a\r\nb\r\nc\r\nd\r\ne", 6, "a\nb\n...\nd\ne"},
        {"wide head, narrow tail", emoji + cyr, 18, "😀😁😂🤣😃😄😅😆😉\n...\nбвгдеёжзи"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.path() / "f.md";
        test::write_file(path, c.content);
        EXPECT_EQ(snippet_file(path, c.max_chars), c.expected) << c.name;
    }
}

// A long text is cut from its two ends alone; whatever stands at their inner edges (a sequence or
// a CR LF split there, stray or undecodable bytes), the snippet and its length must be those of
// cutting the whole decoded text.
TEST(SnippetFile, EndsOfALongTextReadAsTheWholeTextWould) {
    const std::vector<std::string> pieces = {"a", "ж", "😀", "€", "\r\n", "\r", "\n", "\xff", "\x80", "\xe2\x82", "\xf0\x9f"};
    // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
    std::mt19937 random(20);
    test::TempDir dir;
    const auto path = dir.path() / "f.md";
    for (int round = 0; round < 3000; ++round) {
        std::string raw;
        const std::size_t count = random() % 80;
        // Neighbouring pieces may join: "\r" before "\n" becomes one line end, and "\xe2\x82"
        // before "\x80" becomes one valid character. This puts whole and broken sequences at the
        // cut edges.
        for (std::size_t i = 0; i < count; ++i) raw += pieces[random() % pieces.size()];
        const std::size_t max_chars = random() % 12;
        test::write_file(path, raw);
        // The reference reads the complete text, then cuts it by the plain rule. It must not take
        // the shortcut of reading only the ends, or both sides could share a mistake.
        const std::string decoded = replace_invalid_utf8(normalise_newlines(raw));
        const std::size_t length = utf8_length(decoded);
        const std::string expected =
            length <= max_chars ? decoded
                                : utf8_prefix(decoded, max_chars / 2) + "\n...\n" + utf8_suffix(decoded, max_chars - max_chars / 2);
        const FileSnippet snippet = snippet_file_with_length(path, max_chars);
        ASSERT_EQ(snippet.text, expected) << "max_chars " << max_chars << ", round " << round;
        // The reported length is that of the snippet returned, its five separator characters
        // included, and not that of the file.
        ASSERT_EQ(snippet.length, utf8_length(expected)) << "round " << round;
    }
}

TEST(SnippetFile, MissingOrFolderGivesEmptyAndUnreadableFails) {
    test::TempDir dir;
    EXPECT_EQ(snippet_file(dir.path() / "missing.md"), "");
    EXPECT_EQ(snippet_file(dir.path()), "");

    // Placed after the checks above so that those still run for the superuser.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    auto locked = dir.path() / "locked.md";
    test::write_file(locked, "secret");
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(snippet_file(locked), FileError);
    ::chmod(locked.c_str(), 0600);
}

TEST(RecentMessages, DigestsTheLastMessagesOneLineEach) {
    Json rows = Json::array();
    for (int i = 1; i <= 25; ++i) rows.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
    std::string digest = recent_messages_for_context(rows);
    // "user: m25" is nine characters long, so this says the digest ends with it and has no line
    // feed after it. Twenty messages are kept, from m6 on, with nineteen line feeds between them.
    EXPECT_EQ(digest.rfind("user: m25"), digest.size() - 9);
    EXPECT_EQ(digest.find("assistant: m6\nuser: m7\n"), 0u);
    EXPECT_EQ(std::count(digest.begin(), digest.end(), '\n'), 19);

    Json odd = Json::array({
        Json{{"content", "нет роли"}},
        Json{{"role", "assistant"}, {"content", nullptr}},
        Json{{"role", "assistant"}},
        Json{{"role", "user"}, {"content", "две\nстроки"}},
        Json{{"role", "user"}, {"content", repeat("ж", 2500)}},
    });
    // With a limit of four the first row drops out. A null and an absent content both leave just
    // the role, and a line feed inside a message is kept, so one message can span two lines.
    EXPECT_EQ(recent_messages_for_context(odd, 4, 2000),
              "assistant: \nassistant: \nuser: две\nстроки\nuser: " + repeat("ж", 2000));
    EXPECT_EQ(recent_messages_for_context(odd, 20, 3), "user: нет\nassistant: \nassistant: \nuser: две\nuser: жжж");
    EXPECT_EQ(recent_messages_for_context(Json::array()), "");
    // A limit of zero messages is an error, not an empty digest.
    EXPECT_THROW(recent_messages_for_context(odd, 0), Error);
}

}  // namespace
}  // namespace tovu
