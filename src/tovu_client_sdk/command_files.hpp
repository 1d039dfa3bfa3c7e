#pragma once
// The rules of the policy's decision table over what a shell command does, judged as a file,
// network or package request would be: a shape that destroys a disk, the root or the home folder
// is refused; the hosts it reaches need `internet_access`, the packages it installs
// `install_packages`, the files it writes `write_files` and those it deletes `delete_files`; and
// each file it reads, writes or deletes joins the request's paths, so that the path rules (the
// client's secrets, the configuration folder, the project, protected paths) judge it in the form
// and place the command will use.
#include <optional>

#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/policy_request.hpp"

namespace tovu::detail {

// The command's judgement, from the folder it starts in.
CommandJudgement judge_command_of(const RequestContext& r);

std::optional<PolicyVerdict> command_destructive(const RequestContext& r);
std::optional<PolicyVerdict> command_permissions(const RequestContext& r);

// Adds each file the command names for reading, writing or deleting to the request's paths.
void collect_command_files(RequestContext& r);

}  // namespace tovu::detail
