#include "tovu_client_sdk/conversations.hpp"

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

// Shared ownership keeps the store alive as long as this manager, even when its creator lets go
// first.
ConversationManager::ConversationManager(const fs::path& config_dir, std::shared_ptr<SharedStore> store,
                                         std::shared_ptr<TOVUAuth> auth)
    : config_dir_(config_dir), auth_(std::move(auth)), store_(std::move(store)) {}

std::string ConversationManager::new_conversation(const std::optional<std::string>& title) {
    return store_->new_conversation(title);
}

Json ConversationManager::add_message(const std::string& conversation_id, const std::string& role,
                                      const std::string& content) {
    return store_->add_message(conversation_id, role, content);
}

Json ConversationManager::list_conversations() { return store_->list_conversations(); }
Json ConversationManager::list_conversations_page(int offset, int limit, const std::string& title_filter,
                                                  std::optional<int> counted) {
    return store_->list_conversations_page(offset, limit, title_filter, counted);
}

bool ConversationManager::rename_conversation(const std::string& conversation_id, const std::string& title) {
    std::string text = trim(title);
    if (text.empty()) throw Error("a conversation's title cannot be blank");
    return store_->rename_conversation(conversation_id, text);
}

bool ConversationManager::delete_conversation(const std::string& conversation_id) {
    return store_->delete_conversation(conversation_id);
}

std::string ConversationManager::title_from_request(const std::string& request) {
    std::size_t start = 0;
    std::string line;
    while (start <= request.size()) {
        std::size_t end = request.find('\n', start);
        line = trim(request.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty() || end == std::string::npos) break;
        start = end + 1;
    }
    if (line.empty()) return SharedStore::kDefaultConversationTitle;
    if (utf8_length(line) <= kTitleChars) return line;
    return trim(utf8_prefix(line, kTitleChars)) + "\u2026";
}

bool ConversationManager::title_new_conversation(const std::string& conversation_id, const std::string& request) {
    return store_->title_new_conversation(conversation_id, title_from_request(request));
}

bool ConversationManager::conversation_is_empty(const std::string& conversation_id) {
    return store_->conversation_is_empty(conversation_id);
}

Json ConversationManager::get_messages(const std::string& conversation_id) {
    return store_->get_messages(conversation_id);
}

bool ConversationManager::has_conversation(const std::string& conversation_id) {
    return store_->has_conversation(conversation_id);
}

Json ConversationManager::recent_messages(const std::string& conversation_id, int limit) {
    return store_->recent_messages(conversation_id, limit);
}

MessagePage ConversationManager::message_page(const std::string& conversation_id,
                                              const std::optional<MessageCursor>& before, int limit) {
    return store_->message_page(conversation_id, before, limit);
}

int ConversationManager::count_conversations(const std::string& title_filter) {
    return store_->count_conversations(title_filter);
}

int ConversationManager::conversation_row(const std::string& conversation_id, const std::string& title_filter,
                                          std::optional<int> counted) {
    return store_->conversation_row(conversation_id, title_filter, counted);
}

// The writer stays the caller's and takes the output in place of a returned Json.
void ConversationManager::write_conversations(JsonStreamWriter& out) { store_->write_conversations(out); }

void ConversationManager::write_messages(const std::string& conversation_id, JsonStreamWriter& out) {
    store_->write_messages(conversation_id, out);
}

}  // namespace tovu
