#include "cli/cli_support.hpp"

#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

CommandContext::CommandContext(std::ostream& out, std::ostream& err, std::optional<std::filesystem::path> config_dir)
    : out_(out), err_(err), config_dir_(std::move(config_dir)) {}

CommandContext::~CommandContext() = default;

std::filesystem::path CommandContext::config_dir() const { return config_dir_ ? *config_dir_ : default_config_dir(); }

TOVUClientSDK& CommandContext::sdk() {
    if (!sdk_) sdk_ = std::make_unique<TOVUClientSDK>(config_dir_);
    return *sdk_;
}

void CommandContext::print_json(const Json& value) {
    out_ << value.dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
}

void CommandContext::print_json_stream(const std::function<void(JsonStreamWriter&)>& write) {
    JsonStreamWriter writer([this](std::string_view text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); });
    write(writer);
    writer.flush();
    out_ << std::endl;
}

void CommandContext::print_result(const Json& result) {
    print_json(result);
    if (result.is_object()) {
        auto status = result.find("status");
        auto success = result.find("success");
        if ((status != result.end() && status->is_string() && *status == "error") ||
            (success != result.end() && success->is_boolean() && !success->get<bool>())) {
            set_exit_code(1);
        }
    }
}

void CommandContext::set_exit_code(int code) {
    if (code > exit_code_) exit_code_ = code;
}

Json parse_json_argument(const std::string& text, const std::string& what, bool object_only) {
    Json value = try_parse_json(text);
    if (value.is_discarded()) throw UsageError(what + " is not valid JSON");
    if (object_only && !value.is_object()) throw UsageError(what + " must be a JSON object");
    return value;
}

}  // namespace tovu::cli
