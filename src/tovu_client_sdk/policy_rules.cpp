// The decision table of the execution policy: one ordered list of named rules, and the first rule
// that answers decides, so the verdict always names the rule that decided. The first-written
// rules (the mode, the permission, the blocked patterns, the working folder and the project) come
// first; the later ones only ever refuse or hold more. Every refusal comes before every hold.
//
// A request is judged where it will run: each path in its parameters is made absolute from the
// folder it runs in (its `cwd`, else the project, else the program's current folder), followed
// through its links and judged in that form, and a path a key names is sent to the bridge in it.
#include <algorithm>
#include <cctype>

#include "tovu_client_sdk/command_files.hpp"
#include "tovu_client_sdk/command_rules.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy_request.hpp"
#include "tovu_client_sdk/protected_paths.hpp"

namespace tovu {
namespace detail {
namespace {

// A command with more words than this is held rather than judged word by word.
constexpr std::size_t kMaxJudgedWords = 512;
// A text longer than this, or holding a line break, is not taken for a path unless a key names it.
constexpr std::size_t kMaxPathLikeChars = 4096;

// The parameters that name the target of a tool, in the order the bridge tries them.
constexpr const char* kTargetKeys[] = {"file_path", "path", "directory_path"};

// Tools that act on the bridge's own folder when they are given none.
constexpr std::string_view kFolderDefaultTools[] = {"list_directory", "search_in_files", "build_project_knowledge_tree"};

using Verdict = std::optional<PolicyVerdict>;

PolicyVerdict verdict(VerdictKind kind, std::string reason, const char* rule, std::string matched) {
    return PolicyVerdict{kind, std::move(reason), rule, std::move(matched)};
}

std::vector<std::string> key_words(std::string_view key) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
        if (!std::isalnum(static_cast<unsigned char>(c)) || (upper && !word.empty())) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (!std::isalnum(static_cast<unsigned char>(c))) continue;
        }
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A key whose last word says path, file, folder, target, image or address ("file_path",
// "targetFile", "image", "url", "cwd"); "max_file_size" is not one.
bool key_names_path(std::string_view key) {
    static constexpr std::string_view kWords[] = {
        "path",   "paths",  "file",   "files",  "filename",  "filenames", "filepath", "dir",    "dirs",
        "directory", "directories", "folder", "folders", "target", "targets", "image",  "images", "url",
        "urls",   "uri",    "cwd",    "root",   "src",       "dst",       "source",   "sources", "destination",
        "dest",   "location", "workdir"};
    auto words = key_words(key);
    if (words.empty()) return false;
    return std::find(std::begin(kWords), std::end(kWords), words.back()) != std::end(kWords);
}

// A key for a web address ("url", "image_uri"): a web address there is not a path.
bool key_names_address(std::string_view where) {
    std::size_t dot = where.find_last_of('.');
    std::string_view key = dot == std::string_view::npos ? where : where.substr(dot + 1);
    key = key.substr(0, key.find('['));
    auto words = key_words(key);
    return !words.empty() && (words.back() == "url" || words.back() == "urls" || words.back() == "uri");
}

// "https://..." and the like: a web address, not a file. file: addresses are paths.
bool is_web_address(std::string_view text) {
    std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return ascii_lower(text.substr(0, colon)) != "file";
}

bool is_file_address(std::string_view text) { return text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "file:"; }

bool looks_like_path(std::string_view text) {
    if (text.empty() || text.size() > kMaxPathLikeChars || text.find('\n') != std::string_view::npos) return false;
    if (is_web_address(text)) return false;
    if (std::string_view("/~$%.").find(text[0]) != std::string_view::npos) return true;
    if (is_file_address(text)) return true;
    return text.find_first_of("/\\") != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The paths a file: address may stand for: with its query and fragment cut off, as a browser
// reads it, and whole, as a plain file reader would. nullopt for another host's file.
std::optional<std::vector<std::string>> file_address_paths(std::string_view text) {
    std::string_view rest = text.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && ascii_lower(host) != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    std::vector<std::string> out{decoded};
    std::size_t cut = decoded.find_first_of("?#");
    if (cut != std::string::npos) out.insert(out.begin(), decoded.substr(0, cut));
    return out;
}

fs::path absolute_from(const fs::path& base, const std::string& expanded) {
    fs::path p = path_from_text(expanded);
    return p.is_relative() ? base / p : p;
}

PathAccess tool_access(const std::string& name) {
    if (name == "list_directory") return PathAccess::list;
    if (name == "search_in_files" || name == "build_project_knowledge_tree") return PathAccess::search;
    if (name == "delete_file" || name == "delete_directory") return PathAccess::remove;
    if (is_project_write_tool(name)) return PathAccess::write;
    if (is_read_only_tool(name)) return PathAccess::read;
    return PathAccess::any;
}

std::string shown(const JudgedPath& path) { return path.text.empty() ? path_text(path.absolute) : path.text; }

// ---- The rules over the whole request ------------------------------------------------------

Verdict read_only_mode(const RequestContext& r) {
    if (!is_read_only_mode(r.settings->mode)) return std::nullopt;
    for (const auto& name : r.names) {
        if (!is_read_only_tool(name)) {
            std::string mode(mode_value(r.settings->mode));
            return verdict(VerdictKind::refused, "Mode " + mode + " blocks " + r.shown_name, "mode", mode);
        }
    }
    return std::nullopt;
}

Verdict confirmation_mode(const RequestContext& r) {
    if (!is_confirmation_mode(r.settings->mode)) return std::nullopt;
    return verdict(VerdictKind::refused, "Action '" + r.shown_name + "' requires confirmation", "mode",
                   std::string(mode_value(r.settings->mode)));
}

Verdict permission(const RequestContext& r) {
    for (const auto& name : r.names) {
        auto needed = tool_permission(name);
        if (needed && !r.granted(*needed)) {
            return verdict(VerdictKind::refused, "Permission '" + std::string(*needed) + "' denied", "permission",
                           std::string(*needed));
        }
    }
    return std::nullopt;
}

// The patterns match the commands of the line by their words and shapes (command_rules.hpp).
Verdict blocked_pattern(const RequestContext& r) {
    if (!r.is("execute_command") || !r.command.blocked_pattern) return std::nullopt;
    return verdict(VerdictKind::refused, "Blocked command: " + *r.command.blocked_pattern, "blocked_pattern",
                   *r.command.blocked_pattern);
}

// A text as the first-written rules read it: expanded, and relative to the request's folder.
std::string absolute_text(const RequestContext& r, const std::string& text) {
    auto expanded = expand_path_text(text);
    if (!expanded || expanded->find('\0') != std::string::npos) return text;
    return path_text(absolute_from(r.base, *expanded));
}

// The command's working folder inside an allowed root, unless actions outside the project are
// granted; the folder is judged in its absolute form (a relative one from the project).
Verdict command_folder(const RequestContext& r) {
    if (!r.is("execute_command") || r.outside_allowed) return std::nullopt;
    Json cwd = policy_parameter(*r.parameters, "cwd");
    if (!flag_is_set(cwd)) return verdict(VerdictKind::refused, "execute_command requires cwd within allowed_roots", "containment", "");
    if (r.settings->allowed_roots.empty()) {
        return verdict(VerdictKind::refused, "execute_command blocked: allowed_roots is empty", "containment", "");
    }
    std::string cwd_text = policy_parameter_text(cwd);
    std::string absolute = cwd.is_string() ? absolute_text(r, cwd_text) : cwd_text;
    bool inside = std::any_of(r.settings->allowed_roots.begin(), r.settings->allowed_roots.end(),
                              [&](const std::string& root) { return policy_path_within(root, absolute); });
    if (!inside) return verdict(VerdictKind::refused, "execute_command cwd outside allowed_roots: " + cwd_text, "containment", cwd_text);
    return std::nullopt;
}

// A project-write tool writes inside the project, unless actions outside it are granted: first
// the target the bridge takes, then every other path a key names.
Verdict project_write(const RequestContext& r) {
    if (!r.project || r.outside_allowed) return std::nullopt;
    bool writes = std::any_of(r.names.begin(), r.names.end(), [](const std::string& n) { return is_project_write_tool(n); });
    if (!writes) return std::nullopt;
    auto outside = [&](const std::string& shown_text) {
        return verdict(VerdictKind::refused, "Write outside project denied: " + shown_text, "containment", shown_text);
    };
    for (const char* key : kTargetKeys) {
        Json value = policy_parameter(*r.parameters, key);
        if (!flag_is_set(value)) continue;
        std::string text = policy_parameter_text(value);
        if (!policy_path_within(*r.project, value.is_string() ? absolute_text(r, text) : text)) return outside(text);
        break;
    }
    for (const auto& p : r.paths) {
        if (!p.named || p.text.empty() || p.has_nul || !p.unjudgeable.empty()) continue;
        if (!policy_path_within(*r.project, path_text(p.absolute))) return outside(p.text);
    }
    return std::nullopt;
}

Verdict command_nul(const RequestContext& r) {
    if (r.command_text.find('\0') == std::string::npos) return std::nullopt;
    return verdict(VerdictKind::refused, "Command holds a NUL character", "unsafe_command", "");
}

Verdict command_unjudgeable(const RequestContext& r) {
    if (r.command.problems.empty()) return std::nullopt;
    std::string reasons;
    for (const auto& p : r.command.problems) reasons += (reasons.empty() ? "" : ", ") + p;
    return verdict(VerdictKind::held, "Command cannot be judged safely: " + reasons, "unsafe_command", r.command.problems.front());
}

Verdict confirmation(const RequestContext& r) {
    for (const auto& name : r.names) {
        if (is_always_confirm_tool(name) || (name == "write_file" && flag_is_set(policy_parameter(*r.parameters, "overwrite")))) {
            return verdict(VerdictKind::held, "Action '" + r.shown_name + "' needs confirmation", "confirmation", r.name);
        }
    }
    return std::nullopt;
}

// ---- The rules over each path --------------------------------------------------------------

Verdict path_nul(const RequestContext&, const JudgedPath& p) {
    if (!p.has_nul) return std::nullopt;
    return verdict(VerdictKind::refused, "Path holds a NUL character: " + p.where, "unsafe_path", p.where);
}

Verdict own_secret(const RequestContext&, const JudgedPath& p) {
    if (p.finding.risk != PathRisk::own_secret) return std::nullopt;
    return verdict(VerdictKind::refused, "Access to the client's secret files denied: " + shown(p), "own_secret", p.finding.matched);
}

Verdict configuration_write(const RequestContext&, const JudgedPath& p) {
    if (p.finding.risk != PathRisk::configuration_folder) return std::nullopt;
    if (p.access != PathAccess::write && p.access != PathAccess::remove) return std::nullopt;
    return verdict(VerdictKind::refused, "Write inside the configuration folder denied: " + shown(p), "configuration_folder",
                   p.finding.matched);
}

// Writes and deletions that a shell word or a parameter names stay in the project too.
Verdict outside_project(const RequestContext& r, const JudgedPath& p) {
    if (!p.named || r.outside_allowed || p.has_nul || !p.unjudgeable.empty()) return std::nullopt;
    if (p.access != PathAccess::write && p.access != PathAccess::remove) return std::nullopt;
    // A command without a project keeps its writes in the allowed roots it has to run in.
    std::vector<std::string> roots;
    if (r.project) {
        roots.push_back(*r.project);
    } else if (r.is("execute_command")) {
        roots = r.settings->allowed_roots;
    }
    if (roots.empty()) return std::nullopt;
    std::string absolute = path_text(p.absolute);
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return policy_path_within(root, absolute); })) {
        return std::nullopt;
    }
    const char* what = p.access == PathAccess::remove ? "Delete outside project denied: " : "Write outside project denied: ";
    return verdict(VerdictKind::refused, what + shown(p), "containment", shown(p));
}

Verdict unjudgeable_path(const RequestContext&, const JudgedPath& p) {
    if (!p.unjudgeable.empty()) return verdict(VerdictKind::held, p.unjudgeable, "unsafe_path", p.where);
    if (p.finding.risk == PathRisk::unknowable) {
        return verdict(VerdictKind::held, "Path leads where only the process that opens it knows: " + shown(p), "unsafe_path",
                       p.finding.matched);
    }
    if (p.named && p.finding.risk == PathRisk::unresolvable) {
        return verdict(VerdictKind::held, "Path cannot be resolved for judging: " + shown(p), "unsafe_path", p.finding.matched);
    }
    return std::nullopt;
}

Verdict configuration_named(const RequestContext&, const JudgedPath& p) {
    if (p.finding.risk != PathRisk::configuration_folder) return std::nullopt;
    const char* what = p.access == PathAccess::list ? "Folder holds the configuration folder: " : "Command names the configuration folder: ";
    return verdict(VerdictKind::held, what + shown(p), "configuration_folder", p.finding.matched);
}

Verdict protected_path(const RequestContext&, const JudgedPath& p) {
    if (p.finding.risk != PathRisk::protected_path) return std::nullopt;
    return verdict(VerdictKind::held, "Protected path: " + shown(p), "protected_path", p.finding.matched);
}

// ---- The table -----------------------------------------------------------------------------

struct PolicyRule {
    const char* name;
    Verdict (*request)(const RequestContext&);
    Verdict (*path)(const RequestContext&, const JudgedPath&);
    bool first_written;  // one of the rules the later ones may only make stricter
};

constexpr PolicyRule kDecisionTable[] = {
    {"mode", read_only_mode, nullptr, true},
    {"mode", confirmation_mode, nullptr, true},
    {"permission", permission, nullptr, true},
    {"destructive", command_destructive, nullptr, true},
    {"blocked_pattern", blocked_pattern, nullptr, true},
    {"containment", command_folder, nullptr, true},
    {"containment", project_write, nullptr, true},
    {"unsafe_path", nullptr, path_nul, false},
    {"unsafe_command", command_nul, nullptr, false},
    {"permission", command_permissions, nullptr, false},
    {"own_secret", nullptr, own_secret, false},
    {"configuration_folder", nullptr, configuration_write, false},
    {"containment", nullptr, outside_project, false},
    // Holds from here on.
    {"unsafe_command", command_unjudgeable, nullptr, false},
    {"unsafe_path", nullptr, unjudgeable_path, false},
    {"configuration_folder", nullptr, configuration_named, false},
    {"protected_path", nullptr, protected_path, false},
    {"confirmation", confirmation, nullptr, false},
};

PolicyVerdict run_table(const RequestContext& r, bool first_written_only) {
    for (const PolicyRule& rule : kDecisionTable) {
        if (first_written_only && !rule.first_written) break;
        if (rule.request) {
            if (Verdict v = rule.request(r)) return *v;
        } else {
            for (const auto& p : r.paths) {
                if (Verdict v = rule.path(r, p)) return *v;
            }
        }
    }
    return {};
}

// ---- Building the request ------------------------------------------------------------------

// The form a named path leaves in: where it led when it was judged, every link followed, so that
// a link changed between the judgement and the run (while a person decides, say) cannot send the
// request elsewhere. A deletion, or a use the client cannot tell, acts on the last name itself,
// a link included: only the folders above it are followed. A path that could not be followed
// leaves as judged.
fs::path sent_form(const JudgedPath& p, bool whole = false) {
    if (p.finding.resolved.empty()) return p.absolute;
    if (whole || (p.access != PathAccess::remove && p.access != PathAccess::any)) return p.finding.resolved;
    const fs::path name = p.absolute.filename();
    if (name.empty() || name == "." || name == "..") return p.absolute;
    ResolvedPath folder = resolve_for_judging(p.absolute.parent_path());
    return folder.state == ResolvedPath::State::resolved ? folder.path / name : p.absolute;
}

struct Collector {
    RequestContext& r;
    PathAccess access;

    void add(std::string where, const std::string& text, bool named, Json* sent) {
        if (!named && !looks_like_path(text)) return;
        if (named && is_web_address(text) && key_names_address(where)) return;
        if (is_file_address(text)) {
            auto paths = file_address_paths(text);
            if (!paths) {
                if (named) r.paths.push_back({where, text, {}, access, true, "File address on another host: " + text, false, {}});
                return;
            }
            for (const auto& p : *paths) {
                JudgedPath judged = make_judged_path(r, where, p, access, named);
                judged.text = text;
                r.paths.push_back(std::move(judged));
            }
            return;
        }
        JudgedPath judged = make_judged_path(r, where, text, access, named);
        if (named && sent && judged.unjudgeable.empty() && !judged.has_nul) {
            std::string form = path_text(sent_form(judged));
            if (form != text) *sent = form;
        }
        // A text no key names is not rewritten, so the bridge may take it from its own folder.
        std::optional<std::string> expanded;
        if (!named) expanded = expand_path_text(text);
        if (expanded && expanded->find('\0') == std::string::npos && path_from_text(*expanded).is_relative() &&
            r.known_bridge_folder() && *r.known_bridge_folder() != r.base) {
            JudgedPath other = judged;
            other.absolute = absolute_from(*r.known_bridge_folder(), *expanded);
            other.finding = r.guard.judge(other.absolute, access);
            r.paths.push_back(std::move(judged));
            r.paths.push_back(std::move(other));
            return;
        }
        r.paths.push_back(std::move(judged));
    }

    void walk(Json& node, const std::string& where, bool named, bool key_is_path) {
        if (node.is_string()) {
            add(where, node.get<std::string>(), named, &node);
        } else if (node.is_array()) {
            for (std::size_t i = 0; i < node.size(); ++i) walk(node[i], where + "[" + std::to_string(i) + "]", named, key_is_path);
        } else if (node.is_object()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                bool names = key_names_path(it.key());
                walk(it.value(), where.empty() ? it.key() : where + "." + it.key(), named || names, names);
            }
        } else if (!node.is_null() && key_is_path) {
            r.paths.push_back({where, to_text(node), {}, access, true, "Path parameter '" + where + "' is not text", false, {}});
        }
    }
};

// The request's own cwd: the folder its relative paths run in, judged as such.
JudgedPath judged_cwd(const RequestContext& r, const std::string& text, PathAccess access) {
    JudgedPath p = make_judged_path(r, "cwd", text, access, true);
    if (p.unjudgeable.empty() && !p.has_nul) {
        p.absolute = r.base;
        p.finding = r.guard.judge(r.base, access);
    }
    return p;
}

bool folder_default_tool(const RequestContext& r) {
    return std::any_of(r.names.begin(), r.names.end(), [](const std::string& n) {
        return std::find(std::begin(kFolderDefaultTools), std::end(kFolderDefaultTools), n) != std::end(kFolderDefaultTools);
    });
}

void collect_paths(RequestContext& r) {
    const bool is_command = r.is("execute_command");
    const PathAccess access = tool_access(r.name);
    if (r.sent.is_object()) {
        for (auto it = r.sent.begin(); it != r.sent.end(); ++it) {
            if (is_command && it.key() == "command") continue;  // judged word by word below
            bool names = key_names_path(it.key());
            PathAccess how = is_command && it.key() == "cwd" ? PathAccess::any : access;
            Collector c{r, how};
            Json& value = it.value();
            if (names && value.is_string() && value.get<std::string>().empty()) continue;  // the folder, below
            if (it.key() == "cwd" && value.is_string()) {
                JudgedPath cwd = judged_cwd(r, value.get<std::string>(), how);
                if (cwd.unjudgeable.empty() && !cwd.has_nul) value = path_text(sent_form(cwd, true));
                r.paths.push_back(std::move(cwd));
                continue;
            }
            c.walk(value, it.key(), names, names);
        }
    }

    // A request that names no target acts on a folder of the bridge's choosing: its own folder,
    // or for a command the folder it would run in.
    bool has_target = false;
    std::vector<std::string> empty_keys;
    if (r.parameters->is_object()) {
        for (auto it = r.parameters->begin(); it != r.parameters->end(); ++it) {
            if (!key_names_path(it.key()) || (is_command && it.key() == "command")) continue;
            if (it->is_string() && it->get<std::string>().empty()) {
                empty_keys.push_back(it.key());
            } else if (std::find(std::begin(kTargetKeys), std::end(kTargetKeys), it.key()) != std::end(kTargetKeys) &&
                       flag_is_set(*it)) {
                has_target = true;
            }
        }
    }
    if (is_command) {
        if (!flag_is_set(policy_parameter(*r.parameters, "cwd")) && r.sent.is_object()) {
            JudgedPath cwd = make_judged_path(r, "cwd", path_text(r.base), PathAccess::any, true);
            r.sent["cwd"] = path_text(sent_form(cwd, true));
            r.paths.push_back(std::move(cwd));
        }
    } else if (!has_target && (folder_default_tool(r) || !empty_keys.empty())) {
        if (empty_keys.empty()) empty_keys.push_back("path");
        r.known_bridge_folder();
        for (const auto& key : empty_keys) {
            JudgedPath p;
            p.where = key;
            p.access = access;
            p.named = true;
            if (r.bridge_folder) {
                p.absolute = *r.bridge_folder;
                p.finding = r.guard.judge(p.absolute, access);
                if (r.sent.is_object()) r.sent[key] = path_text(p.absolute);
            } else {
                p.unjudgeable = "The folder the bridge would act on is unknown: " + r.shown_name + " names no path";
            }
            r.paths.push_back(std::move(p));
        }
    }

    if (is_command) {
        std::size_t count = 0;
        for (const auto& word : r.command.words) {
            if (word.empty() || (word[0] == '-' && word.find('=') == std::string::npos)) continue;
            if (++count > kMaxJudgedWords) {
                r.command.problems.push_back("too many words to judge");
                break;
            }
            r.paths.push_back(make_judged_path(r, "command", word, PathAccess::any, true));
            if (auto eq = word.find('='); eq != std::string::npos && eq + 1 < word.size()) {
                r.paths.push_back(make_judged_path(r, "command", word.substr(eq + 1), PathAccess::any, true));
            }
        }
        collect_command_files(r);
    }
}

// The folder relative paths run in: the request's cwd (itself taken from the project, else the
// program's folder, when relative), else the project, else the program's current folder.
fs::path request_base(const Json& parameters, const std::optional<std::string>& project, const fs::path& working) {
    fs::path fallback = project ? fs::absolute(path_from_text(*project)) : working;
    Json cwd = policy_parameter(parameters, "cwd");
    if (cwd.is_string() && !cwd.get<std::string>().empty()) {
        auto expanded = expand_path_text(cwd.get<std::string>());
        if (expanded && expanded->find('\0') == std::string::npos) return absolute_from(fallback, *expanded);
    }
    return fallback;
}

}  // namespace

bool RequestContext::is(std::string_view tool) const {
    return std::find(names.begin(), names.end(), tool) != names.end();
}

const std::optional<fs::path>& RequestContext::known_bridge_folder() {
    if (!bridge_folder_asked) {
        bridge_folder_asked = true;
        if (!bridge_folder && ask_bridge_folder) bridge_folder = ask_bridge_folder();
    }
    return bridge_folder;
}

bool RequestContext::granted(std::string_view permission) const { return permission_granted(settings->permissions, permission); }

JudgedPath make_judged_path(const RequestContext& request, std::string where, std::string_view text, PathAccess access,
                            bool named) {
    JudgedPath p;
    p.where = std::move(where);
    p.text = std::string(text);
    p.access = access;
    p.named = named;
    if (text.find('\0') != std::string_view::npos) {
        p.has_nul = true;
        return p;
    }
    auto expanded = expand_path_text(text);
    if (!expanded) {
        if (named) p.unjudgeable = "Path cannot be expanded for judging: " + p.text;
        return p;
    }
    p.absolute = expanded->empty() ? request.base : absolute_from(request.base, *expanded);
    p.finding = request.guard.judge(p.absolute, access);
    return p;
}

PolicyVerdict judge_path(const RequestContext& request, std::string_view text, PathAccess access) {
    JudgedPath p = make_judged_path(request, "path", text, access, true);
    for (const PolicyRule& rule : kDecisionTable) {
        if (!rule.path) continue;
        if (Verdict v = rule.path(request, p)) return *v;
    }
    return {};
}

}  // namespace detail

namespace {

std::vector<std::string> spellings(const std::string& received) {
    std::vector<std::string> names{received};
    std::string judged = judged_tool_name(received);
    if (judged != received) names.push_back(judged);
    return names;
}

}  // namespace

PolicyJudgement PolicyManager::judge_request(const std::string& tool_name, const Json& parameters,
                                             const JudgeOptions& options) const {
    std::vector<fs::path> folders{config_dir_};
    folders.insert(folders.end(), options.configuration_folders.begin(), options.configuration_folders.end());
    // The folder earlier releases kept everything in, tokens too, when it holds their database.
    std::error_code exists_ec;
    if (fs::exists(current_folder_profile() / "data" / "tovu_shared.db", exists_ec)) folders.push_back(current_folder_profile());
    detail::RequestContext r{PathGuard(folders, settings_.protected_paths)};
    r.settings = &settings_;
    r.shown_name = tool_name;
    r.names = spellings(tool_name);
    r.name = judged_tool_name(tool_name);
    r.parameters = &parameters;
    r.sent = parameters;
    if (options.project_path && !options.project_path->empty()) r.project = options.project_path;
    r.outside_allowed = r.granted("actions_outside_project");
    std::error_code ec;
    fs::path working = options.working_folder ? *options.working_folder : fs::current_path(ec);
    r.base = detail::request_base(parameters, r.project, working);
    if (r.is("execute_command")) {
        r.command_text = detail::policy_parameter_text(detail::policy_parameter(parameters, "command"));
        r.command = detail::judge_command_of(r);
    }
    r.ask_bridge_folder = options.bridge_folder;
    detail::collect_paths(r);
    return {detail::run_table(r, false), std::move(r.sent)};
}

PolicyVerdict PolicyManager::_base_verdict(const std::string& lookup_name, const std::string& shown_name,
                                           const Json& parameters, const std::optional<std::string>& project_path) const {
    detail::RequestContext r{PathGuard({config_dir_}, settings_.protected_paths)};
    r.settings = &settings_;
    r.shown_name = shown_name;
    r.names = {lookup_name};
    r.name = lookup_name;
    r.parameters = &parameters;
    r.sent = parameters;
    if (project_path && !project_path->empty()) r.project = project_path;
    r.outside_allowed = r.granted("actions_outside_project");
    std::error_code ec;
    r.base = detail::request_base(parameters, r.project, fs::current_path(ec));
    if (lookup_name == "execute_command") {
        r.command_text = detail::policy_parameter_text(detail::policy_parameter(parameters, "command"));
        r.command = detail::judge_command_of(r);
    }
    for (const char* key : {"file_path", "path", "directory_path", "cwd"}) {
        Json value = detail::policy_parameter(parameters, key);
        if (!value.is_string() || value.get<std::string>().empty()) continue;
        const std::string& text = value.get<std::string>();
        r.paths.push_back(std::string_view(key) == "cwd" ? detail::judged_cwd(r, text, PathAccess::any)
                                                         : detail::make_judged_path(r, key, text, PathAccess::any, true));
    }
    return detail::run_table(r, true);
}

}  // namespace tovu
