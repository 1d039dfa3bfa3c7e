#pragma once
// ConversationManager: conversations and messages, forwarded to the repository unchanged.
//
// Threads: every operation may run on a worker thread beside another thread using the manager;
// each is one repository operation over a connection of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/store/message_page.hpp"

namespace tovu {

namespace fs = std::filesystem;
class SharedStore;
class TOVUAuth;

class ConversationManager {
public:
    ConversationManager(const fs::path& config_dir, std::shared_ptr<SharedStore> store, std::shared_ptr<TOVUAuth> auth);

    std::string new_conversation(const std::optional<std::string>& title = std::nullopt);
    Json add_message(const std::string& conversation_id, const std::string& role, const std::string& content);
    // The conversations that are not deleted, newest first.
    Json list_conversations();
    // A page of list_conversations, its titles filtered when `title_filter` is not empty
    // (SharedStore::list_conversations_page).
    Json list_conversations_page(int offset, int limit, const std::string& title_filter = "",
                                 std::optional<int> counted = std::nullopt);
    // The list's length, and a conversation's row in it or -1 (SharedStore::conversation_row).
    int count_conversations(const std::string& title_filter = "");
    int conversation_row(const std::string& conversation_id, const std::string& title_filter = "",
                         std::optional<int> counted = std::nullopt);
    // A new title (trimmed; a blank one is refused with an Error), and the soft delete of a
    // conversation with its messages. False when no conversation that is not deleted has that id.
    // Conversations are not synchronised: neither queues an event.
    bool rename_conversation(const std::string& conversation_id, const std::string& title);
    bool delete_conversation(const std::string& conversation_id);
    // The title a request gives the conversation it starts: its first line that is not blank,
    // trimmed, cut to kTitleChars characters and then "…".
    static std::string title_from_request(const std::string& request);
    static constexpr std::size_t kTitleChars = 60;
    // Names a conversation after its first request when it still has the default title and no
    // message; false otherwise.
    bool title_new_conversation(const std::string& conversation_id, const std::string& request);
    bool conversation_is_empty(const std::string& conversation_id);
    Json get_messages(const std::string& conversation_id);
    // An existence check and the end of get_messages, each one indexed query (SharedStore).
    bool has_conversation(const std::string& conversation_id);
    Json recent_messages(const std::string& conversation_id, int limit);
    // A page of get_messages that ends just before `before`, the conversation's end first (SharedStore).
    MessagePage message_page(const std::string& conversation_id, const std::optional<MessageCursor>& before, int limit);
    // The same lists written as they are read, memory flat whatever their length (SharedStore).
    void write_conversations(JsonStreamWriter& out);
    void write_messages(const std::string& conversation_id, JsonStreamWriter& out);

    const fs::path& config_dir() const { return config_dir_; }

private:
    fs::path config_dir_;
    std::shared_ptr<TOVUAuth> auth_;  // held for the product family's callers; not used here
    std::shared_ptr<SharedStore> store_;
};

}  // namespace tovu
