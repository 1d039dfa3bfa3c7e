#pragma once
// The links a reader of a note sees: wiki links and embeds ("[[target|label]]", "![[target#heading]]")
// and relative Markdown links to notes ("[text](other.md)"), but none inside inline code or fenced
// code blocks, which show their text as it stands.
#include <functional>
#include <string>
#include <string_view>

namespace tovu::detail {

enum class LinkKind {
    Wiki,      // target: the note's name or path, label, heading and block parts and ".md" dropped
    Markdown,  // target: the destination as written, percent-escapes decoded, "#..." and ".md" dropped
};

// Calls on_link(kind, target) for every link of the note's text in reading order; links whose
// target is empty once cut (a link to a heading of the same note) are left out.
void for_each_note_link(std::string_view text, const std::function<void(LinkKind, std::string_view)>& on_link);

}  // namespace tovu::detail
