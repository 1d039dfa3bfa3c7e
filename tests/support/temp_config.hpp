#pragma once
// A temporary configuration folder per test, with APPDATA pointing at its parent so that the
// components that compute the default folder themselves land in it too.
#include <filesystem>
#include <optional>
#include <string>

namespace tovu::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets an environment variable for the scope, restoring the earlier value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// root/ is APPDATA; config() is root/TOVU, the default configuration folder (not yet created).
class TempConfig {
public:
    TempConfig();
    const fs::path& root() const { return dir_.path(); }
    fs::path config() const { return dir_.path() / "TOVU"; }

private:
    TempDir dir_;
    ScopedEnv appdata_;
    // A folder named in the developer's environment would win over APPDATA.
    ScopedEnv named_{"TOVU_CONFIG_DIR", std::nullopt};
};

// Writes a file (creating parent folders) with exactly these bytes.
void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

}  // namespace tovu::test
