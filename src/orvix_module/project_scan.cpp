#include "orvix_module/project_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tovu {
namespace {

constexpr char kSeparator = kWindows ? '\\' : '/';

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view value) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Names on POSIX are bytes; JSON texts must be UTF-8.
std::string json_text(std::string text) {
    if (is_valid_utf8(text)) return text;
    return replace_invalid_utf8(text);
}

std::string name_text(const fs::path& name) { return json_text(path_text(name)); }

// Rounds half to even, as the decimal forms the scan's consumers compare against expect.
double round_to(double scaled_value, double scale) { return std::nearbyint(scaled_value) / scale; }

struct Entry {
    fs::path name;
    bool is_dir = false;  // a real folder, not a link to one
    bool is_link_to_dir = false;
};

// The folder's entries in the order the file system lists them; false when it cannot be listed.
bool list_folder(const fs::path& folder, std::vector<Entry>& entries) {
    entries.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        Entry entry{it->path().filename()};
        std::error_code type_ec;
        if (it->is_symlink(type_ec)) {
            entry.is_link_to_dir = it->is_directory(type_ec);
        } else {
            entry.is_dir = it->is_directory(type_ec);
        }
        entries.push_back(std::move(entry));
    }
    return !ec;
}

struct Metadata {
    std::uint64_t size = 0;
    Clock::time_point modified;
    bool regular = false;
};

// Metadata of the file, a symbolic link followed to its target.
bool file_metadata(const fs::path& path, Metadata& out) {
#if defined(_WIN32)
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec) return false;
    out.regular = fs::is_regular_file(status);
    out.size = out.regular ? fs::file_size(path, ec) : 0;
    if (ec) return false;
    auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    out.modified = std::chrono::clock_cast<Clock>(written);
    return true;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    out.regular = S_ISREG(info.st_mode);
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return true;
#endif
}

// UTF-8 decoding that drops undecodable bytes and reads CR LF and lone CR as LF, fed in chunks.
class TextDecoder {
public:
    explicit TextDecoder(std::size_t max_chars) : max_chars_(max_chars) {}

    bool full() const { return chars_ >= max_chars_; }
    std::string take() { return std::move(text_); }

    // Decodes the bytes after what is held back from the previous chunk; an incomplete sequence at
    // the end is held back unless this is the last chunk.
    void feed(std::string_view chunk, bool last) {
        held_.append(chunk);
        std::string_view bytes = held_;
        std::size_t i = 0;
        while (i < bytes.size() && !full()) {
            auto c = static_cast<unsigned char>(bytes[i]);
            if (c < 0x80) {
                ++i;
                if (c == '\n' && after_cr_) {
                    after_cr_ = false;
                    continue;
                }
                after_cr_ = c == '\r';
                append(c == '\r' ? "\n" : std::string_view(bytes.data() + i - 1, 1));
                continue;
            }
            std::size_t need = sequence_length(c);
            if (need == 0) {
                ++i;
                continue;
            }
            if (i + need > bytes.size() && !last) break;
            if (i + need > bytes.size() || !valid_sequence(bytes.substr(i, need))) {
                ++i;  // the lead byte is dropped; its followers are judged one by one
                continue;
            }
            after_cr_ = false;
            append(bytes.substr(i, need));
            i += need;
        }
        held_.erase(0, i);
        if (last || full()) held_.clear();
    }

private:
    static std::size_t sequence_length(unsigned char lead) {
        if (lead >= 0xC2 && lead <= 0xDF) return 2;
        if (lead >= 0xE0 && lead <= 0xEF) return 3;
        if (lead >= 0xF0 && lead <= 0xF4) return 4;
        return 0;
    }

    static bool valid_sequence(std::string_view s) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        for (std::size_t k = 1; k < s.size(); ++k) {
            if ((b(k) & 0xC0) != 0x80) return false;
        }
        // Overlong forms, surrogates and code points above U+10FFFF.
        if (b(0) == 0xE0 && b(1) < 0xA0) return false;
        if (b(0) == 0xED && b(1) > 0x9F) return false;
        if (b(0) == 0xF0 && b(1) < 0x90) return false;
        if (b(0) == 0xF4 && b(1) > 0x8F) return false;
        return true;
    }

    void append(std::string_view character) {
        text_.append(character);
        ++chars_;
    }

    std::size_t max_chars_;
    std::size_t chars_ = 0;
    bool after_cr_ = false;
    std::string held_;
    std::string text_;
};

// Reads the first max_chars characters of an already-checked regular file.
std::string read_text_prefix(const fs::path& path, std::size_t max_chars) {
    if (max_chars == 0) return "";
    TextDecoder decoder(max_chars);
    // Four bytes per character at most, unless bytes are dropped: then further chunks follow.
    std::size_t chunk_size = std::min<std::size_t>(max_chars * 4 + 4, 1 << 16);
    std::string chunk(chunk_size, '\0');
#if defined(_WIN32)
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    while (!decoder.full()) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize n = in.gcount();
        if (in.bad()) return "";
        bool last = n < static_cast<std::streamsize>(chunk.size());
        decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), last);
        if (last) break;
    }
#else
    // Non-blocking, so that a FIFO put in place of the file cannot stall the scan.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "";
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return "";
    }
    while (!decoder.full()) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return "";
        }
        decoder.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), n == 0);
        if (n == 0) break;
    }
    ::close(fd);
#endif
    return decoder.take();
}

std::string relative_child(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent).append(1, kSeparator).append(name);
    return out;
}

bool is_skipped_dir(const std::string& name) { return contains(SKIP_DIRS, name); }

// The member of the walk's map that collects a class's files, or nullptr for text and other.
const char* class_list(const std::string& type) {
    if (type == "binary") return "binary_files";
    if (type == "image") return "images";
    if (type == "audio") return "audio_files";
    if (type == "video") return "video_files";
    if (type == "font") return "fonts";
    return nullptr;
}

Json empty_files_info() {
    return Json{{"project_files", Json::array()}, {"project_tree", Json::array()},
                {"file_contents", Json::object()}, {"file_previews", Json::object()},
                {"binary_files", Json::array()},  {"images", Json::array()},
                {"audio_files", Json::array()},   {"video_files", Json::array()},
                {"fonts", Json::array()},         {"total_files", 0},
                {"total_size_bytes", 0}};
}

}  // namespace

std::string file_extension(std::string_view name) {
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return "";
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < start) return "";
    return ascii_lower(name.substr(dot));
}

std::string _classify_file_extension(std::string_view extension) {
    if (contains(IMAGE_EXTENSIONS, extension)) return "image";
    if (contains(AUDIO_EXTENSIONS, extension)) return "audio";
    if (contains(VIDEO_EXTENSIONS, extension)) return "video";
    if (contains(FONT_EXTENSIONS, extension)) return "font";
    if (contains(BINARY_EXTENSIONS, extension)) return "binary";
    if (contains(TEXT_EXTENSIONS, extension)) return "text";
    return "other";
}

std::string _safe_read_text(const fs::path& path, std::size_t max_chars) {
    try {
        return read_text_prefix(path, max_chars);
    } catch (const std::exception&) {
        return "";
    }
}

Json _collect_files_info(const fs::path& root, const ScanOptions& options) {
    Json info = empty_files_info();
    Json& files = info["project_files"];
    Json& tree = info["project_tree"];
    Json& contents = info["file_contents"];
    Json& previews = info["file_previews"];
    std::int64_t total_files = 0;
    std::uint64_t total_size = 0;
    std::size_t budget = CONTENTS_BUDGET_CHARS;
    const std::int64_t size_limit = options.max_file_size_kb * 1024;
    const auto file_limit = options.max_files;
    auto limit_reached = [&] { return static_cast<std::int64_t>(files.size()) >= file_limit; };

    struct Pending {
        fs::path path;
        std::string relative;
        std::int64_t depth;
    };
    // Depth first, each folder before its subfolders, subfolders in listing order.
    std::vector<Pending> stack{{root, "", 0}};
    std::vector<Entry> entries;
    std::vector<Pending> subfolders;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (folder.depth > options.max_depth) continue;  // deeper folders contribute nothing either
        if (!list_folder(folder.path, entries)) continue;
        tree.push_back(Json{{"path", folder.relative}, {"depth", folder.depth}, {"type", "directory"}});

        subfolders.clear();
        for (const Entry& entry : entries) {
            if (entry.is_link_to_dir) continue;  // listed as a folder, never entered
            std::string name = name_text(entry.name);
            if (entry.is_dir) {
                if (!is_skipped_dir(name)) {
                    subfolders.push_back({folder.path / entry.name, relative_child(folder.relative, name), folder.depth + 1});
                }
                continue;
            }
            if (limit_reached()) continue;
            fs::path path = folder.path / entry.name;
            Metadata meta;
            if (!file_metadata(path, meta)) continue;

            std::string extension = file_extension(name);
            std::string type = _classify_file_extension(extension);
            std::string relative = relative_child(folder.relative, name);
            Json record{{"path", relative},
                        {"name", name},
                        {"extension", extension},
                        {"type", type},
                        {"size_bytes", meta.size},
                        {"size_kb", round_to(static_cast<double>(meta.size) * 100.0 / 1024.0, 100.0)},
                        {"modified", format_timestamp(meta.modified, true)}};
            ++total_files;
            total_size += meta.size;
            if (const char* list = class_list(type)) info[list].push_back(record);
            files.push_back(std::move(record));

            if (type != "text" || !meta.regular) continue;
            // One read serves both the preview and the contents: both are prefixes of the same text.
            bool wants_contents = static_cast<std::int64_t>(meta.size) <= size_limit && budget > 0;
            std::size_t contents_chars = wants_contents ? std::min(CONTENTS_MAX_CHARS, budget) : 0;
            std::string text = _safe_read_text(path, std::max(PREVIEW_CHARS, contents_chars));
            if (text.empty()) continue;
            std::string preview = utf8_prefix(text, PREVIEW_CHARS);
            previews[relative] = std::move(preview);
            if (wants_contents) {
                std::string body = contents_chars >= PREVIEW_CHARS ? std::move(text) : utf8_prefix(text, contents_chars);
                budget -= utf8_length(body);
                contents[relative] = std::move(body);
            }
        }
        if (limit_reached()) break;
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }
    info["total_files"] = total_files;
    info["total_size_bytes"] = total_size;
    return info;
}

std::string _detect_project_type(const fs::path& root) {
    std::vector<Entry> entries;
    if (!list_folder(root, entries)) return "unknown";
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Entry& entry : entries) names.push_back(ascii_lower(path_text(entry.name)));
    auto any = [&](auto&& test) { return std::any_of(names.begin(), names.end(), test); };
    auto has = [&](std::string_view name) { return any([&](const std::string& n) { return n == name; }); };
    auto any_suffix = [&](std::initializer_list<std::string_view> suffixes) {
        return any([&](const std::string& n) {
            return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return n.ends_with(s); });
        });
    };

    if (any_suffix({".uproject"})) return "unreal_engine";
    if (any_suffix({".sln", ".csproj"})) return "dotnet";
    if (has("package.json")) return "nodejs";
    if (has("requirements.txt") || has("pyproject.toml") || has("setup.py")) return "python";
    if (has("go.mod")) return "golang";
    if (has("cargo.toml")) return "rust";
    if (any_suffix({".cpp", ".c", ".h", ".hpp"})) return "cpp";
    if (!names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
            return contains(IMAGE_EXTENSIONS, file_extension(n));
        })) {
        return "assets_only";
    }
    return "unknown";
}

Json _get_git_info(const std::string& project_path) {
    std::error_code ec;
    if (!fs::is_directory(path_from_text(project_path) / ".git", ec)) return nullptr;
    Json info{{"exists", true}};
    struct Command {
        std::vector<std::string> args;
        const char* member;
    };
    const Command commands[] = {
        {{"branch", "--show-current"}, "current_branch"},
        {{"status", "--porcelain"}, "has_changes"},
        {{"log", "--oneline", "-n", "5"}, "recent_commits"},
    };
    for (const Command& command : commands) {
        std::vector<std::string> argv{"git", "-C", project_path};
        argv.insert(argv.end(), command.args.begin(), command.args.end());
        ProcessResult run = run_process(argv, {.timeout_seconds = GIT_TIMEOUT_SECONDS, .hide_console = true});
        // A git that cannot be started or does not answer will not do better on the next command.
        if (!run.started || run.timed_out) break;
        if (run.exit_code != 0) continue;
        // Undecodable bytes (a commit message in another encoding) are shown as U+FFFD.
        std::string output = json_text(std::move(run.out));
        std::string member = command.member;
        if (member == "current_branch") {
            info[member] = trim(output);
        } else if (member == "has_changes") {
            info[member] = !trim(output).empty();
        } else {
            Json lines = Json::array();
            std::string_view rest = output;
            while (!rest.empty()) {
                std::size_t end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!trim(line).empty()) lines.push_back(std::string(line));
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
            info[member] = std::move(lines);
        }
    }
    return info;
}

Json collect_project_context(const std::string& project_path, const ScanOptions& options) {
    std::size_t cut = project_path.find_last_of(kWindows ? "/\\" : "/");
    std::string name = cut == std::string::npos ? project_path : project_path.substr(cut + 1);
    Json context{{"project_path", json_text(project_path)},
                 {"project_name", json_text(name)},
                 {"project_type", "unknown"}};
    Json files = empty_files_info();
    for (auto it = files.begin(); it != files.end(); ++it) context[it.key()] = it.value();
    context["git_info"] = nullptr;
    context["scan_time"] = now_local_timestamp();
    context["scan_limits"] = Json{{"max_files", options.max_files},
                                  {"max_file_size_kb", options.max_file_size_kb},
                                  {"max_depth", options.max_depth}};

    fs::path root = path_from_text(project_path);
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(root, ec)) {
        context["error"] = "Directory not found: " + json_text(project_path);
        return context;
    }
    try {
        context["project_type"] = _detect_project_type(root);
    } catch (const std::exception&) {
        // Listing failures already give "unknown"; anything else leaves the default too.
    }
    try {
        Json walked = _collect_files_info(root, options);
        for (auto it = walked.begin(); it != walked.end(); ++it) context[it.key()] = std::move(it.value());
    } catch (const std::exception& e) {
        context["error"] = std::string("collect_files_info failed: ") + json_text(e.what());
    }
    try {
        context["git_info"] = _get_git_info(project_path);
    } catch (const std::exception&) {
        // Whatever git left behind is dropped with it; the scan itself stands.
    }
    return context;
}

std::vector<std::string> get_project_directory_contents(const std::string& project_path,
                                                        const DirectoryContentsOptions& options) {
    std::vector<std::string> lines;
    fs::path root = path_from_text(project_path);
    std::error_code ec;
    if (project_path.empty() || !fs::is_directory(root, ec)) return lines;

    struct Named {
        std::string name;  // as listed, for sorting by code point (UTF-8 byte order is code point order)
        fs::path path;
        bool folder = false;     // shown with "/"
        bool enterable = false;  // a real folder, not a link to one
    };
    auto sorted = [](const fs::path& folder, std::vector<Named>& out) {
        std::vector<Entry> entries;
        out.clear();
        if (!list_folder(folder, entries)) return false;
        for (Entry& e : entries) {
            out.push_back({path_text(e.name), folder / e.name, e.is_dir || e.is_link_to_dir, e.is_dir});
        }
        std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
        return true;
    };
    auto line_for = [](const Named& n, std::string_view indent) {
        return std::string(indent) + json_text(n.name) + (n.folder ? "/" : "");
    };

    std::vector<Named> top;
    if (!sorted(root, top)) return {"(нет доступа к папке)"};
    const std::size_t max_top = static_cast<std::size_t>(std::max<std::int64_t>(options.max_entries, 0));
    std::vector<Named> second, third;
    for (std::size_t i = 0; i < top.size() && i < max_top; ++i) {
        const Named& entry = top[i];
        lines.push_back(line_for(entry, ""));
        if (!entry.folder || options.depth <= 1 || !entry.enterable) continue;
        if (!sorted(entry.path, second)) {
            lines.push_back(json_text(entry.name) + " (нет доступа)");
            continue;
        }
        for (std::size_t j = 0; j < second.size() && j < 80; ++j) {
            lines.push_back(line_for(second[j], "  "));
            if (!second[j].folder || options.depth <= 2 || !second[j].enterable) continue;
            if (!sorted(second[j].path, third)) continue;
            for (std::size_t k = 0; k < third.size() && k < 25; ++k) lines.push_back(line_for(third[k], "    "));
        }
    }
    return lines;
}

}  // namespace tovu
