#pragma once
// Which paths a tool request must not reach, or only with a person's consent: the client's own
// secret files, its configuration folder and the credential locations of the policy's
// `protected_paths`. A path is judged as it resolves from the current folder and from every other
// folder the bridge may resolve it from, and the strictest answer counts.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

namespace fs = std::filesystem;

// Files of the configuration folder that hold tokens (the session, the bridge token and the names
// earlier releases used).
inline constexpr std::array<const char*, 8> kClientSecretFiles = {
    "auth_tokens.json", "session.token",  "session.refresh", "session.email",
    "local_bridge_token.json", "orvix_auth.json", "auth.json", "token.json",
};

// The defaults of `protected_paths`.
std::vector<std::string> default_protected_paths();

// A leading ~, ~/..., $NAME, ${NAME} or %NAME% replaced by its value; nullopt when it cannot be
// (an unset variable, ~user). Other texts come back unchanged.
std::optional<std::string> expand_path_text(std::string_view text);

// How a request uses a path: reading it, reading everything below it (a search), writing it, or
// naming it in a command (which may do either).
enum class PathAccess { read, read_below, write, command };

// Ordered from harmless to strictest. The configuration folder counts for writes and commands
// only; a read below it reaches the secret files only when it reaches one of them.
enum class PathRisk { none, unexpandable, protected_path, configuration_folder, own_secret };

struct PathFinding {
    PathRisk risk = PathRisk::none;
    std::string matched;  // the protected entry, folder or file it reached
};

class PathGuard {
public:
    // `bases`: folders a relative path is also resolved from, besides the current folder.
    PathGuard(const std::vector<fs::path>& configuration_folders, const std::vector<std::string>& protected_paths,
              const std::vector<fs::path>& bases);

    PathFinding judge(std::string_view text, PathAccess access) const;

private:
    struct Entry {
        fs::path canonical;
        std::string shown;
        PathRisk risk;
    };
    std::vector<Entry> entries_;
    std::vector<fs::path> bases_;
};

}  // namespace tovu
