#pragma once
// ChatTranscript: the chat as plain text, kept as turns. The chat view is rendered from it, and
// artifacts and exports take its text, so what is saved is exactly what the chat said, never the
// rendered form.
#include <cstddef>
#include <string>
#include <vector>

#include "clients/tovu_workspace/chat_flow.hpp"

namespace tovu::app {

struct TranscriptEntry {
    Turn turn = Turn::Note;
    std::string prefix;  // "You: ", "TOVU: ", "user: "
    std::string body;    // the turn's own text (an answer is Markdown)
    std::string suffix;  // the line feeds after it
    bool unanswered = false;  // a request whose send failed; shown marked, never part of the text
    std::string details;      // shown on demand (a tool step's action and result); never part of the text
};

class ChatTranscript {
public:
    void append(TranscriptEntry entry) { entries_.push_back(std::move(entry)); }
    void clear() { entries_.clear(); }
    // The whole chat text: every entry's prefix, body and suffix in order.
    std::string text() const;
    const std::vector<TranscriptEntry>& entries() const { return entries_; }
    // Marks (or unmarks) the last request; false when there is none.
    bool mark_last_request(bool unanswered);

private:
    std::vector<TranscriptEntry> entries_;
};

}  // namespace tovu::app
