/*
 * Builds packs with build_context_pack from literals and temporary files, then checks how each
 * part is cut, ordered and charged. Expected texts come from code_points and join, which never
 * call the library's own UTF-8 functions. The parts draw on one TokenBudget in turn, the hot page
 * before the message digest and the digest before the open files, so what an earlier part spends
 * narrows the later ones. A caller's budget is updated through the pointer it passes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/context/context_pack.hpp"

namespace tovu {
namespace {

// A text of `count` code points cycling through letters of different byte widths, as a list so
// that expectations are built without the code under test.
std::vector<std::string> code_points(size_t count) {
    static const std::vector<std::string> alphabet = {"a", "ж", "Ё", "😀", "я", "€", "🧭", "z"};
    std::vector<std::string> out;
    // The first term walks backwards through the eight letters and i / 8 shifts each block by one:
    // indexes 0, 1, 2 give letters 0, 7, 6, while index 8 gives letter 1. The sequence therefore
    // repeats after 64 characters and not after 8, and a cut misplaced by a few characters, or by
    // one block, shows up as different text.
    for (size_t i = 0; i < count; ++i) out.push_back(alphabet[(i * 7 + i / 8) % alphabet.size()]);
    return out;
}

// Takes the half-open range from `from` up to but not including `to`. A `to` beyond the end is
// harmless, which is how the default joins everything.
std::string join(const std::vector<std::string>& points, size_t from = 0, size_t to = std::string::npos) {
    std::string out;
    for (size_t i = from; i < points.size() && i < to; ++i) out += points[i];
    return out;
}

TEST(ContextPack, RequestAloneGivesTheFullJsonForm) {
    ContextPack pack = build_context_pack({.user_request = "hello"});
    // Five characters count as one token, and 111999 is the total of 120000 less the 8000 kept for
    // the reply and that one. Comparing the whole string also fixes member order and spacing.
    EXPECT_EQ(to_column_json(pack.to_pc_context()),
              R"({"user_request": "hello", "project_meta": {}, "vault_hot": "", "relevant_pages": [], )"
              R"("recent_messages_text": "", "open_files_snippets": [], "tool_results": [], )"
              R"("token_budget": {"max_total": 120000, "used_estimate": 1, "remaining_estimate": 111999}, )"
              R"("version": "tovu_context_pack_v1"})");
}

TEST(ContextPack, JsonFormSharesNothingWithThePack) {
    ContextPack pack = build_context_pack({.user_request = "q", .project = Json{{"path", "/p"}}});
    // The copy is edited at two places, inside a nested object and in a list, as a shallow copy
    // could protect one and still share the other.
    Json form = pack.to_pc_context();
    form["project_meta"]["path"] = "/other";
    form["relevant_pages"].push_back("x");
    EXPECT_EQ(pack.project_meta, (Json{{"path", "/p"}}));
    EXPECT_TRUE(pack.relevant_pages.empty());
}

TEST(ContextPack, LongRequestIsCutByCodePoints) {
    auto points = code_points(20000);
    TokenBudget budget;
    ContextPack pack = build_context_pack({.user_request = join(points), .budget = &budget});
    EXPECT_EQ(pack.user_request, join(points, 0, 16000));
    // The charge is taken after the cut: 16000 characters make 4000 tokens, where the uncut 20000
    // would have made 5000.
    EXPECT_EQ(budget.used, 4000);
    EXPECT_EQ(pack.token_budget["used_estimate"], 4000);
}

TEST(ContextPack, HotPageAtTheCutLimit) {
    test::TempDir dir;
    auto hot = dir.path() / "hot.md";

    auto exact = code_points(8000);
    test::write_file(hot, join(exact));
    EXPECT_EQ(build_context_pack({.user_request = "q", .vault_hot_path = path_text(hot)}).vault_hot, join(exact));

    // Over the limit: head of 4000, the separator, then 3995 of the 4000-character tail, so the
    // character number 4001 and the last five are lost.
    auto over = code_points(8001);
    test::write_file(hot, join(over));
    ContextPack pack = build_context_pack({.user_request = "q", .vault_hot_path = path_text(hot)});
    EXPECT_EQ(pack.vault_hot, join(over, 0, 4000) + "\n...\n" + join(over, 4001, 7996));
    // The request "q" costs 1. The page costs 2000, since 4000 + 5 + 3995 characters is exactly
    // 8000 with the separator counted in.
    EXPECT_EQ(pack.token_budget["used_estimate"], 1 + 2000);

    // A missing file, a folder and an empty path each give an empty page and no error, unlike a
    // file that exists but cannot be read, which throws.
    EXPECT_EQ(build_context_pack({.user_request = "q", .vault_hot_path = path_text(dir.path() / "none.md")}).vault_hot, "");
    EXPECT_EQ(build_context_pack({.user_request = "q", .vault_hot_path = path_text(dir.path())}).vault_hot, "");
    EXPECT_EQ(build_context_pack({.user_request = "q", .vault_hot_path = ""}).vault_hot, "");
}

TEST(ContextPack, MessagesKeepTheLastAndToolResultsTheFirst) {
    Json rows = Json::array();
    for (int i = 1; i <= 25; ++i) rows.push_back({{"role", "assistant"}, {"content", "r" + std::to_string(i)}, {"created_at", "t"}});
    // This is row 26, so the last twenty begin at r7. It has no role, which the digest shows as
    // "user", and its 2500 characters are cut to 2000; with the six of "user: " that makes the
    // 2006 checked below.
    rows.push_back({{"content", std::string(2500, 'x')}});
    Json results = Json::array();
    for (int i = 1; i <= 25; ++i) results.push_back({{"n", i}});

    ContextPack pack = build_context_pack({.user_request = "q", .message_rows = rows, .tool_results = results});
    EXPECT_EQ(pack.recent_messages_text.find("assistant: r7\n"), 0u);
    EXPECT_EQ(pack.recent_messages_text.substr(pack.recent_messages_text.size() - 2006), "user: " + std::string(2000, 'x'));
    ASSERT_EQ(pack.tool_results.size(), 20u);
    EXPECT_EQ(pack.tool_results.front()["n"], 1);
    EXPECT_EQ(pack.tool_results.back()["n"], 20);
}

TEST(ContextPack, OpenFilesTakeTheFirstTwelveMissingOnesIncluded) {
    test::TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 15; ++i) {
        auto path = dir.path() / ("f" + std::to_string(i) + ".txt");
        // File 3 is never written, yet it must keep its place among the twelve with an empty
        // snippet, so that positions still match the list passed in.
        if (i != 3) test::write_file(path, "файл " + std::to_string(i));
        files.push_back(path_text(path));
    }
    ContextPack pack = build_context_pack({.user_request = "q", .open_files = files});
    ASSERT_EQ(pack.open_files_snippets.size(), 12u);
    EXPECT_EQ(pack.open_files_snippets[0].dump(), Json({{"path", files[0]}, {"snippet", "файл 0"}}).dump());
    EXPECT_EQ(pack.open_files_snippets[3]["snippet"], "");
    EXPECT_EQ(pack.open_files_snippets[11]["path"], files[11]);
}

TEST(ContextPack, SharedBudgetBindsTheLimitsAndIsChargedInPlace) {
    test::TempDir dir;
    auto hot = dir.path() / "hot.md";
    auto page = code_points(1000);
    test::write_file(hot, join(page));

    // 100 tokens left: the page is cut to 400 characters plus the separator, whose 101 tokens are
    // refused silently; the digest's 26 are charged; each file then gets 4 x 74 characters.
    TokenBudget budget{.used = 111900};
    Json rows = Json::array({Json{{"role", "user"}, {"content", std::string(100, 'm')}}});
    ContextPack pack = build_context_pack({.user_request = "",
                                           .vault_hot_path = path_text(hot),
                                           .message_rows = rows,
                                           .open_files = std::vector<std::string>{path_text(hot), path_text(hot)},
                                           .budget = &budget});
    EXPECT_EQ(pack.vault_hot, join(page, 0, 200) + "\n...\n" + join(page, 800));
    EXPECT_EQ(pack.recent_messages_text, "user: " + std::string(100, 'm'));
    ASSERT_EQ(pack.open_files_snippets.size(), 2u);
    // After the digest 74 tokens remain, so a file may use 296 characters, 148 from each end. With
    // the separator that is 301 characters, or 75 tokens, which does not fit. The first file is
    // thus not charged and the second gets the same allowance.
    EXPECT_EQ(pack.open_files_snippets[1]["snippet"], join(page, 0, 148) + "\n...\n" + join(page, 852));
    EXPECT_EQ(budget.used, 111926);
    EXPECT_EQ(pack.token_budget.dump(), R"({"max_total":120000,"used_estimate":111926,"remaining_estimate":74})");

    // 10 tokens left: the digest keeps its floor of 500 characters and no file is read.
    TokenBudget nearly_spent{.used = 111990};
    rows[0]["content"] = std::string(1000, 'm');
    pack = build_context_pack({.user_request = "",
                               .message_rows = rows,
                               .open_files = std::vector<std::string>{path_text(hot)},
                               .budget = &nearly_spent});
    // Ten tokens would allow only 40 characters, but the floor gives 500: six for "user: " and 494
    // of the content. That is 125 tokens, which the budget refuses, so `used` stays as it was.
    EXPECT_EQ(pack.recent_messages_text, "user: " + std::string(494, 'm'));
    EXPECT_TRUE(pack.open_files_snippets.empty());
    EXPECT_EQ(nearly_spent.used, 111990);
}

TEST(ContextPack, UnreadableHotPageFailsTheBuild) {
    // The superuser can read the file whatever its mode, so the failure could not be provoked.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    test::TempDir dir;
    auto hot = dir.path() / "hot.md";
    test::write_file(hot, "x");
    std::filesystem::permissions(hot, std::filesystem::perms::none);
    EXPECT_THROW(build_context_pack({.user_request = "q", .vault_hot_path = path_text(hot)}), FileError);
    std::filesystem::permissions(hot, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace tovu
