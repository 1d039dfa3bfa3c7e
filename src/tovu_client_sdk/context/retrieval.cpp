#include "tovu_client_sdk/context/retrieval.hpp"

#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {

namespace {

// The last `count` code points without walking the whole text: they lie within the last
// 4 x count bytes, and a window that starts on a byte which is not a continuation byte is cut
// into code points exactly as the whole text is. Falls back to the whole text when stray
// continuation bytes at the window's start leave it short.
std::string last_code_points(std::string_view text, std::size_t count) {
    std::size_t start = text.size() > 4 * count ? text.size() - 4 * count : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    std::string_view window = text.substr(start);
    if (utf8_length(window) >= count) return utf8_suffix(window, count);
    return utf8_suffix(text, count);
}

}  // namespace

std::string snippet_file(const fs::path& path, std::size_t max_chars) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    // Undecodable bytes are replaced only in the parts that are kept: each one counts as one code
    // point before and after replacement, so the cut lands where it would on the replaced text,
    // and a large file costs one read rather than several passes.
    std::string text = read_file_bytes(path);
    if (text.find('\r') != std::string::npos) text = normalise_newlines(text);
    std::size_t head = max_chars / 2;
    std::size_t tail = max_chars - head;
    std::string kept = utf8_prefix(text, max_chars);
    if (kept.size() == text.size()) return replace_invalid_utf8(text);
    return replace_invalid_utf8(utf8_prefix(kept, head)) + "\n...\n" + replace_invalid_utf8(last_code_points(text, tail));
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
