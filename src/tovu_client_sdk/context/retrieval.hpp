#pragma once
// The two text sources of a context pack: bounded file snippets and the digest of recent messages.
#include <cstddef>
#include <filesystem>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

// The file's text (UTF-8, undecodable bytes as U+FFFD, CR LF and lone CR as LF); when it is
// longer than max_chars code points: the first max_chars/2, "\n...\n", and the last
// max_chars - max_chars/2. "" when the path names no regular file; a file that exists but cannot
// be read throws FileError.
std::string snippet_file(const fs::path& path, std::size_t max_chars = 4000);

// snippet_file with the snippet's length in code points, for a caller that goes on to cut or
// count it: the count comes from the cut without another walk over the text.
struct FileSnippet {
    std::string text;
    std::size_t length = 0;
};
FileSnippet snippet_file_with_length(const fs::path& path, std::size_t max_chars = 4000);

// How many of a conversation's last messages the context pack's digest shows: a caller reads only
// these from the store (ConversationManager::recent_messages).
inline constexpr std::size_t kRecentMessagesInContext = 20;

// One line per message of the last max_items: role ("user" when the map has none), ": ", and the
// first max_chars_each code points of its content; lines joined by a single line feed.
// max_items below 1 throws tovu::Error.
std::string recent_messages_for_context(const Json& messages, std::size_t max_items = kRecentMessagesInContext,
                                        std::size_t max_chars_each = 2000);

}  // namespace tovu
