#include "tovu_client_sdk/vault/starter_tree.hpp"

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::detail {

std::vector<StarterFile> starter_files(std::string_view title) {
    // The three .obsidian files let the same folder be opened as a vault by the Obsidian app.
    const Json app = {{"alwaysUpdateLinks", true}, {"newFileLocation", "folder"}, {"newFileFolderPath", "wiki"}};
    const Json appearance = {{"theme", "obsidian"}, {"cssTheme", ""}};
    const Json graph = {{"collapse-filter", false}, {"search", ""}, {"showTags", true}, {"showAttachments", false}};
    return {
        {"wiki/index.md", "# " + std::string(title) +
                              "\n\nStart here. Link notes with `[[wikilinks]]`.\n\n## Sections\n\n- [[wiki/hot]]\n- "
                              "[[wiki/log]]\n"},
        {"wiki/hot.md", "# hot\n\nCurrent high-value context cache for this vault.\n"},
        {"wiki/log.md", "# log\n\nChronological session and ingestion log.\n"},
        {"wiki/concepts/_index.md", "# Concepts\n\n"},
        {"wiki/entities/_index.md", "# Entities\n\n"},
        {"wiki/questions/_index.md", "# Questions\n\n"},
        {"wiki/sources/_index.md", "# Sources\n\n"},
        // {{title}} stays literal: the note application fills it in when a note is made from it.
        {"_templates/concept.md", "---\ntype: concept\n---\n\n# {{title}}\n\n## Summary\n\n## Links\n\n"},
        {"_templates/entity.md", "---\ntype: entity\n---\n\n# {{title}}\n\n## Notes\n\n## Links\n\n"},
        {"_templates/source.md", "---\ntype: source\n---\n\n# {{title}}\n\n## Extract\n\n## Derived pages\n\n"},
        {".obsidian/app.json", to_file_json(app)},
        {".obsidian/appearance.json", to_file_json(appearance)},
        {".obsidian/graph.json", to_file_json(graph)},
    };
}

}  // namespace tovu::detail
