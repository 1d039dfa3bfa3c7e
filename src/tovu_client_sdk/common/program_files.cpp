#include "tovu_client_sdk/common/program_files.hpp"

#include <mutex>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tovu {
namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so static initialisers elsewhere can call in here
// too.
std::mutex& data_dir_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path>& data_dir_override() {
    static std::optional<fs::path> dir;
    return dir;
}

}  // namespace

fs::path executable_dir() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length equal to the buffer size means that the path was cut off.
    if (length == 0 || length >= buffer.size()) return {};
    buffer.resize(length);
    return fs::path(buffer).parent_path();
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
#endif
}

// Returns a copy made under the lock. Normalising is purely textual: /opt/x/bin with ../share/tovu
// gives /opt/x/share/tovu without touching the disk.
fs::path program_data_dir() {
    {
        std::lock_guard<std::mutex> lock(data_dir_mutex());
        if (data_dir_override()) return *data_dir_override();
    }
    // TOVU_DATA_FROM_BIN is the install's data folder relative to its bin folder (a build setting).
    return (executable_dir() / TOVU_DATA_FROM_BIN).lexically_normal();
}

std::optional<fs::path> explicit_program_data_dir() {
    std::lock_guard<std::mutex> lock(data_dir_mutex());
    return data_dir_override();
}

void set_program_data_dir(std::optional<fs::path> dir) {
    std::lock_guard<std::mutex> lock(data_dir_mutex());
    data_dir_override() = std::move(dir);
}

}  // namespace tovu
