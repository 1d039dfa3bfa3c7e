#include "tovu_client_sdk/common/device_id.hpp"

#include <system_error>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {
namespace {

// The device_id member of one of the two files in the chosen form; "" when it names none.
std::string id_in(const fs::path& file, DeviceIdForm form) {
    const auto data = read_json_object_file(file);
    if (!data) return "";
    const auto it = data->find("device_id");
    if (it == data->end()) return "";
    if (form == DeviceIdForm::AsWritten) return is_empty(*it) ? "" : to_text(*it);
    if (!it->is_string()) return "";
    return trim(it->get_ref<const std::string&>());
}

}  // namespace

DeviceIdentity read_device_identity(const fs::path& config_dir, DeviceIdOptions options) {
    DeviceIdentity identity;
    const std::string bridge = id_in(config_dir / kBridgeTokenFile, options.form);
    const std::string own = id_in(config_dir / kDeviceIdFile, options.form);
    if (!bridge.empty()) {
        identity.id = bridge;
        identity.source = kBridgeTokenFile;
    } else if (!own.empty()) {
        identity.id = own;
        identity.source = kDeviceIdFile;
    }
    if (!bridge.empty()) identity.own_ids.push_back(bridge);
    if (!own.empty() && own != bridge) identity.own_ids.push_back(own);
    return identity;
}

std::string read_device_id(const fs::path& config_dir, DeviceIdOptions options) {
    return read_device_identity(config_dir, options).id;
}

DeviceIdentity ensure_device_id(const fs::path& config_dir, DeviceIdOptions options) {
    DeviceIdentity identity = read_device_identity(config_dir, options);
    if (!identity.source.empty()) return identity;
    fs::create_directories(config_dir);
    const fs::path target = config_dir / kDeviceIdFile;
    const fs::path staged = temp_sibling(target);
    write_text_file(staged, Json{{"device_id", uuid4()}, {"created_at", now_timestamp()}}.dump(2) + "\n");
    // A link fails when the name exists: of two processes starting at once exactly one id wins,
    // and both read the winner's. A damaged file (no id in it) is set aside rather than trusted.
    std::error_code ec;
    if (fs::exists(target, ec) && id_in(target, DeviceIdForm::Trimmed).empty()) {
        fs::rename(target, target.string() + ".damaged", ec);
    }
    fs::create_hard_link(staged, target, ec);
    std::error_code ignored;
    fs::remove(staged, ignored);
    if (ec && ec != std::errc::file_exists) {
        throw FileError("cannot write the device id file " + path_text(target) + ": " + ec.message());
    }
    return read_device_identity(config_dir, options);
}

}  // namespace tovu
