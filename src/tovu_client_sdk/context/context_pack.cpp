/*
 * Assembles the context for a request from its parts, in a fixed order, under one token budget.
 * The request, the hot file, the recent messages and the open files are each cut to a limit and
 * then charged, so earlier parts leave less room for later ones. Project data and tool results are
 * added without a charge.
 */
#include "tovu_client_sdk/context/context_pack.hpp"

#include <algorithm>
#include <cstdint>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

constexpr std::size_t kMaxRequestChars = 16000;
constexpr std::size_t kMaxHotChars = 8000;
// Limits named Chars and the messages cap count code points, while kMinRemainingForFile counts
// tokens.
constexpr std::int64_t kMinMessagesCap = 500;
constexpr std::size_t kMaxOpenFiles = 12;
constexpr std::int64_t kMinRemainingForFile = 50;
constexpr std::size_t kMaxFileChars = 4000;
constexpr std::size_t kMaxToolResults = 20;

// Four characters per token left in the budget, but never more than `ceiling`.
std::size_t chars_left(const TokenBudget& budget, std::size_t ceiling) {
    // With 1000 tokens left and a ceiling of 8000, the result is 4000.
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ceiling), 4 * budget.remaining()));
}

}  // namespace

Json ContextPack::to_pc_context() const {
    Json out = Json::object();
    out["user_request"] = user_request;
    out["project_meta"] = project_meta;
    out["vault_hot"] = vault_hot;
    out["relevant_pages"] = relevant_pages;
    out["recent_messages_text"] = recent_messages_text;
    out["open_files_snippets"] = open_files_snippets;
    out["tool_results"] = tool_results;
    out["token_budget"] = token_budget;
    // The version comes from a constant and not from a field of the pack.
    out["version"] = kContextPackVersion;
    return out;
}

ContextPack build_context_pack(const ContextPackOptions& options) {
    TokenBudget fresh;
    // A budget passed in is charged in place, so the caller sees what was used and earlier charges
    // reduce the room here.
    TokenBudget& budget = options.budget ? *options.budget : fresh;
    ContextPack pack;

    pack.user_request = utf8_prefix(options.user_request, kMaxRequestChars);
    budget.charge(TokenBudget::approx_tokens(pack.user_request));

    if (options.project.is_object()) pack.project_meta = options.project;

    if (options.vault_hot_path && !options.vault_hot_path->empty()) {
        FileSnippet snippet = snippet_file_with_length(path_from_text(*options.vault_hot_path), chars_left(budget, kMaxHotChars));
        std::size_t length = snippet.length;
        // The snippet can come back longer than the limit asked for. At 8020 code points, the last
        // 20 are cut off.
        if (length > kMaxHotChars) {
            // The snippet is valid UTF-8 (undecodable bytes are replaced in it): counting from its
            // end skips the thousands of code points before the cut.
            snippet.text.resize(utf8_offset_from_end(snippet.text, length - kMaxHotChars));
            length = kMaxHotChars;
        }
        pack.vault_hot = std::move(snippet.text);
        // Uses the length already known, which saves counting the code points again.
        budget.charge(TokenBudget::approx_tokens_of_length(length));
    }

    if (options.message_rows.is_array() && !options.message_rows.empty()) {
        std::string digest = recent_messages_for_context(options.message_rows);
        // Messages get at least 500 characters even when the budget is nearly spent: 100 tokens
        // left would allow 400, so 500 applies.
        auto cap = std::max<std::int64_t>(kMinMessagesCap, 4 * budget.remaining());
        pack.recent_messages_text = utf8_prefix(digest, static_cast<std::size_t>(cap));
        budget.charge(TokenBudget::approx_tokens(pack.recent_messages_text));
    }

    if (options.open_files) {
        std::size_t count = std::min(options.open_files->size(), kMaxOpenFiles);
        for (std::size_t i = 0; i < count; ++i) {
            // Checked before each file, since each one lowers what is left. At the minimum of 50
            // tokens a file may still ask for 200 characters.
            if (budget.remaining() < kMinRemainingForFile) break;
            const std::string& path = (*options.open_files)[i];
            std::string snippet = snippet_file(path_from_text(path), chars_left(budget, kMaxFileChars));
            budget.charge(TokenBudget::approx_tokens(snippet));
            pack.open_files_snippets.push_back(Json{{"path", path}, {"snippet", std::move(snippet)}});
        }
    }

    if (options.tool_results.is_array()) {
        // Keeps the first 20 results in their given order and drops the rest.
        std::size_t count = std::min(options.tool_results.size(), kMaxToolResults);
        for (std::size_t i = 0; i < count; ++i) pack.tool_results.push_back(options.tool_results[i]);
    }

    // Read last, so that the figures include every charge made above.
    pack.token_budget = Json{{"max_total", budget.max_total},
                             {"used_estimate", budget.used},
                             {"remaining_estimate", budget.remaining()}};
    return pack;
}

}  // namespace tovu
