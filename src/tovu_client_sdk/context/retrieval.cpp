#include "tovu_client_sdk/context/retrieval.hpp"

#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {

namespace {

// The last `count` code points, undecodable bytes replaced, without walking the whole text:
// counted from the end when that part is valid UTF-8. Otherwise they lie within the last
// 4 x count bytes, and a window that starts on a byte which is not a continuation byte is cut
// into code points exactly as the whole text is; when stray continuation bytes at the window's
// start leave it short, the whole text is walked.
std::string last_code_points(std::string_view text, std::size_t count) {
    const std::string_view end = text.substr(utf8_offset_from_end(text, count));
    if (is_valid_utf8(end)) return std::string(end);
    std::size_t start = text.size() > 4 * count ? text.size() - 4 * count : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    std::string_view window = text.substr(start);
    if (utf8_length(window) >= count) return replace_invalid_utf8(utf8_suffix(window, count));
    return replace_invalid_utf8(utf8_suffix(text, count));
}

}  // namespace

// The text with undecodable bytes replaced; checked first, as most texts have none and a check
// costs less than a copy made one character at a time.
std::string decoded(std::string_view text) {
    return is_valid_utf8(text) ? std::string(text) : replace_invalid_utf8(text);
}

// Line ends translated only where a CR stands.
std::string with_line_feeds(std::string_view text) {
    return text.find('\r') == std::string_view::npos ? std::string(text) : normalise_newlines(text);
}

FileSnippet snippet_file_with_length(const fs::path& path, std::size_t max_chars) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    // Undecodable bytes are replaced only in the parts that are kept: each one counts as one code
    // point before and after replacement, so the cut lands where it would on the replaced text,
    // and a large file costs one read rather than several passes.
    const std::string text = read_file_bytes(path);
    const std::size_t head = max_chars / 2;
    const std::size_t tail = max_chars - head;
    // No code point takes more than 4 bytes, nor a CR LF more than 2, so a text of more than
    // 4 bytes per kept character is cut whatever its line ends: only its two ends are decoded.
    // Each end is taken with 4 bytes to spare, so that a sequence or a CR LF split at its inner
    // edge never reaches the characters kept; there both ends read as the whole text does.
    const std::string_view all = text;
    if (all.size() > 8 && max_chars < (all.size() - 8) / 4) {
        const std::string start = with_line_feeds(all.substr(0, 4 * head + 4));
        const std::string end = with_line_feeds(all.substr(all.size() - (4 * tail + 4)));
        std::string snippet = decoded(std::string_view(start).substr(0, utf8_offset(start, head)));
        snippet += "\n...\n";
        snippet += last_code_points(end, tail);
        return {std::move(snippet), max_chars + 5};
    }
    const std::string lines = with_line_feeds(all);
    const std::string_view whole = lines;
    const std::size_t head_end = utf8_offset(whole, head);
    if (head_end + utf8_offset(whole.substr(head_end), tail) == whole.size()) {
        std::string kept = decoded(whole);
        const std::size_t length = utf8_length(kept);
        return {std::move(kept), length};
    }
    std::string snippet = decoded(whole.substr(0, head_end));
    snippet += "\n...\n";
    snippet += last_code_points(whole, tail);
    return {std::move(snippet), max_chars + 5};
}

std::string snippet_file(const fs::path& path, std::size_t max_chars) {
    return snippet_file_with_length(path, max_chars).text;
}

std::string recent_messages_for_context(const Json& messages, std::size_t max_items, std::size_t max_chars_each) {
    if (max_items < 1) throw Error("recent_messages_for_context: max_items must be at least 1");
    if (!messages.is_array() || messages.empty()) return "";
    std::size_t first = messages.size() > max_items ? messages.size() - max_items : 0;
    std::string out;
    for (std::size_t i = first; i < messages.size(); ++i) {
        const Json& message = messages[i];
        std::string role = "user";
        std::string content;
        if (message.is_object()) {
            auto r = message.find("role");
            if (r != message.end()) role = to_text(*r);
            auto c = message.find("content");
            if (c != message.end() && !is_empty(*c)) content = utf8_prefix(to_text(*c), max_chars_each);
        }
        if (i != first) out += '\n';
        out += role;
        out += ": ";
        out += content;
    }
    return out;
}

}  // namespace tovu
