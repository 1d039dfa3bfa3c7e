#include "tovu_client_sdk/context/retrieval.hpp"

#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {

std::string snippet_file(const fs::path& path, std::size_t max_chars) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    std::string text = read_text_file(path, Utf8Errors::Replace);
    std::size_t length = utf8_length(text);
    if (length <= max_chars) return text;
    std::size_t head = max_chars / 2;
    std::size_t tail = max_chars - head;
    return utf8_prefix(text, head) + "\n...\n" + utf8_substr(text, length - tail);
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
