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
    // Turns read later that come before the first one, as a long conversation is read back.
    void prepend(std::vector<TranscriptEntry> earlier);
    void clear() {
        entries_.clear();
        prepended_ = 0;
    }
    // A turn's number, which prepending never changes (the turns put in front count below zero),
    // so that what names a turn in the rendered chat keeps naming it.
    long long number_of(std::size_t index) const { return static_cast<long long>(index) - static_cast<long long>(prepended_); }
    // The turn of that number, nullptr when there is none.
    const TranscriptEntry* numbered(long long number) const;
    // The whole chat text: every entry's prefix, body and suffix in order.
    std::string text() const;
    const std::vector<TranscriptEntry>& entries() const { return entries_; }
    // Marks (or unmarks) the last request; false when there is none.
    bool mark_last_request(bool unanswered);

private:
    std::vector<TranscriptEntry> entries_;
    std::size_t prepended_ = 0;
};

}  // namespace tovu::app
