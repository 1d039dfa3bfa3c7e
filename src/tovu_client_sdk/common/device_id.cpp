/*
 * Looks up one member of a JSON settings file and answers kUnknownDevice wherever the file, the
 * member or its form does not serve.
 */
#include "tovu_client_sdk/common/device_id.hpp"

#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu {

std::string read_device_id(const fs::path& config_dir, DeviceIdOptions options) {
    const auto data = read_json_object_file(config_dir / "local_bridge_token.json");
    if (!data) return kUnknownDevice;
    const auto it = data->find("device_id");
    if (it == data->end()) return kUnknownDevice;
    // AsWritten also takes members that are not strings, such as numbers; Trimmed refuses them
    // below.
    if (options.form == DeviceIdForm::AsWritten) return is_empty(*it) ? kUnknownDevice : to_text(*it);
    if (!it->is_string()) return kUnknownDevice;
    std::string id = trim(it->get_ref<const std::string&>());
    return id.empty() ? kUnknownDevice : id;
}

}  // namespace tovu
