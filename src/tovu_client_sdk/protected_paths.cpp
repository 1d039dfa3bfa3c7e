/*
 * Judges whether an access to a path touches the client's own secrets, its configuration folders
 * or a protected path. Entries are expanded and sorted into literal paths, globs and name patterns
 * when a PathGuard is built. judge() then resolves the candidate's links by hand, runs the path
 * rules and a comparison by inode, and keeps the strictest finding. Both sides go through the same
 * link resolution where it succeeds, so that containment can be tested on canonical paths. The
 * inode index is built on first need and kept in the guard.
 */
#include "tovu_client_sdk/protected_paths.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

// Links followed before a path counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;
// Entries looked at when a search's folder is checked for files of a name pattern, and when the
// secret files' inodes are gathered; a folder larger than this is held rather than judged.
constexpr std::size_t kMaxWalkedEntries = 20000;
constexpr std::size_t kMaxSecretEntries = 4000;

// The cast matters: isalnum is undefined for negative values, which bytes above 127 become where
// char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// An empty value counts as unset; otherwise "~/.ssh" would expand to "/.ssh", a different folder.
std::optional<std::string> home_folder() {
    auto home = get_env(kWindows ? "USERPROFILE" : "HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::optional<std::string> variable(const std::string& name) {
    auto value = get_env(name.c_str());
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// "*" and "?" within one component; letter case counts except on Windows.
bool glob_match(std::string_view pattern, std::string_view name) {
    // star is the position of the latest "*" tried and mark the place in the name up to which it
    // has swallowed characters. For "*.pem" and "a.b.pem", the "." at 1 matches but "p" fails
    // against "b", so mark moves on to 2 and then 3, from where ".pem" fits to the end.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto same = [](char a, char b) {
        if constexpr (kWindows) return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        return a == b;
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // Lets the latest "*" take one more character and retries what follows it. Earlier
            // stars need no second try, as their parts already matched at the earliest possible
            // place.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over means the name was too short. ".env.*" therefore matches ".env." but not
    // ".env", which is why the default list holds both ".env" and ".env.*".
    return p == pattern.size();
}

// The root is a component of its own: "/proc/12/environ" gives "/", "proc", "12" and "environ", so
// the first folder name is at index 1. Empty parts, as left by a trailing slash, and "." are
// dropped, while ".." is kept.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        std::string text = path_text(part);
        if (!text.empty() && text != ".") out.push_back(std::move(text));
    }
    return out;
}

// Covers SQLite's side files too, since the write-ahead log and the journal hold database content
// themselves. The size test asks for something before the ending: "a.db" counts, a file called
// just ".db" does not.
bool is_database_name(const std::string& name) {
    for (const char* end : {".db", ".db-wal", ".db-shm", ".db-journal", ".sqlite", ".sqlite3", ".sqlite-wal", ".sqlite-shm"}) {
        std::string_view e(end);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

bool is_secret_name(const std::string& name) {
    return std::find_if(kClientSecretFiles.begin(), kClientSecretFiles.end(),
                        [&](const char* secret) { return name == secret; }) != kClientSecretFiles.end();
}

// /proc/self and /proc/thread-self name the process that opens them: the bridge, not this client.
bool names_opening_process(const fs::path& path) {
    if constexpr (kWindows) return false;
    auto parts = components(path);
    return parts.size() >= 3 && parts[1] == "proc" && (parts[2] == "self" || parts[2] == "thread-self");
}

// Identity of a file whatever path leads to it. The device is part of it because inode numbers
// repeat between file systems. links stays out of the ordering, so a lookup still finds a file
// whose link count has changed since it was indexed.
struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long long links = 1;  // names the file has; not part of its identity
    bool operator<(const FileId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

std::optional<FileId> file_id(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return std::nullopt;  // no inode numbers there: links are compared by path
#else
    struct stat st{};
    // stat follows links, so this describes the file at the end of them. Only regular files get an
    // identity; folders, devices and paths that cannot be read give nullopt.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_nlink)};
#endif
}

// Visits the entries below `folder`, at most `limit` of them; false when there were more.
template <typename Visit>
bool walk(const fs::path& folder, std::size_t limit, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    std::size_t seen = 0;
    for (; !ec && it != end; it.increment(ec)) {
        // Counting comes before the visit, so exactly `limit` entries still make a complete walk
        // and the next one ends it unvisited.
        if (++seen > limit) return false;
        // A visitor returning false only keeps the walk out of that entry; the walk itself goes on
        // with the next one. Linked folders are not entered either, as the iterator follows them
        // only when asked to.
        if (!visit(it)) it.disable_recursion_pending();
    }
    return true;
}

}  // namespace

// Entries are returned unexpanded, in the form the PathGuard constructor takes. Whether one
// contains a separator decides its meaning: with one it names a place, without one it applies to
// names in any folder.
std::vector<std::string> default_protected_paths() {
    std::vector<std::string> out = {
        // Keys and cloud command-line tools.
        "~/.ssh", "~/.gnupg", "~/.aws", "~/.azure", "~/.config/gcloud", "~/.kube", "~/.docker/config.json",
        "~/.config/containers/auth.json", "~/.oci", "~/.terraform.d/credentials.tfrc.json",
        // Network, source hosting and package registries.
        "~/.netrc", "~/.git-credentials", "~/.config/git/credentials", "~/.config/gh", "~/.config/hub", "~/.npmrc",
        "~/.yarnrc", "~/.pypirc", "~/.config/pip", "~/.cargo/credentials", "~/.cargo/credentials.toml",
        "~/.gem/credentials", "~/.m2/settings.xml", "~/.gradle/gradle.properties", "~/.nuget/NuGet",
        // Databases, vaults, synchronisation tools and keyrings.
        "~/.pgpass", "~/.my.cnf", "~/.vault-token", "~/.config/rclone", "~/.password-store", "~/.local/share/keyrings",
        "~/.gnome2/keyrings", "~/.kde/share/apps/kwallet", "~/.local/share/kwalletd",
        // Shell and interpreter histories.
        "~/.bash_history", "~/.zsh_history", "~/.history", "~/.sh_history", "~/.local/share/fish/fish_history",
        "~/.python_history", "~/.node_repl_history", "~/.psql_history", "~/.mysql_history", "~/.sqlite_history",
        "~/.lesshst", "~/.viminfo",
        // Every process's environment.
        "/proc/*/environ",
        // In any folder: environment files, keys and certificates.
        ".env", ".env.*", "*.pem", "*.key", "id_rsa*", "id_ed25519*", "id_ecdsa*", "id_dsa*",
    };
    if constexpr (kWindows) {
        out.insert(out.end(), {"%APPDATA%/Microsoft/Credentials", "%LOCALAPPDATA%/Microsoft/Credentials",
                               "%APPDATA%/gcloud", "%APPDATA%/rclone", "%APPDATA%/npm/etc/npmrc"});
    }
    return out;
}

// Expands one "~", "$NAME", "${NAME}" or "%NAME%" at the start of the text; later ones stay as
// they are, and the inserted value is not expanded again. nullopt means that the place cannot be
// told, for example because the variable is unset or empty. Empty text gives an empty string
// instead.
std::optional<std::string> expand_path_text(std::string_view text) {
    if (text.empty()) return std::string();
    if (text[0] == '~') {
        if (text.size() > 1 && !is_separator(text[1])) return std::nullopt;  // ~user
        auto home = home_folder();
        if (!home) return std::nullopt;
        // The separator after "~" stays in the remainder: with the home "/home/u", "~/.ssh"
        // becomes "/home/u" plus "/.ssh", and a lone "~" becomes the home itself.
        return *home + std::string(text.substr(1));
    }
    if (text[0] == '$') {
        std::size_t end;
        std::string name;
        if (text.size() > 1 && text[1] == '{') {
            end = text.find('}');
            if (end == std::string_view::npos) return std::nullopt;
            // For "${HOME}/x" the brace closes at 6, the name is the 4 characters from 2, and end
            // moves to 7, where "/x" begins.
            name = std::string(text.substr(2, end - 2));
            ++end;
        } else {
            end = 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            name = std::string(text.substr(1, end - 1));
        }
        if (name.empty()) return std::nullopt;
        for (char c : name) {
            if (!is_name_char(c)) return std::nullopt;  // ${x:-...} and the like
        }
        auto value = variable(name);
        if (!value) return std::nullopt;
        return *value + std::string(text.substr(end));
    }
    if (text[0] == '%') {
        // Only %NAME% names a variable; a lone percent sign (printf's %s, git's --format=%H) is a
        // letter like any other.
        std::size_t end = text.find('%', 1);
        if (end == std::string_view::npos || end == 1) return std::string(text);
        std::string_view name = text.substr(1, end - 1);
        for (char c : name) {
            // Parentheses are allowed for Windows names such as ProgramFiles(x86). Any other
            // character means this is no variable: "%H %s" would give the name "H ", so the text
            // is returned unchanged.
            if (!is_name_char(c) && c != '(' && c != ')') return std::string(text);
        }
        auto value = variable(std::string(name));
        if (!value) return std::nullopt;
        return *value + std::string(text.substr(end + 1));
    }
    return std::string(text);
}

// Resolves links one component at a time instead of calling fs::canonical, so that it can stop at
// a process-relative path and can also handle a path whose end does not exist yet. result is the
// link-free part so far and pending what is still to be walked. With /a/link pointing to "../b",
// "/a/link/x" reaches /a, queues "..", "b" and "x", and ends as /b/x.
ResolvedPath resolve_for_judging(const fs::path& absolute) {
    ResolvedPath out;
    fs::path root = absolute.root_path();
    std::deque<fs::path> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part);
    fs::path result = root;
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        fs::path part = std::move(pending.front());
        pending.pop_front();
        std::string text = path_text(part);
        if (text.empty() || text == ".") continue;
        if (text == "..") {
            // `result` holds no link, so its parent is the folder ".." leads to.
            if (result != root) result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        // After a missing component the rest is appended without looking at the disk, so a file
        // about to be created still gets a path to judge.
        if (missing) {
            result = std::move(next);
            continue;
        }
        // Must come before the link is read: following /proc/self here would put this client's
        // process number in place of the bridge's. Since link targets pass through the same queue,
        // a link leading there is caught as well.
        if (names_opening_process(next)) {
            out.state = ResolvedPath::State::unknowable;
            out.why = path_text(next);
            return out;
        }
        std::error_code ec;
        fs::file_status status = fs::symlink_status(next, ec);
        if (ec || status.type() == fs::file_type::not_found) {
            // Only "no such file" and "not a folder" mean the component is missing. With another
            // error, such as denied permission, there may be a link here that cannot be seen, so
            // no path is claimed.
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
                out.state = ResolvedPath::State::unresolvable;
                out.why = path_text(next) + ": " + ec.message();
                return out;
            }
            missing = true;
            result = std::move(next);
            continue;
        }
        if (status.type() == fs::file_type::symlink) {
            // The count runs over the whole path, not per component. A link pointing to itself
            // therefore ends at the 41st step instead of looping for ever.
            if (++links > kMaxLinks) {
                out.state = ResolvedPath::State::unresolvable;
                out.why = path_text(next) + ": too many levels of links";
                return out;
            }
            fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                out.state = ResolvedPath::State::unresolvable;
                out.why = path_text(next) + ": " + ec.message();
                return out;
            }
            std::vector<fs::path> parts;
            if (target.is_absolute()) {
                // An absolute target starts again from its own root, which on Windows may be
                // another drive; root changes with it so that ".." still stops in the right place.
                result = target.root_path();
                root = result;
                for (const auto& p : target.relative_path()) parts.push_back(p);
            } else {
                for (const auto& p : target) parts.push_back(p);
            }
            // The target's parts go in front of what remains, so links inside the target are
            // resolved before the rest of the original path is applied.
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        }
        result = std::move(next);
    }
    out.path = result;
    std::error_code ec;
    out.exists = !missing && fs::exists(result, ec);
    return out;
}

// Maps each known file to the risk of touching it and the path under which it was found, which
// same_file reports as the match.
struct PathGuard::Inodes {
    std::map<FileId, std::pair<PathRisk, std::string>> files;
};

// Configuration folders and literal entries are resolved like the candidates in judge(), so a
// folder reached through a link compares equal to its real place. If that fails,
// canonical_or_absolute supplies the path, and the folder or entry is kept rather than dropped.
PathGuard::PathGuard(const std::vector<fs::path>& configuration_folders, const std::vector<std::string>& protected_paths) {
    for (const auto& folder : configuration_folders) {
        ResolvedPath resolved = resolve_for_judging(fs::absolute(folder));
        fs::path canonical = resolved.state == ResolvedPath::State::resolved ? resolved.path : canonical_or_absolute(folder);
        if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end()) folders_.push_back(canonical);
    }
    for (const auto& entry : protected_paths) {
        auto expanded = expand_path_text(entry);
        // An entry that cannot be expanded, such as one with an unset variable, names no place and
        // is left out. A path cannot contain a NUL character.
        if (!expanded || expanded->empty() || expanded->find('\0') != std::string::npos) continue;
        Entry e;
        e.shown = entry;
        if (expanded->find_first_of(kWindows ? "/\\" : "/") == std::string::npos) {
            e.kind = Entry::Kind::name_pattern;
            e.pattern = *expanded;
        } else if (has_wildcard(*expanded)) {
            e.kind = Entry::Kind::glob;
            e.canonical = fs::absolute(path_from_text(*expanded)).lexically_normal();
            for (const auto& part : e.canonical) {
                if (has_wildcard(path_text(part))) break;
                e.literal_prefix /= part;
            }
        } else {
            ResolvedPath resolved = resolve_for_judging(fs::absolute(path_from_text(*expanded)));
            e.canonical = resolved.state == ResolvedPath::State::resolved ? resolved.path
                                                                          : canonical_or_absolute(path_from_text(*expanded));
        }
        entries_.push_back(std::move(e));
    }
}

// Defaulted here and not in the class, because destroying the index needs Inodes to be a complete
// type.
PathGuard::~PathGuard() = default;
PathGuard::PathGuard(PathGuard&&) noexcept = default;
PathGuard& PathGuard::operator=(PathGuard&&) noexcept = default;

// A path that cannot be resolved is reported at once, with the reason in matched and no resolved
// path, since the other rules need a canonical path to compare.
PathFinding PathGuard::judge(const fs::path& absolute, PathAccess access) const {
    PathFinding finding;
    ResolvedPath resolved = resolve_for_judging(fs::absolute(absolute));
    if (resolved.state == ResolvedPath::State::unknowable) {
        finding.risk = PathRisk::unknowable;
        finding.matched = resolved.why;
        return finding;
    }
    if (resolved.state == ResolvedPath::State::unresolvable) {
        finding.risk = PathRisk::unresolvable;
        finding.matched = resolved.why;
        return finding;
    }
    finding.resolved = resolved.path;
    auto stricter = [&](PathFinding other) {
        // Relies on PathRisk's values being ordered by severity. On a tie the earlier check keeps
        // its match. The checks leave resolved empty, so it is carried over before the finding is
        // replaced.
        if (other.risk > finding.risk) {
            other.resolved = finding.resolved;
            finding = std::move(other);
        }
    };
    stricter(own_files(resolved.path, access));
    if (resolved.exists) stricter(same_file(resolved.path));
    stricter(protected_entries(resolved.path, access));
    return finding;
}

// Looks at each configuration folder in both directions, the candidate inside it and the candidate
// above it. raise() keeps the strictest result over all folders, so their order does not decide
// the risk.
PathFinding PathGuard::own_files(const fs::path& candidate, PathAccess access) const {
    PathFinding finding;
    auto raise = [&](PathRisk risk, const fs::path& matched) {
        if (risk > finding.risk) finding = {risk, path_text(matched), {}};
    };
    const bool reads_below = access == PathAccess::search;
    for (const auto& folder : folders_) {
        if (is_within_canonical(folder, candidate)) {
            std::string name = path_text(candidate.filename());
            if (is_secret_name(name) || is_database_name(name)) {
                raise(PathRisk::own_secret, candidate);
                continue;
            }
            // For the folder itself the relative path is ".", which components() drops, so an
            // empty rel means the whole folder. "data/x" has "data" in front.
            auto rel = components(candidate.lexically_relative(folder));
            bool holds_secrets = rel.empty() || rel.front() == "data" || rel.front() == "backup";
            if (reads_below && holds_secrets) raise(PathRisk::own_secret, folder);
            // Reading or searching an ordinary file here raises nothing at this step; every other
            // access, listing included, does.
            if (access != PathAccess::read && access != PathAccess::search) raise(PathRisk::configuration_folder, folder);
        } else if (is_within_canonical(candidate, folder)) {
            // A folder above the configuration folder: a search reads the secrets in it, a
            // listing shows it, a deletion takes it along.
            if (reads_below) raise(PathRisk::own_secret, folder);
            if (access == PathAccess::list || access == PathAccess::remove) raise(PathRisk::configuration_folder, folder);
        }
    }
    return finding;
}

PathFinding PathGuard::protected_entries(const fs::path& candidate, PathAccess access) const {
    // These accesses also reach what lies below the candidate, so a protected path inside it
    // counts as well as one around it.
    const bool holds_matter = access == PathAccess::search || access == PathAccess::list || access == PathAccess::remove;
    auto parts = components(candidate);
    for (const auto& entry : entries_) {
        switch (entry.kind) {
            case Entry::Kind::literal:
                // is_within_canonical takes the outer folder first. With "~/.ssh" protected, the
                // first test catches a file in it and the second a search of the home folder above
                // it.
                if (is_within_canonical(entry.canonical, candidate) ||
                    (holds_matter && is_within_canonical(candidate, entry.canonical))) {
                    return {PathRisk::protected_path, entry.shown, {}};
                }
                break;
            case Entry::Kind::glob: {
                auto pattern = components(entry.canonical);
                // A candidate longer than the pattern lies below a match and counts too.
                // "/proc/12/environ" matches component by component, with "*" standing for "12".
                bool match = parts.size() >= pattern.size();
                for (std::size_t i = 0; match && i < pattern.size(); ++i) match = glob_match(pattern[i], parts[i]);
                if (match || (holds_matter && is_within_canonical(candidate, entry.literal_prefix))) {
                    return {PathRisk::protected_path, entry.shown, {}};
                }
                break;
            }
            case Entry::Kind::name_pattern:
                // Folder names count as well as the file name: with "id_rsa*", everything below a
                // folder called "id_rsa.d" is protected.
                for (const auto& part : parts) {
                    if (glob_match(entry.pattern, part)) return {PathRisk::protected_path, entry.shown, {}};
                }
                break;
        }
    }
    // A search reads every file below its folder, a deletion removes them: look for the file-name
    // patterns there. A listing shows names only.
    if (access == PathAccess::search || access == PathAccess::remove) {
        std::error_code ec;
        if (!fs::is_directory(candidate, ec)) return {};
        std::optional<PathFinding> hit;
        bool complete = walk(candidate, kMaxWalkedEntries, [&](const fs::recursive_directory_iterator& it) {
            // walk() cannot be stopped by the visitor, so after a hit the remaining entries are
            // passed over without entering their folders.
            if (hit) return false;
            std::string name = path_text(it->path().filename());
            std::error_code e;
            if (it->is_directory(e) && (name == ".git" || name == "node_modules")) return false;
            for (const auto& entry : entries_) {
                if (entry.kind == Entry::Kind::name_pattern && glob_match(entry.pattern, name)) {
                    hit = PathFinding{PathRisk::protected_path, entry.shown + " (" + path_text(it->path()) + ")", {}};
                    return false;
                }
            }
            return true;
        });
        // A hit stands even if the walk was cut short. Without one, an incomplete walk proves
        // nothing, so it is reported as unresolvable instead of as no finding.
        if (hit) return *hit;
        if (!complete) return {PathRisk::unresolvable, path_text(candidate) + ": too many files to look through", {}};
    }
    return {};
}

// True when the folder contains, equals or lies inside a configuration folder, a literal entry or
// a glob's fixed part. Name patterns are left out because they belong to no folder; matches_name
// answers for those. The argument must already be resolved, as it is compared with canonical
// paths.
bool PathGuard::concerns_folder(const fs::path& resolved_folder) const {
    auto related = [&](const fs::path& other) {
        return is_within_canonical(other, resolved_folder) || is_within_canonical(resolved_folder, other);
    };
    if (std::any_of(folders_.begin(), folders_.end(), related)) return true;
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        if (e.kind == Entry::Kind::literal) return related(e.canonical);
        return e.kind == Entry::Kind::glob && related(e.literal_prefix);
    });
}

// Expects a single component and ignores entries that name a place. With the pattern "id_rsa*",
// "id_rsa.pub" matches too.
bool PathGuard::matches_name(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.kind == Entry::Kind::name_pattern && glob_match(e.pattern, name); });
}

// The first call fills the index, although the method is const, and later calls return it
// unchanged.
const PathGuard::Inodes& PathGuard::inodes() const {
    if (inodes_) return *inodes_;
    inodes_ = std::make_unique<Inodes>();
    auto add = [&](const fs::path& file, PathRisk risk) {
        // emplace keeps the first record of a file. As the configuration folders are walked before
        // the entries, a file found in both stays an own_secret.
        if (auto id = file_id(file)) inodes_->files.emplace(*id, std::pair{risk, path_text(file)});
    };
    for (const auto& folder : folders_) {
        walk(folder, kMaxSecretEntries, [&](const fs::recursive_directory_iterator& it) {
            std::string name = path_text(it->path().filename());
            std::error_code ec;
            if (it->is_directory(ec)) return name != "vault";
            if (is_secret_name(name) || is_database_name(name)) add(it->path(), PathRisk::own_secret);
            return true;
        });
    }
    for (const auto& entry : entries_) {
        // Globs and name patterns have no fixed place to gather files from, so only literal
        // entries add to the index.
        if (entry.kind != Entry::Kind::literal) continue;
        std::error_code ec;
        if (fs::is_directory(entry.canonical, ec)) {
            walk(entry.canonical, kMaxSecretEntries, [&](const fs::recursive_directory_iterator& it) {
                add(it->path(), PathRisk::protected_path);
                return true;
            });
        } else {
            add(entry.canonical, PathRisk::protected_path);
        }
    }
    return *inodes_;
}

// Catches a hard link: if "/w/notes" is a second name of a key in ~/.ssh, no path rule sees the
// connection, but device and inode are equal. The finding names the indexed path, not the
// candidate.
PathFinding PathGuard::same_file(const fs::path& candidate) const {
    auto id = file_id(candidate);
    // A file with one name is reached by that name alone, which the path rules judge already.
    if (!id || id->links < 2) return {};
    // Asked for only after the link count test, so a guard that meets no file with several names
    // never pays for the walks behind the index.
    const auto& files = inodes().files;
    auto it = files.find(*id);
    if (it == files.end()) return {};
    return {it->second.first, it->second.second, {}};
}

}  // namespace tovu
