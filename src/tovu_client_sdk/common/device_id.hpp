#pragma once
// This machine's device id. The local bridge's token file names it when the bridge is installed
// (its device_id member); without a bridge the client makes a random id of its own once and keeps
// it in device_id.json beside the other settings, so that every device has an id no other device
// shares. A copied or restored configuration folder carries its file along: it is the same device.
//
// Reading never writes; only ensure_device_id creates the file, exactly once even when several
// processes start at the same moment.
#include <filesystem>
#include <string>
#include <vector>

namespace tovu {

namespace fs = std::filesystem;

inline constexpr const char* kUnknownDevice = "unknown-device";
inline constexpr const char* kBridgeTokenFile = "local_bridge_token.json";
inline constexpr const char* kDeviceIdFile = "device_id.json";

enum class DeviceIdForm {
    // A text member with surrounding blanks removed (the repository's reading).
    Trimmed,
    // Any non-empty member in its text form, blanks kept (the tool runner's and the vault's).
    AsWritten,
};

struct DeviceIdOptions {
    DeviceIdForm form = DeviceIdForm::Trimmed;
};

// The device id and where it came from: kBridgeTokenFile, kDeviceIdFile, or "" when neither
// names one (then the id is kUnknownDevice).
struct DeviceIdentity {
    std::string id = kUnknownDevice;
    std::string source;
    // Every id this device has gone by that its files still name (the current one first): a
    // folder that gets a bridge later keeps the events it made under its own id as its own.
    std::vector<std::string> own_ids;
};

// Never fails and never writes anything; read anew at every call.
DeviceIdentity read_device_identity(const fs::path& config_dir, DeviceIdOptions options = {});
std::string read_device_id(const fs::path& config_dir, DeviceIdOptions options = {});

// Makes the folder's own id when neither file names one, then reads the identity. Throws
// FileError when the file cannot be written.
DeviceIdentity ensure_device_id(const fs::path& config_dir, DeviceIdOptions options = {});

}  // namespace tovu
