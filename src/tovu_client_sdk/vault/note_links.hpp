#pragma once
// The links a reader of a note sees: wiki links and embeds ("[[target|label]]", "![[target#heading]]")
// and relative Markdown links ("[text](other.md)", "![](image.png)"), but none inside inline code,
// fenced code blocks or comments ("%%...%%", "<!--...-->"), which show their text as it stands or
// not at all. Fences are told by the indentation of the list item or block quote that holds them,
// so a fence opened in a list item ends at its own closing line, or with the item.
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace tovu::detail {

enum class LinkKind {
    Wiki,      // target: the note's name or path, label, heading and block parts and ".md" dropped
    Markdown,  // target: the destination as written, percent-escapes decoded, "#..." and ".md" dropped
    MarkdownFile,  // the same for a destination not ending in ".md": a link only when it names a file
};

// The target of a wiki link's inner text ("Note|label", "Note#heading"), as for_each_note_link
// gives it; empty for a link to a heading of the same note.
std::string wiki_link_target(std::string_view inner);
// The kind and target of a Markdown link's destination, as for_each_note_link gives them;
// nullopt for a destination outside the vault (a web address) or an empty one.
std::optional<std::pair<LinkKind, std::string>> markdown_link_target(std::string_view destination);

// Calls on_link(kind, target) for every link of the note's text in reading order; links whose
// target is empty once cut (a link to a heading of the same note) are left out.
void for_each_note_link(std::string_view text, const std::function<void(LinkKind, std::string_view)>& on_link);

// The same links with where each stands in the text: a wiki link's `at` is the offset of its
// "[[" and `length` reaches past its "]]"; a Markdown link's `at` is the offset of its "](" and
// `length` is 0.
struct LinkAt {
    LinkKind kind;
    std::string_view target;
    std::size_t at;
    std::size_t length;
};
void for_each_note_link_at(std::string_view text, const std::function<void(const LinkAt&)>& on_link);

}  // namespace tovu::detail
