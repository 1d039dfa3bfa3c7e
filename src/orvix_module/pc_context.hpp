#pragma once
// What the modules of the product family tell the assistant service about the user's machine and
// project folders: the project scanner (project_scan.hpp), the hardware profile with its build
// tier, and a filtered snapshot of the working environment with its rendering for a prompt.
#include <string>
#include <string_view>
#include <vector>

#include "orvix_module/project_scan.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

inline constexpr const char* ORVIX_MODULE_VERSION = "5.2.3";

inline constexpr double NVIDIA_SMI_TIMEOUT_SECONDS = 10;
inline constexpr double PROCESS_LIST_TIMEOUT_SECONDS = 5;

// Parts of a lower-cased environment variable name that keep the variable out of env_safe.
// "pass" and "cookie" go beyond the first list: DB_PASS and MY_PASSWD name passwords too.
inline constexpr std::string_view SENSITIVE_ENV_WORDS[] = {"password", "secret", "key", "token", "api",
                                                           "auth",     "credential", "pass", "cookie"};

// {ram_gb, gpu_vram_gb, cpu_cores, os, recommended_tier}, measured anew at each call. Never throws.
Json _get_hardware_profile();

// Four Russian lines describing a fresh hardware profile and the build it recommends. Never throws.
std::string get_recommended_build_description();

struct PcContextOptions {
    bool include_processes = false;  // adds running_processes (up to 30 names)
};

// The environment snapshot: os, os_version, current_directory, home_directory, username,
// tovu_appdata, session_file, write_permissions, env_safe, cwd_contents, hardware_profile and, on
// request, running_processes. Throws tovu::Error only when the current or home folder is unknown.
Json collect_pc_context(const PcContextOptions& options = {});

// The snapshot as Russian text lines for a prompt; missing members render as empty texts.
std::string format_context_for_prompt(const Json& context);

namespace detail {

// "high", "medium" or "low" for rounded memory sizes in GiB.
std::string recommended_tier(double ram_gb, double gpu_vram_gb);

// GiB of the first GPU in nvidia-smi's "memory.total" output (MiB, no header, no units); 0.0 for
// anything else.
double parse_nvidia_smi_memory(std::string_view output);

// The description text for a given profile.
std::string build_description(const Json& profile);

// True when the variable must not be passed on: its lower-cased name contains a sensitive word
// or ends in "_pwd" (PWD and OLDPWD, the working folders, stay).
bool is_sensitive_env_name(std::string_view name);

// True when the value holds a URL with a password in it (postgres://user:secret@host/db).
bool holds_url_password(std::string_view value);

// Image names of up to `limit` lines of `tasklist /fo csv /nh` output.
std::vector<std::string> parse_tasklist_names(std::string_view output, std::size_t limit);

// Up to `limit` lines of output, unchanged (a final line end does not start another line).
std::vector<std::string> first_lines(std::string_view output, std::size_t limit);

}  // namespace detail

}  // namespace tovu
