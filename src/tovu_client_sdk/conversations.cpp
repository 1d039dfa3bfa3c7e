#include "tovu_client_sdk/conversations.hpp"

#include "tovu_client_sdk/store/shared_store.hpp"

namespace tovu {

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
Json ConversationManager::list_conversations_page(int offset, int limit) {
    return store_->list_conversations_page(offset, limit);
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

int ConversationManager::count_conversations() { return store_->count_conversations(); }

int ConversationManager::conversation_row(const std::string& conversation_id) {
    return store_->conversation_row(conversation_id);
}

void ConversationManager::write_conversations(JsonStreamWriter& out) { store_->write_conversations(out); }

void ConversationManager::write_messages(const std::string& conversation_id, JsonStreamWriter& out) {
    store_->write_messages(conversation_id, out);
}

}  // namespace tovu
