// Fuzzes the command splitter, the command rules and the path judge through the policy, and
// checks on every input that the rules added beside the first-written ones never allow more: what
// the plain rules refuse stays refused, what they hold is never let through, and a command that
// holds a blocked pattern as plain text is refused.
//
// Input: three selector bytes (mode and tool, permissions, flags), then up to three texts
// separated by 0x1F: the command or path, the working folder, one more blocked pattern.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tovu_client_sdk/command_split.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/protected_paths.hpp"
#include "tovu_client_sdk/policy/policy_peer.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::Json;

constexpr const char* kTools[] = {"execute_command", "Execute_Command ", "read_file",      "write_file",
                                  "search_in_files", "delete_file",      " LIST_DIRECTORY", "install_package"};
constexpr const char* kPermissions[] = {"read_files",       "write_files",  "execute_commands",       "internet_access",
                                        "install_packages", "delete_files", "actions_outside_project", "browser_control"};

struct World {
    fs::path root;
    std::unique_ptr<tovu::PolicyManager> policy;
};

World& world() {
    static World w;
    return w;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    World& w = world();
    std::string pattern = (fs::temp_directory_path() / "tovu-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    w.root = pattern;
    fs::create_directories(w.root / "TOVU");
    fs::create_directories(w.root / "home" / ".ssh");
    fs::create_directories(w.root / "project" / "src");
    ::setenv("APPDATA", w.root.c_str(), 1);
    ::setenv("HOME", (w.root / "home").c_str(), 1);
    w.policy = std::make_unique<tovu::PolicyManager>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto byte = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : 0u; };
    std::string_view rest = input.size() > 3 ? input.substr(3) : std::string_view();
    std::vector<std::string> texts;
    for (std::size_t start = 0;;) {
        std::size_t cut = rest.find('\x1f', start);
        texts.emplace_back(rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos || texts.size() == 3) break;
        start = cut + 1;
    }
    texts.resize(3);
    const std::string& text = texts[0];

    // The splitter on its own, under both dialects.
    tovu::split_command(text, tovu::ShellDialect::posix);
    tovu::split_command(text, tovu::ShellDialect::cmd);

    tovu::PolicyManager& policy = *w.policy;
    tovu::PolicySettings& settings = tovu::fields(policy);
    settings.mode = tovu::kExecutionModes[byte(0) % tovu::kExecutionModes.size()];
    settings.permissions = Json::object();
    for (int bit = 0; bit < 8; ++bit) settings.permissions[kPermissions[bit]] = ((byte(1) >> bit) & 1) != 0;
    settings.allowed_roots = {(w.root / "project").string()};
    settings.blocked_commands = tovu::default_blocked_commands();
    if (byte(2) & 1) settings.blocked_commands.push_back(texts[2]);
    settings.protected_paths = tovu::default_protected_paths();

    std::size_t tool_choice = (byte(0) / 7) % (std::size(kTools) + 1);
    std::string tool = tool_choice < std::size(kTools) ? kTools[tool_choice] : texts[2];
    Json parameters = Json::object();
    parameters["command"] = text;
    parameters["path"] = text;
    if (byte(2) & 2) parameters["cwd"] = texts[1];
    if (byte(2) & 4) parameters["overwrite"] = true;
    std::optional<std::string> project;
    if (byte(2) & 8) project = (w.root / "project").string();

    tovu::PolicyVerdict verdict = policy.judge(tool, parameters, {.project_path = project, .configuration_folders = {}});
    tovu::PolicyVerdict plain = tovu::PolicyManagerTestPeer::base_verdict(policy, tool, parameters, project);
    if (plain.kind == tovu::VerdictKind::refused && verdict.kind != tovu::VerdictKind::refused) {
        fail("a request the plain rules refuse was not refused");
    }
    if (tovu::PolicyManagerTestPeer::base_confirmation(policy, tool, parameters) && verdict.kind == tovu::VerdictKind::allowed) {
        fail("a request the plain rules hold was allowed outright");
    }
    // The substring rule, restated here on its own: an executing mode that grants commands still
    // refuses every command holding a pattern.
    bool executing = settings.mode == tovu::ExecutionMode::EXECUTE_AUTO_PROJECT || settings.mode == tovu::ExecutionMode::DEVELOPER ||
                     settings.mode == tovu::ExecutionMode::FULL_LOCAL;
    if (executing && tool == "execute_command" && (byte(1) & 4)) {
        std::string command = lower(text);
        for (const auto& p : settings.blocked_commands) {
            if (command.find(lower(p)) != std::string::npos && verdict.kind != tovu::VerdictKind::refused) {
                fail("a command holding a blocked pattern was not refused");
            }
        }
    }
    return 0;
}
