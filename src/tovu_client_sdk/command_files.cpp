/*
 * Turns the judgement of a shell command into what the policy's decision table works with.
 * judge_command_of fills in the judgement that the other functions read from the request, so it
 * has to run before them. The two verdict functions stay silent for a request that is not a
 * command or has nothing to object to, and collect_command_files hands the files over to the path
 * rules.
 */
#include "tovu_client_sdk/command_files.hpp"

#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::detail {
namespace {

PolicyVerdict refused(std::string reason, const char* rule, std::string matched) {
    return PolicyVerdict{VerdictKind::refused, std::move(reason), rule, std::move(matched)};
}

PathAccess access_of(FileUse use) {
    switch (use) {
        case FileUse::read: return PathAccess::read;
        case FileUse::write: return PathAccess::write;
        case FileUse::remove: return PathAccess::remove;
    }
    // Serves a value outside the three named uses; the switch has no default, so a compiler can
    // warn when FileUse gains a member.
    return PathAccess::any;
}

}  // namespace

CommandJudgement judge_command_of(const RequestContext& r) {
    // A NUL byte ends the command where the shell reads it; such a command is refused unjudged.
    if (r.command_text.find('\0') != std::string::npos) return {};
    // Without a home folder given here, the judge works out "~" itself.
    return judge_command(r.command_text, r.settings->blocked_commands, {.cwd = path_text(r.base), .home = std::nullopt});
}

std::optional<PolicyVerdict> command_destructive(const RequestContext& r) {
    if (!r.is("execute_command") || !r.command.destructive) return std::nullopt;
    return refused("Destructive command: " + *r.command.destructive, "destructive", r.command.destructive_segment);
}

std::optional<PolicyVerdict> command_permissions(const RequestContext& r) {
    if (!r.is("execute_command")) return std::nullopt;
    auto denied = [](const char* permission, const std::string& matched) {
        return refused("Permission '" + std::string(permission) + "' denied", "permission", matched);
    };
    // The first missing permission is the one reported, in the order network, packages, files.
    if (!r.command.network.empty() && !r.granted("internet_access")) return denied("internet_access", r.command.network.front());
    if (!r.command.installs.empty() && !r.granted("install_packages")) return denied("install_packages", r.command.installs.front());
    // Reading needs no permission at this point; files that are read are left to the path rules.
    for (const auto& file : r.command.files) {
        if (file.use == FileUse::write && !r.granted("write_files")) return denied("write_files", file.path);
        if (file.use == FileUse::remove && !r.granted("delete_files")) return denied("delete_files", file.path);
    }
    return std::nullopt;
}

void collect_command_files(RequestContext& r) {
    for (const auto& file : r.command.files) {
        JudgedPath p = make_judged_path(r, "command", file.path, access_of(file.use), true);
        // After `cd "$D" && rm x` nobody can say which x is meant, so the change is marked as
        // unjudgeable. A reason already given, or a NUL, is left as it is, and a mere read is not
        // marked.
        if ((file.expands || file.folder_unknown) && file.use != FileUse::read && p.unjudgeable.empty() && !p.has_nul) {
            p.unjudgeable = "Command changes a path that cannot be judged: " + file.path;
        }
        r.paths.push_back(std::move(p));
    }
}

}  // namespace tovu::detail
