#pragma once
// Which paths a tool request must not reach, or only with a person's consent: the client's own
// secret files and database wherever they lie under a configuration folder, the configuration
// folder itself, and the credential locations of the policy's `protected_paths`. A path is
// resolved the way the file system will resolve it (every link followed, hard links and other
// spellings of a secret file caught by device and inode), and a path whose target this process
// cannot know (/proc/self, /dev/fd, ...) or whose existing part cannot be resolved is reported as
// such rather than judged by its text.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu {

namespace fs = std::filesystem;

// Files of a configuration folder that hold tokens (the session, the bridge token and the names
// earlier releases used): refused wherever they lie below the folder, copies in backups included.
inline constexpr std::array<const char*, 8> kClientSecretFiles = {
    "auth_tokens.json", "session.token",  "session.refresh", "session.email",
    "local_bridge_token.json", "orvix_auth.json", "auth.json", "token.json",
};

// The defaults of `protected_paths`. An entry with a separator names a file or folder ("~" and
// variables allowed, "*" and "?" match within one component); an entry without one is a file-name
// pattern that counts in every folder (".env", "*.pem").
std::vector<std::string> default_protected_paths();

// A leading ~, ~/..., $NAME, ${NAME} or %NAME% replaced by its value; nullopt when it cannot be
// (an unset variable, ~user). Other texts come back unchanged, a percent sign that opens no
// %NAME% among them.
std::optional<std::string> expand_path_text(std::string_view text);

// How a request uses a path: reading one file, listing a folder, reading everything below it (a
// search), writing it, deleting it, or in a way the client cannot tell (a word of a command, a
// parameter of a tool it does not know), which may be any of these.
enum class PathAccess { read, list, search, write, remove, any };

// Where a path leads once every link is followed.
struct ResolvedPath {
    enum class State { resolved, unknowable, unresolvable };
    State state = State::resolved;
    fs::path path;       // absolute; the existing part with its links resolved, the rest as written
    bool exists = false;
    std::string why;     // for unknowable and unresolvable
};

// Follows an absolute path component by component. /proc/self and /proc/thread-self (so /dev/fd
// and /dev/std* too) make it unknowable: they name whichever process opens them. A loop of links,
// a folder that cannot be searched and other errors but a missing part make it unresolvable.
ResolvedPath resolve_for_judging(const fs::path& absolute);

// Ordered from harmless to strictest.
enum class PathRisk { none, unexpandable, unresolvable, unknowable, protected_path, configuration_folder, own_secret };

struct PathFinding {
    PathRisk risk = PathRisk::none;
    std::string matched;  // the protected entry, folder or file it reached, or why it is unsafe
    fs::path resolved;    // where the path leads (empty when it could not be followed)
};

class PathGuard {
public:
    PathGuard(const std::vector<fs::path>& configuration_folders, const std::vector<std::string>& protected_paths);
    ~PathGuard();
    PathGuard(PathGuard&&) noexcept;
    PathGuard& operator=(PathGuard&&) noexcept;

    // Judges one absolute path (already expanded) for one use. A relative text is taken from the
    // current folder; callers make it absolute from the folder the request runs in first.
    PathFinding judge(const fs::path& absolute, PathAccess access) const;

    // For walks over many files: whether a file directly in `resolved_folder` may be protected
    // for more than its name (an entry or a configuration folder lies above, at or below the
    // folder), and whether a file name matches a name pattern. A file in a folder that concerns
    // nothing needs judging only when its name matches.
    bool concerns_folder(const fs::path& resolved_folder) const;
    bool matches_name(std::string_view name) const;

private:
    struct Entry {
        enum class Kind { literal, glob, name_pattern };
        Kind kind = Kind::literal;
        fs::path canonical;  // literal: resolved; glob: the pattern made absolute
        fs::path literal_prefix;  // glob: the components before the first one with a wildcard
        std::string pattern;  // name_pattern
        std::string shown;
    };
    struct Inodes;

    PathFinding own_files(const fs::path& candidate, PathAccess access) const;
    PathFinding protected_entries(const fs::path& candidate, PathAccess access) const;
    PathFinding same_file(const fs::path& candidate) const;
    const Inodes& inodes() const;

    std::vector<fs::path> folders_;  // configuration folders, resolved
    std::vector<Entry> entries_;
    mutable std::unique_ptr<Inodes> inodes_;  // built at the first existing file judged
};

}  // namespace tovu
