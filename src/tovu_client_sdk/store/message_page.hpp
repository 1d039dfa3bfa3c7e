#pragma once
// A page of a conversation's messages and where it begins, so that a reader of a long
// conversation goes back from its end a page at a time (SharedStore::message_page).
#include <cstdint>
#include <optional>
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

// Where a page of a conversation's messages begins; the page before it ends there.
struct MessageCursor {
    std::optional<std::string> created_at;
    std::int64_t rowid = 0;
};
struct MessagePage {
    Json rows;                             // role, content and created_at, in the conversation's order
    std::optional<MessageCursor> earlier;  // where the page begins; none when it holds the first message
};

}  // namespace tovu
