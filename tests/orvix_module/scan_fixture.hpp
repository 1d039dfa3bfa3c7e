#pragma once
// Small generated folder trees and stand-in programs for the scanner's tests.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu::test {

// A folder with helpers for writing files below it.
class Tree {
public:
    const fs::path& root() const { return dir_.path(); }
    std::string text() const { return root().string(); }
    // Writes the file (parents created) and returns its path.
    fs::path file(const std::string& relative, const std::string& bytes = "x");
    fs::path folder(const std::string& relative);

private:
    TempDir dir_;
};

// `count` characters of ASCII text.
std::string chars(std::size_t count, char c = 'a');

// An executable shell script `name` in `bin`.
void write_script(const fs::path& bin, const std::string& name, const std::string& body);

// PATH with `bin` first (or only, when `only` is set) for the scope.
class PathWith {
public:
    PathWith(const fs::path& bin, bool only = false);

private:
    ScopedEnv env_;
};

// The set of a map's keys, or of a list's member `key`.
std::set<std::string> keys_of(const Json& map);
// A map's keys in map order.
std::vector<std::string> member_names(const Json& map);
std::set<std::string> member_values(const Json& list, const char* key);

// Runs git in `dir` (as a test's own set-up; failures end the test).
void git(const fs::path& dir, const std::vector<std::string>& args);

}  // namespace tovu::test
