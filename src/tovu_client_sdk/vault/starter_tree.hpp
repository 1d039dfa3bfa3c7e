#pragma once
// The starter tree of every new vault: its folders and starter files, in the order in which they
// are created and reported.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::detail {

inline constexpr std::array<std::string_view, 34> kStarterFolders = {
    ".obsidian",
    "raw_sources",
    "raw_sources/projects",
    "raw_sources/files",
    "raw_sources/images",
    "raw_sources/videos",
    "raw_sources/documents",
    "raw_sources/code",
    "wiki",
    "wiki/concepts",
    "wiki/entities",
    "wiki/questions",
    "wiki/sources",
    "wiki/sources/images",
    "wiki/sources/videos",
    "wiki/projects",
    "wiki/decisions",
    "wiki/requirements",
    "wiki/tasks",
    "wiki/risks",
    "wiki/contradictions",
    "wiki/gaps",
    "wiki/summaries",
    "wiki/timeline",
    "wiki/meta",
    "wiki/folds",
    "canvas",
    "exports",
    "exports/json",
    "exports/markdown",
    "exports/html",
    "exports/pdf",
    "attachments",
    "_templates",
};

struct StarterFile {
    std::string rel_path;  // "/" separators
    std::string content;   // line feeds, written in text mode
};

// The 13 starter files; the title heads wiki/index.md.
std::vector<StarterFile> starter_files(std::string_view title);

}  // namespace tovu::detail
