#include "cli/cli_support.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/bridge/client.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

CommandContext::CommandContext(std::ostream& out, std::ostream& err, std::istream& in) : out_(out), err_(err), in_(in) {}

CommandContext::~CommandContext() = default;

std::filesystem::path CommandContext::config_dir() const { return config_dir_ ? *config_dir_ : default_config_dir(); }

TOVUClientSDK& CommandContext::sdk() {
    if (!sdk_) sdk_ = std::make_unique<TOVUClientSDK>(config_dir_);
    return *sdk_;
}

bool CommandContext::set_up() const {
    std::error_code ec;
    return fs::exists(config_dir() / "data" / "tovu_shared.db", ec);
}

bool CommandContext::print_empty_unless_set_up(const Json& empty) {
    if (set_up()) return false;
    err_ << "note: nothing is set up yet in " << path_text(config_dir()) << std::endl;
    print_json(empty);
    return true;
}

void CommandContext::check_output() {
    if (out_) return;
    const int cause = errno;
    throw Error(std::string("cannot write the output to standard output") + (cause != 0 ? ": " + std::string(std::strerror(cause)) : ""));
}

void CommandContext::print_json(const Json& value) {
    out_ << value.dump(compact_ ? -1 : 2, ' ', false, Json::error_handler_t::replace) << std::endl;
    check_output();
}

void CommandContext::print_json_stream(const std::function<void(JsonStreamWriter&)>& write) {
    JsonStreamWriter writer(
        [this](std::string_view text) {
            out_.write(text.data(), static_cast<std::streamsize>(text.size()));
            check_output();
        },
        64 * 1024, compact_ ? JsonStreamWriter::Form::compact : JsonStreamWriter::Form::indented);
    write(writer);
    writer.flush();
    out_ << std::endl;
    check_output();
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

void require_conversation(CommandContext& context, const std::string& id) {
    if (context.sdk().conversations->has_conversation(id)) return;
    throw Error("no conversation with the id " + id);
}

void require_bridge(CommandContext& context) {
    TOVUClientSDK& sdk = context.sdk();
    const std::string url = sdk.get_local_bridge_url();
    try {
        HttpResponse reply = BridgeClient(url, sdk.auth).health();
        if (reply.status < 400) return;
        throw Error("the local bridge at " + url + " answered its health check with status " + std::to_string(reply.status));
    } catch (const TransportError& e) {
        throw Error("the local bridge at " + url + " does not answer: " + e.what());
    }
}

bool push_failed(const Json& push) {
    if (!push.is_object() || push.value("status", "") == "error") return true;
    const std::int64_t total = push.value("total", std::int64_t{0});
    const std::int64_t waiting = push.value("waiting", std::int64_t{0}) + push.value("deferred", std::int64_t{0});
    return total - waiting > 0 && push.value("pushed", std::int64_t{0}) == 0;
}

Json parse_json_argument(CommandContext& context, const std::string& text, const std::string& what, bool object_only) {
    std::string given = text;
    if (text == "-") given.assign(std::istreambuf_iterator<char>(context.in()), std::istreambuf_iterator<char>());
    Json value = try_parse_json(given);
    if (value.is_discarded()) throw UsageError(what + " is not valid JSON");
    if (object_only && !value.is_object()) throw UsageError(what + " must be a JSON object");
    return value;
}

}  // namespace tovu::cli
