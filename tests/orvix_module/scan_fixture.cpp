#include "orvix_module/scan_fixture.hpp"

#include <gtest/gtest.h>


#include "tovu_client_sdk/common/env.hpp"
#include "tovu_client_sdk/common/process.hpp"

namespace tovu::test {

// Pass relative names only: joining an absolute path would replace the root.
fs::path Tree::file(const std::string& relative, const std::string& bytes) {
    fs::path path = root() / relative;
    write_file(path, bytes);
    return path;
}

fs::path Tree::folder(const std::string& relative) {
    fs::path path = root() / relative;
    fs::create_directories(path);
    return path;
}

std::string chars(std::size_t count, char c) { return std::string(count, c); }

void write_script(const fs::path& bin, const std::string& name, const std::string& body) {
    fs::path path = bin / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // The owner's execute bit is what lets a PATH lookup start the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

// With `only` unset and PATH=/usr/bin, the result is `bin:/usr/bin`, so `bin` wins. With it set,
// system programs can't be found.
PathWith::PathWith(const fs::path& bin, bool only)
    : env_("PATH", only ? bin.string() : bin.string() + ":" + get_env("PATH").value_or("/usr/bin:/bin")) {}

std::set<std::string> keys_of(const Json& map) {
    std::set<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key());
    return out;
}

std::vector<std::string> member_names(const Json& map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
}

// Duplicates collapse, and an item without `key` makes `at` throw.
std::set<std::string> member_values(const Json& list, const char* key) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.at(key).get<std::string>());
    return out;
}

void git(const fs::path& dir, const std::vector<std::string>& args) {
    // The identity is passed on the command line so that commits work on a machine without git
    // settings.
    std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult run = run_process(argv, {.merge_stderr = true});
    ASSERT_TRUE(run.ok()) << args.front() << ": " << run.out << run.error;
}

}  // namespace tovu::test
