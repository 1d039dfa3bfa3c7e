#pragma once
// The project scanner: what a project folder holds (files with their classes, previews and bounded
// contents of text files, media and binary assets), what kind of project it is, and the state of
// its git repository. Include it through orvix_module/pc_context.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

namespace fs = std::filesystem;

// Folder names that are never entered, at any level; matched exactly, letter case included.
inline constexpr std::string_view SKIP_DIRS[] = {"target", "build", ".git", "node_modules", "dist",
                                                 "venv", ".venv", ".next", "__pycache__"};

inline constexpr std::string_view IMAGE_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".ico"};
inline constexpr std::string_view AUDIO_EXTENSIONS[] = {".mp3", ".wav", ".ogg", ".flac", ".m4a"};
inline constexpr std::string_view VIDEO_EXTENSIONS[] = {".mp4", ".webm", ".mkv", ".avi", ".mov"};
inline constexpr std::string_view FONT_EXTENSIONS[] = {".ttf", ".otf", ".woff", ".woff2"};
inline constexpr std::string_view BINARY_EXTENSIONS[] = {".exe", ".dll", ".so", ".dylib", ".bin", ".dat", ".db"};
inline constexpr std::string_view TEXT_EXTENSIONS[] = {
    ".txt", ".md", ".json", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".xml", ".html", ".css", ".js", ".jsx", ".ts",
    ".tsx", ".py", ".rs", ".go", ".java", ".c", ".h", ".cpp", ".hpp", ".cs", ".sh", ".bat", ".ps1"};

inline constexpr std::int64_t DEFAULT_MAX_FILES = 80;
inline constexpr std::int64_t DEFAULT_MAX_FILE_SIZE_KB = 128;
inline constexpr std::int64_t DEFAULT_MAX_DEPTH = 4;
inline constexpr std::size_t CONTENTS_BUDGET_CHARS = 120000;  // contents of all files of one scan
inline constexpr std::size_t CONTENTS_MAX_CHARS = 8000;       // contents of one file
inline constexpr std::size_t PREVIEW_CHARS = 500;
inline constexpr std::int64_t PROJECT_CONTENTS_MAX_ENTRIES = 500;
inline constexpr std::int64_t PROJECT_CONTENTS_MAX_DEPTH = 3;
inline constexpr double GIT_TIMEOUT_SECONDS = 6;

struct ScanOptions {
    std::int64_t max_files = DEFAULT_MAX_FILES;
    std::int64_t max_file_size_kb = DEFAULT_MAX_FILE_SIZE_KB;  // contents only for files up to this × 1024 bytes
    std::int64_t max_depth = DEFAULT_MAX_DEPTH;                // nesting level of the deepest folder listed
};

// The project context map (project_path, project_name, project_type, project_files, project_tree,
// file_contents, file_previews, binary_files, images, audio_files, video_files, fonts, total_files,
// total_size_bytes, git_info, scan_time, scan_limits and, after a failure, error). Never throws.
Json collect_project_context(const std::string& project_path, const ScanOptions& options = {});

// The walk: a map of project_files through total_size_bytes (the eleven members, in map order).
// Folders reached through a symbolic link are never entered.
Json _collect_files_info(const fs::path& root, const ScanOptions& options = {});

// "unreal_engine", "dotnet", "nodejs", "python", "golang", "rust", "cpp", "assets_only" or "unknown".
std::string _detect_project_type(const fs::path& root);

// "text", "image", "audio", "video", "font", "binary" or "other" for a lower-case extension
// with its dot (".md"); the empty extension is "other".
std::string _classify_file_extension(std::string_view extension);

// A file whose name marks it as a key or a credential (*.pem, *.key, id_* private keys, .env*,
// *.p12, credential and token files): the scan lists it by name and never reads it.
bool _holds_secrets(std::string_view name);

// The extension of a file name: from its last dot, lower-cased; dots at the very start of the name
// do not count (".gitignore" has none, ".env.local" has ".local").
std::string file_extension(std::string_view name);

// null without a .git folder; else {exists, current_branch, has_changes, recent_commits}, each of
// the last three only when its git command succeeded.
Json _get_git_info(const std::string& project_path);

// The first `max_chars` characters of the file as UTF-8 text, undecodable bytes dropped, CR LF and
// lone CR read as LF (a byte-order mark stays as U+FEFF). Only regular files are read; any failure
// gives the empty text.
std::string _safe_read_text(const fs::path& path, std::size_t max_chars = CONTENTS_MAX_CHARS);

struct DirectoryContentsOptions {
    std::int64_t max_entries = PROJECT_CONTENTS_MAX_ENTRIES;  // top-level names listed
    std::int64_t depth = PROJECT_CONTENTS_MAX_DEPTH;          // 1: top level only; 3 at most counts
};

// The folder's names sorted by code point, one line each, folders with "/" and their own names
// indented below them (80 per folder on the second level, 25 on the third).
std::vector<std::string> get_project_directory_contents(const std::string& project_path,
                                                        const DirectoryContentsOptions& options = {});

}  // namespace tovu
