#pragma once
// This machine's device id: the device_id member of the local bridge's token file, read anew at
// every call, "unknown-device" when the file, the member or its value is missing or unreadable.
#include <filesystem>
#include <string>

namespace tovu {

namespace fs = std::filesystem;

inline constexpr const char* kUnknownDevice = "unknown-device";

enum class DeviceIdForm {
    // A text member with surrounding blanks removed (the repository's reading).
    Trimmed,
    // Any non-empty member in its text form, blanks kept (the tool runner's and the vault's).
    AsWritten,
};

struct DeviceIdOptions {
    DeviceIdForm form = DeviceIdForm::Trimmed;
};

// Never fails and never writes anything.
std::string read_device_id(const fs::path& config_dir, DeviceIdOptions options = {});

}  // namespace tovu
