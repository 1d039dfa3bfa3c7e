/*
 * Looks a tool up by name, runs it on the request's JSON parameters and turns its result or
 * exception into a reply. Each call wraps the root and the parameters in a ToolRun, which picks
 * the target paths, resolves them and refuses those outside the root before a tool touches the
 * disk. The tools report refusals by throwing ToolFailure, and BridgeTools::run catches these
 * together with file system errors. No state is kept between calls apart from the root folder.
 */
#include "standins/bridge_tools.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <stdexcept>

#include "orvix_module/pc_context.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu::standin {
namespace {

constexpr std::size_t kDefaultReadChars = 200000;
// Larger files are passed over by the search; one of exactly 2097152 bytes is still read.
constexpr std::uintmax_t kMaxSearchFileBytes = 2 * 1024 * 1024;
constexpr long long kDefaultSearchResults = 100;
constexpr long long kMaxSearchResults = 1000;
// Bounds the line's text only; the path and line number in front of it come on top.
constexpr std::size_t kMatchLineChars = 200;

// A refusal of the tool request: becomes {"success": false, "error": message}.
class ToolFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Null counts as absent. An optional text that is absent comes back as "", just like one given
// empty, and a required text may be empty too: callers that cannot work with "" test for it
// themselves.
std::string text_parameter(const Json& parameters, const char* key, bool required) {
    auto it = parameters.find(key);
    if (it == parameters.end() || it->is_null()) {
        if (required) throw ToolFailure(std::string("Parameter '") + key + "' is required");
        return "";
    }
    if (!it->is_string()) throw ToolFailure(std::string("Parameter '") + key + "' must be a string");
    return it->get<std::string>();
}

// Both bounds are inclusive and a value outside them is refused, not clamped: max_results 1001
// fails. The fallback is not checked against the bounds.
long long integer_parameter(const Json& parameters, const char* key, long long fallback, long long low, long long high) {
    auto it = parameters.find(key);
    if (it == parameters.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) throw ToolFailure(std::string("Parameter '") + key + "' must be an integer");
    // An unsigned number too large for long long turns negative here and then fails the lower
    // bound, which is 1 for the present callers.
    long long value = it->get<long long>();
    if (value < low || value > high) {
        throw ToolFailure(std::string("Parameter '") + key + "' must lie between " + std::to_string(low) + " and " +
                          std::to_string(high));
    }
    return value;
}

// Compares the last name alone, exactly and with case, so a listed folder is skipped at whatever
// depth it lies.
bool skipped_folder(const fs::path& name) {
    std::string n = path_text(name);
    return std::find(std::begin(SKIP_DIRS), std::end(SKIP_DIRS), n) != std::end(SKIP_DIRS);
}

// The path of a file: address (file:///p, file://localhost/p, file:p, escapes decoded); web
// addresses are refused: the stand-in has no network. Other texts come back as they are.
std::string file_address_path(const std::string& text) {
    std::string lower = ascii_lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
        throw ToolFailure("The bridge stand-in reaches no network: " + text);
    }
    if (lower.rfind("file:", 0) != 0) return text;
    std::string rest = text.substr(5);
    if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
        std::size_t slash = rest.find('/');
        std::string host = rest.substr(0, slash);
        if (!host.empty() && ascii_lower(host) != "localhost") throw ToolFailure("File address on another host: " + text);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    std::string out;
    // "a%20b" becomes "a b": the two digits are read as hexadecimal and skipped. A percent sign
    // without two hexadecimal digits after it, as in "50%", is kept as it is. Decoding comes
    // before the root check, so an escaped ".." is resolved like a plain one.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

// Made only by ToolRun::targets, after the root check; tools take their paths from here and need
// no check of their own.
struct Target {
    fs::path path;     // canonical
    std::string shown;  // relative to the root, for replies
};

// Holds references to the root and the parameters, so it must not outlive the call it was made
// for.
class ToolRun {
public:
    ToolRun(const fs::path& root, const Json& parameters) : root_(root), parameters_(parameters) {}

    // The request's target paths: the first non-empty of the keys a bridge takes a file from (a
    // list gives one path per member, a file: address its path); the root itself when
    // `fallback_to_root` and none is given.
    std::vector<Target> targets(bool fallback_to_root) const {
        std::vector<std::string> given;
        // The order of the keys is their precedence. With file_path "" and path ["a", "", "b"],
        // the first key yields nothing and the targets are a and b.
        for (const char* key : {"file_path", "path", "directory_path", "file", "target_file", "target", "image",
                                "image_path", "url"}) {
            auto it = parameters_.find(key);
            if (it == parameters_.end() || it->is_null()) continue;
            if (it->is_array()) {
                for (const auto& item : *it) {
                    if (!item.is_string()) throw ToolFailure(std::string("Parameter '") + key + "' must hold strings");
                    given.push_back(item.get<std::string>());
                }
            } else {
                given.push_back(text_parameter(parameters_, key, false));
            }
            // Done within the loop, so that a key holding only empty texts gives way to the next
            // one.
            given.erase(std::remove(given.begin(), given.end(), std::string()), given.end());
            if (!given.empty()) break;
        }
        if (given.empty()) {
            if (!fallback_to_root) throw ToolFailure("Parameter 'path' is required");
            given.push_back(".");
        }
        std::vector<Target> out;
        for (std::string text : given) {
            text = file_address_path(text);
            fs::path path = path_from_text(text);
            if (path.is_relative()) path = root_ / path;
            fs::path resolved = canonical_or_absolute(path);
            // Tested on the resolved path, as ".." or a link would pass a test of the given text.
            // One path outside the root fails the whole list, before the tool has acted on any of
            // its members.
            if (!is_within(root_, resolved)) throw ToolFailure("Path outside the bridge root: " + text);
            out.push_back({resolved, shown(resolved)});
        }
        return out;
    }
    // The list is never empty: targets either throws or falls back to the root. Further members of
    // a list are still checked against the root, then dropped.
    Target target(bool fallback_to_root) const { return targets(fallback_to_root).front(); }

    std::string shown(const fs::path& path) const {
        std::string rel = path_text(path.lexically_relative(root_));
        return rel.empty() ? "." : rel;
    }

    const Json& parameters() const { return parameters_; }
    const fs::path& root() const { return root_; }

private:
    const fs::path& root_;
    const Json& parameters_;
};

std::string file_text(const Target& t, std::size_t limit) {
    if (!fs::is_regular_file(t.path)) throw ToolFailure("Not a file: " + t.shown);
    // The whole file is read before it is cut, so the limit bounds the reply and not the memory
    // used.
    return utf8_prefix(read_text_file(t.path, Utf8Errors::Replace), limit);
}

std::size_t read_limit(const ToolRun& run) {
    return static_cast<std::size_t>(
        integer_parameter(run.parameters(), "max_chars", static_cast<long long>(kDefaultReadChars), 1, 10000000));
}

// One file's text, or for a list of paths the list of their texts.
Json read_file(const ToolRun& run) {
    std::vector<Target> all = run.targets(false);
    // Applies to each file separately, not to the sum of a list.
    std::size_t limit = read_limit(run);
    // The form of the reply follows the form of the request: a list with a single path answers
    // with a list of one text, not with a bare text.
    bool listed = false;
    for (const char* key : {"file_path", "path", "directory_path", "file", "target_file"}) {
        auto it = run.parameters().find(key);
        if (it != run.parameters().end() && it->is_array()) listed = true;
    }
    if (!listed) return file_text(all.front(), limit);
    Json texts = Json::array();
    for (const auto& t : all) texts.push_back(file_text(t, limit));
    return texts;
}

// A stand-in of an image description: the size and the first bytes as text, as a model that is
// handed the file would see them.
Json analyze_image(const ToolRun& run) {
    Target t = run.target(false);
    std::string text = file_text(t, 2000);
    // file_text has already refused anything but a regular file, so the size is asked of a file
    // only.
    return "Image " + t.shown + " of " + std::to_string(fs::file_size(t.path)) + " bytes; it reads: " + text;
}

// A plain path works here too, since only web addresses are refused. A list gives the text of its
// first member.
Json browser_get_text(const ToolRun& run) { return file_text(run.target(false), read_limit(run)); }

Json list_directory(const ToolRun& run) {
    Target t = run.target(true);
    if (!fs::is_directory(t.path)) throw ToolFailure("Not a folder: " + t.shown);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(t.path)) {
        std::string name = path_text(entry.path().filename());
        std::error_code ec;
        // The error code keeps an entry whose type cannot be read, such as a link to nothing, from
        // failing the listing; it appears without a slash. The slash is added before sorting and
        // takes part in the order: "a.txt" comes before "a/".
        if (entry.is_directory(ec)) name += "/";
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    Json out = Json::array();
    for (auto& name : names) out.push_back(std::move(name));
    return out;
}

// Finds a plain, case-sensitive text line by line, and stops the walk as soon as the limit is
// reached, even in the middle of a file.
Json search_in_files(const ToolRun& run) {
    std::string pattern = text_parameter(run.parameters(), "pattern", true);
    if (pattern.empty()) throw ToolFailure("Parameter 'pattern' must not be empty");
    auto limit = integer_parameter(run.parameters(), "max_results", kDefaultSearchResults, 1, kMaxSearchResults);
    Target t = run.target(true);
    if (!fs::is_directory(t.path)) throw ToolFailure("Not a folder: " + t.shown);
    Json matches = Json::array();
    std::error_code ec;
    // A start folder that cannot be opened leaves the iterator at its end, so the answer is an
    // empty list. Links to folders are not followed, which is the iterator's default.
    fs::recursive_directory_iterator it(t.path, fs::directory_options::skip_permission_denied, ec), end;
    for (; it != end && static_cast<long long>(matches.size()) < limit; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (entry.is_directory(ec)) {
            // Has to happen before the next increment, which would enter the folder. The start
            // folder is not tested, so a search aimed directly at a skipped folder still works.
            if (skipped_folder(entry.path().filename())) it.disable_recursion_pending();
            continue;
        }
        // A link may point anywhere; only files that resolve inside the root are read.
        fs::path real = canonical_or_absolute(entry.path());
        if (!fs::is_regular_file(real, ec) || !is_within(run.root(), real)) continue;
        // A size that cannot be read skips the file as well.
        if (fs::file_size(real, ec) > kMaxSearchFileBytes || ec) continue;
        std::string bytes;
        try {
            bytes = read_file_bytes(real);
        } catch (const std::exception&) {
            // One unreadable file is left out; the rest of the search goes on.
            continue;
        }
        // A zero byte marks the file as binary.
        if (bytes.find('\0') != std::string::npos) continue;
        // The lines end up in a JSON reply, which must be valid UTF-8, and normalised line ends
        // let the loop below split at '\n' alone.
        std::string text = normalise_newlines(replace_invalid_utf8(bytes));
        std::size_t line_no = 0, start = 0;
        // For "a\nb" the passes start at 0 and 2, and the next start, 4, lies past the size 3. A
        // text ending in a newline gets one more empty line, which cannot match because the
        // pattern is not empty.
        while (start <= text.size() && static_cast<long long>(matches.size()) < limit) {
            std::size_t stop = text.find('\n', start);
            if (stop == std::string::npos) stop = text.size();
            ++line_no;
            std::string_view line(text.data() + start, stop - start);
            if (line.find(pattern) != std::string_view::npos) {
                // A line gives one match however often it holds the pattern. The path is the one
                // met in the walk, so a link is shown under its own name and not its target's.
                matches.push_back(run.shown(entry.path()) + ":" + std::to_string(line_no) + ": " +
                                  utf8_prefix(trim(line), kMatchLineChars));
            }
            start = stop + 1;
        }
    }
    return matches;
}

// The content has to be given but may be empty, which writes an empty file.
Json write_file(const ToolRun& run) {
    Target t = run.target(false);
    std::string content = text_parameter(run.parameters(), "content", true);
    bool overwrite = !is_empty(run.parameters().value("overwrite", Json()));
    if (fs::is_directory(t.path)) throw ToolFailure("A folder has that name: " + t.shown);
    if (fs::exists(t.path) && !overwrite) throw ToolFailure("File exists: " + t.shown + " (set overwrite to replace it)");
    // Comes after both refusals, so a refused write leaves no new folders behind.
    fs::create_directories(t.path.parent_path());
    replace_file(t.path, content, {.text_mode = false});
    // Counts bytes, not characters: "é" in UTF-8 counts as 2.
    return "Wrote " + std::to_string(content.size()) + " bytes to " + t.shown;
}

Json replace_in_file(const ToolRun& run) {
    Target t = run.target(false);
    std::string old_text = text_parameter(run.parameters(), "old_text", true);
    std::string new_text = text_parameter(run.parameters(), "new_text", true);
    // An empty text would be found at the same position again and again, and the loop below would
    // not end.
    if (old_text.empty()) throw ToolFailure("Parameter 'old_text' must not be empty");
    if (!fs::is_regular_file(t.path)) throw ToolFailure("Not a file: " + t.shown);
    // Taken as raw bytes so that the parts around a match are written back unchanged. A line break
    // in old_text therefore has to be the one the file uses.
    std::string text = read_file_bytes(t.path);
    std::size_t count = 0;
    std::string out;
    std::size_t pos = 0;
    // The search goes on behind the match in the old text, so inserted text is not searched again.
    // Replacing "aa" by "a" in "aaa" finds one match at 0, keeps the last "a" and gives "aa".
    for (std::size_t hit; (hit = text.find(old_text, pos)) != std::string::npos; pos = hit + old_text.size()) {
        out.append(text, pos, hit - pos);
        out += new_text;
        ++count;
    }
    // Thrown before the write, so the file stays untouched when nothing matches.
    if (count == 0) throw ToolFailure("Text not found in " + t.shown);
    out.append(text, pos, std::string::npos);
    replace_file(t.path, out, {.text_mode = false});
    return "Replaced " + std::to_string(count) + " occurrence(s) in " + t.shown;
}

Json create_directory(const ToolRun& run) {
    Target t = run.target(false);
    if (fs::exists(t.path) && !fs::is_directory(t.path)) throw ToolFailure("A file has that name: " + t.shown);
    // Returns false when the folder was there already, which counts as success with a different
    // message.
    bool created = fs::create_directories(t.path);
    return std::string(created ? "Created " : "Already exists: ") + t.shown;
}

// The stand-in runs nothing: it answers as a bridge that ran the command would, so that tests can
// see which commands reached the bridge (its request log has them in full).
Json execute_command(const ToolRun& run) {
    // Only the command is read; a cwd is neither used nor checked against the root.
    std::string command = text_parameter(run.parameters(), "command", true);
    return "Stand-in ran: " + command;
}

using ToolFunction = Json (*)(const ToolRun&);

// Built once at the first call, which C++ guards against concurrent callers, and only read
// afterwards. A new tool needs an entry here to run and one in BridgeTools::catalogue to be
// listed.
const std::map<std::string, ToolFunction>& tools() {
    static const std::map<std::string, ToolFunction> table{
        {"read_file", read_file},           {"list_directory", list_directory},
        {"search_in_files", search_in_files}, {"write_file", write_file},
        {"replace_in_file", replace_in_file}, {"create_directory", create_directory},
        {"execute_command", execute_command}, {"analyze_image", analyze_image},
        {"browser_get_text", browser_get_text}};
    return table;
}

}  // namespace

// The root is resolved because targets are compared with it in resolved form: with a root given as
// a link to /srv/work, a target resolves to /srv/work/a.txt and would seem to lie outside the
// link's own path.
BridgeTools::BridgeTools(const fs::path& root) : root_(canonical_or_absolute(root)) {
    if (!fs::is_directory(root_)) throw std::runtime_error("the bridge root is not a folder: " + path_text(root_));
}

// The reply starts out as a failure and is switched over only once the tool has returned, so an
// exception at any point leaves "success" false.
Json BridgeTools::run(const std::string& tool, const Json& parameters) const {
    Json reply = Json::object();
    reply["success"] = false;
    reply["tool"] = tool;
    auto it = tools().find(tool);
    if (it == tools().end()) {
        reply["error"] = "Tool '" + tool + "' is not available in the bridge stand-in";
        return reply;
    }
    try {
        // The temporary ToolRun lives until the tool has returned, which is as long as its
        // references are needed.
        Json result = it->second(ToolRun(root_, parameters));
        reply["success"] = true;
        reply["result"] = std::move(result);
    } catch (const std::exception& e) {
        reply["error"] = e.what();
    }
    return reply;
}

// Descriptions for the caller only: nothing checks a request against them. The defaults and limits
// are written out as text and have to follow the constants at the top.
Json BridgeTools::catalogue() {
    auto tool = [](const char* name, const char* description, Json parameters) {
        return Json{{"name", name}, {"description", description}, {"parameters", std::move(parameters)}};
    };
    const char* path = "file_path, path or directory_path: relative to the bridge root, or absolute inside it";
    return Json::array(
        {tool("read_file", "The file's text", {{"path", path}, {"max_chars", "integer, default 200000"}}),
         tool("list_directory", "The folder's names, sorted, folders ending in /", {{"path", path + std::string(" (default the root)")}}),
         tool("search_in_files", "Lines holding the pattern, as path:line: text",
              {{"pattern", "plain text, required"}, {"path", path + std::string(" (default the root)")},
               {"max_results", "integer, default 100, at most 1000"}}),
         tool("write_file", "Writes the content",
              {{"path", path}, {"content", "text"}, {"overwrite", "an existing file is replaced only when set"}}),
         tool("replace_in_file", "Replaces every occurrence of old_text",
              {{"path", path}, {"old_text", "text, not empty"}, {"new_text", "text"}}),
         tool("create_directory", "Creates the folder with missing parents", {{"path", path}}),
         tool("analyze_image", "The image's size and its text as far as it reads", {{"path", path}}),
         tool("browser_get_text", "The text behind a file: address (no network)",
              {{"url", "file: address"}, {"max_chars", "integer, default 200000"}}),
         tool("execute_command", "Answers as if it had run the command; runs nothing",
              {{"command", "text, required"}, {"cwd", "folder"}})});
}

}  // namespace tovu::standin
