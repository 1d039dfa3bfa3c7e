#pragma once
// The one Markdown renderer of the window, for answers in the chat and notes in the vault: the
// text goes into a rich-text document at a cursor, styled for the dark background. Fenced code
// sits in a framed block of its own with its language's name and a Copy link, its long lines wrap
// inside the block; tables get single borders and padded cells; quotes are set apart; links are
// readable. The Markdown stays the model: copies and exports take it, never the rendered form.
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QTextCursor;

namespace tovu::app {

// A piece of Markdown: fenced code (its language as the fence names it, its text without the
// fences) or the text between fences.
struct MarkdownPart {
    bool code = false;
    std::string language;
    std::string text;
    bool operator==(const MarkdownPart&) const = default;
};

// Splits the text at its fenced code blocks (``` or ~~~, indented at most three blanks, closed by
// a fence of the same character at least as long, or by the end of the text).
std::vector<MarkdownPart> split_fences(const std::string& markdown);

struct MarkdownOptions {
    // The link a code block's Copy goes to, given the block's text; none when not set or when it
    // gives an empty link. The caller's link handler puts the text on the clipboard.
    std::function<QString(const std::string& code)> copy_link;
};

// Inserts the Markdown at the cursor, which ends after it.
void insert_markdown(QTextCursor& cursor, const std::string& markdown, const MarkdownOptions& options = {});

// The colours the rendered text uses, for what is drawn around it.
inline constexpr const char* kCodeBackground = "#0b0e11";
inline constexpr const char* kCodeBorder = "#2b3138";
inline constexpr const char* kLinkColour = "#7dd3fc";

}  // namespace tovu::app
