#include "orvix_module/pc_context.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/platform.hpp"
#include "tovu_client_sdk/common/process.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tovu {
namespace {

constexpr std::size_t kCwdNames = 50;
constexpr std::size_t kProcessNames = 30;
constexpr std::size_t kPromptCwdNames = 20;
constexpr std::size_t kPromptProcessNames = 15;

std::string utf8_or_replaced(std::string text) {
    if (is_valid_utf8(text)) return text;
    return replace_invalid_utf8(text);
}

double round_one_decimal(double value) { return std::nearbyint(value * 10.0) / 10.0; }

struct SystemInfo {
    std::uint64_t ram_bytes = 0;
    std::int64_t cpu_cores = 0;
    std::string os;
    std::string os_version;
};

SystemInfo system_info() {
    SystemInfo info;
#if defined(_WIN32)
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory)) info.ram_bytes = memory.ullTotalPhys;
    info.cpu_cores = static_cast<std::int64_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    info.os = "Windows";
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto get_version = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof version;
        if (get_version && get_version(&version) == 0) {
            info.os_version = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                              "." + std::to_string(version.dwBuildNumber);
        }
    }
#else
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) info.ram_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores > 0) info.cpu_cores = cores;
    struct utsname names {};
    if (::uname(&names) == 0) {
        info.os = utf8_or_replaced(names.sysname);
        info.os_version = utf8_or_replaced(names.release);
    }
#endif
    return info;
}

double gpu_vram_gb() {
    ProcessResult run = run_process({"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"},
                                    {.timeout_seconds = NVIDIA_SMI_TIMEOUT_SECONDS, .hide_console = true});
    if (!run.ok()) return 0.0;
    return detail::parse_nvidia_smi_memory(run.out);
}

std::string home_directory() {
    if constexpr (kWindows) {
        auto profile = get_env("USERPROFILE");
        if (profile && !profile->empty()) return *profile;
        auto drive = get_env("HOMEDRIVE");
        auto path = get_env("HOMEPATH");
        if (drive && path && !path->empty()) return *drive + *path;
    } else {
        auto home = get_env("HOME");
        if (home && !home->empty()) return *home;
#if !defined(_WIN32)
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
            return found->pw_dir;
        }
#endif
    }
    throw Error("cannot determine the home folder");
}

bool may_write(const std::string& folder) {
    if (folder.empty()) return false;
#if defined(_WIN32)
    return ::_waccess(path_from_text(folder).c_str(), 2) == 0;
#else
    return ::access(folder.c_str(), W_OK) == 0;
#endif
}

// The process environment as name and value, in its own order.
std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
#if defined(_WIN32)
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        std::size_t eq = entry.find(L'=', 1);  // names such as "=C:" begin with "="
        if (eq == std::wstring::npos) continue;
        auto narrow = [](const std::wstring& w) { return path_text(fs::path(w)); };
        out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** p = environ; p && *p; ++p) {
        std::string_view entry(*p);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
#endif
    return out;
}

Json first_names(const fs::path& folder, std::size_t limit) {
    Json names = Json::array();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator() && names.size() < limit; it.increment(ec)) {
        if (ec) return Json::array();
        names.push_back(utf8_or_replaced(path_text(it->path().filename())));
    }
    return names;
}

Json running_processes() {
    Json names = Json::array();
    std::vector<std::string> lines;
    if constexpr (kWindows) {
        ProcessResult run = run_process({"tasklist", "/fo", "csv", "/nh"},
                                        {.timeout_seconds = PROCESS_LIST_TIMEOUT_SECONDS, .hide_console = false});
        if (!run.ok()) return names;
        lines = detail::parse_tasklist_names(utf8_or_replaced(run.out), kProcessNames);
    } else {
        ProcessResult run = run_process({"ps", "-e", "-o", "comm="}, {.timeout_seconds = PROCESS_LIST_TIMEOUT_SECONDS});
        if (!run.ok()) return names;
        lines = detail::first_lines(utf8_or_replaced(run.out), kProcessNames);
    }
    for (auto& line : lines) names.push_back(std::move(line));
    return names;
}

// A member's text form; the empty text when it is missing.
std::string member_text(const Json& map, const char* key) {
    if (!map.is_object()) return "";
    auto it = map.find(key);
    if (it == map.end()) return "";
    return to_text(*it);
}

std::string joined_names(const Json& list, std::size_t limit) {
    std::string out;
    std::size_t n = 0;
    for (const auto& item : list) {
        if (n == limit) break;
        if (n++ > 0) out += ", ";
        out += to_text(item);
    }
    return out;
}

}  // namespace

namespace detail {

std::string recommended_tier(double ram_gb, double gpu_vram_gb) {
    if (gpu_vram_gb >= 24 || ram_gb >= 64) return "high";
    if (gpu_vram_gb >= 12 || ram_gb >= 32) return "medium";
    return "low";
}

double parse_nvidia_smi_memory(std::string_view output) {
    std::string text = trim(output);
    std::size_t end = text.find_first_of(" \t\r\n\v\f");
    std::string first = text.substr(0, end);
    std::string digits;
    for (char c : first) {
        if (c != '.') digits += c;
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0.0;
    // "24564" and "24564.0" are numbers; "1.2.3" passes the digit test but is not one.
    char* stop = nullptr;
    double mib = std::strtod(first.c_str(), &stop);
    if (stop != first.c_str() + first.size() || !std::isfinite(mib)) return 0.0;
    return round_one_decimal(mib / 1024.0);
}

std::string build_description(const Json& profile) {
    auto number = [&](const char* key) {
        auto it = profile.find(key);
        return it != profile.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    char memory[160];
    std::snprintf(memory, sizeof memory, "RAM: %.1f ГБ  |  CPU: %lld ядер  |  GPU VRAM: %.1f ГБ", number("ram_gb"),
                  static_cast<long long>(number("cpu_cores")), number("gpu_vram_gb"));
    std::string tier = member_text(profile, "recommended_tier");
    std::string advice;
    if (tier == "high") {
        advice = "Рекомендуется: максимальная сборка (крупные локальные модели, 32B+).";
    } else if (tier == "medium") {
        advice = "Рекомендуется: средняя сборка (модели 7B–14B, Q4).";
    } else {
        advice = "Рекомендуется: минимальная сборка (лёгкие модели 2B–7B, Q4).";
    }
    return "ОС: " + member_text(profile, "os") + "  |  " + memory + "\n" + "Уровень: " + tier + "\n" + advice + "\n" +
           "Вы можете скачать любую версию (минимальную, среднюю или максимальную) — ограничений нет.";
}

bool is_sensitive_env_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : SENSITIVE_ENV_WORDS) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return lower.ends_with("_pwd");
}

bool holds_url_password(std::string_view value) {
    for (std::size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
        std::size_t start = at + 3;
        std::size_t end = value.find_first_of("/?#", start);
        std::string_view authority = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t user_end = authority.rfind('@');
        if (user_end != std::string_view::npos && authority.substr(0, user_end).find(':') != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> first_lines(std::string_view output, std::size_t limit) {
    std::vector<std::string> lines;
    while (!output.empty() && lines.size() < limit) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> parse_tasklist_names(std::string_view output, std::size_t limit) {
    std::vector<std::string> names;
    for (std::string& line : first_lines(output, limit)) {
        std::string_view name(line);
        name = name.substr(0, name.find(','));
        while (!name.empty() && name.front() == '"') name.remove_prefix(1);
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        names.emplace_back(name);
    }
    return names;
}

}  // namespace detail

Json _get_hardware_profile() {
    Json profile{{"ram_gb", 0.0}, {"gpu_vram_gb", 0.0}, {"cpu_cores", 0}, {"os", ""}, {"recommended_tier", "low"}};
    try {
        SystemInfo info = system_info();
        // GiB to one decimal; bytes × 10 stays exact in a double far beyond any real memory size.
        profile["ram_gb"] = round_one_decimal(static_cast<double>(info.ram_bytes) / 1073741824.0);
        profile["cpu_cores"] = info.cpu_cores;
        profile["os"] = info.os;
    } catch (const std::exception&) {
    }
    try {
        profile["gpu_vram_gb"] = gpu_vram_gb();
    } catch (const std::exception&) {
    }
    profile["recommended_tier"] =
        detail::recommended_tier(profile["ram_gb"].get<double>(), profile["gpu_vram_gb"].get<double>());
    return profile;
}

std::string get_recommended_build_description() {
    try {
        return detail::build_description(_get_hardware_profile());
    } catch (const std::exception&) {
        return detail::build_description(Json::object());
    }
}

Json collect_pc_context(const PcContextOptions& options) {
    SystemInfo info;
    try {
        info = system_info();
    } catch (const std::exception&) {
    }
    std::string current;
    try {
        current = path_text(fs::current_path());
    } catch (const std::exception& e) {
        throw Error(std::string("cannot determine the current folder: ") + e.what());
    }
    std::string home = home_directory();
    std::string username;
    for (const char* name : {"USERNAME", "USER"}) {
        auto value = get_env(name);
        if (value && !value->empty()) {
            username = *value;
            break;
        }
    }
    std::string appdata_dir;
    std::string session_file;
    auto appdata = get_env("APPDATA");
    if (appdata && !appdata->empty()) {
        fs::path folder = path_from_text(*appdata) / "TOVU";
        appdata_dir = path_text(folder);
        session_file = path_text(folder / "session.token");
    }

    Json context{{"os", info.os},
                 {"os_version", info.os_version},
                 {"current_directory", utf8_or_replaced(current)},
                 {"home_directory", utf8_or_replaced(home)},
                 {"username", utf8_or_replaced(username)},
                 {"tovu_appdata", utf8_or_replaced(appdata_dir)},
                 {"session_file", utf8_or_replaced(session_file)}};
    context["write_permissions"] = Json{{"current_dir", may_write(current)},
                                        {"home", may_write(home)},
                                        {"tovu_appdata", may_write(appdata_dir)}};
    Json env = Json::object();
    for (auto& [name, value] : environment()) {
        if (detail::is_sensitive_env_name(name) || detail::holds_url_password(value)) continue;
        std::string key = utf8_or_replaced(std::move(name));
        // A name listed twice keeps its first place and its first value, as a lookup would find it.
        if (!env.contains(key)) env[key] = utf8_or_replaced(std::move(value));
    }
    context["env_safe"] = std::move(env);
    context["cwd_contents"] = first_names(path_from_text(current), kCwdNames);
    context["hardware_profile"] = _get_hardware_profile();
    if (options.include_processes) {
        try {
            context["running_processes"] = running_processes();
        } catch (const std::exception&) {
            context["running_processes"] = Json::array();
        }
    }
    return context;
}

std::string format_context_for_prompt(const Json& context) {
    std::vector<std::string> lines{
        "ОС: " + member_text(context, "os") + " " + member_text(context, "os_version"),
        "Пользователь: " + member_text(context, "username"),
        "Текущая директория: " + member_text(context, "current_directory"),
        "Домашняя директория: " + member_text(context, "home_directory"),
        "Папка TOVU: " + member_text(context, "tovu_appdata"),
    };
    if (context.is_object()) {
        auto permissions = context.find("write_permissions");
        if (permissions != context.end() && permissions->is_object()) {
            for (auto it = permissions->begin(); it != permissions->end(); ++it) {
                lines.push_back("Запись в " + it.key() + ": " + (is_empty(it.value()) ? "❌" : "✅"));
            }
        }
        auto names = context.find("cwd_contents");
        if (names != context.end() && names->is_array() && !names->empty()) {
            lines.push_back("Файлы в текущей папке: " + joined_names(*names, kPromptCwdNames));
        }
        auto processes = context.find("running_processes");
        if (processes != context.end() && processes->is_array() && !processes->empty()) {
            lines.push_back("Запущенные процессы: " + joined_names(*processes, kPromptProcessNames));
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace tovu
