#include "cli/cli_support.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/migrate.hpp"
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

TOVUClientSDK& CommandContext::sdk_with_vault_changes() {
    TOVUClientSDK& facade = sdk();
    facade.vault->pick_up_all_disk_changes();
    return facade;
}

bool CommandContext::set_up() const {
    std::error_code ec;
    return fs::exists(shared_db_path(config_dir()), ec);
}

// True means the document is already printed, so the caller must return without printing another.
bool CommandContext::print_empty_unless_set_up(const Json& empty) {
    if (set_up()) return false;
    err_ << "note: nothing is set up yet in " << path_text(config_dir()) << std::endl;
    print_json(empty);
    return true;
}

void CommandContext::require_set_up(const std::string& message) {
    if (!set_up()) throw Error(message + " (nothing is set up yet in " + path_text(config_dir()) + ")");
}

ServiceAddresses CommandContext::addresses() {
    if (sdk_ || set_up()) {
        TOVUClientSDK& facade = sdk();
        return {.server_url = facade.get_server_url(),
                .local_bridge_url = facade.get_local_bridge_url(),
                .allow_remote_bridge = facade.allows_remote_bridge()};
    }
    return service_addresses(read_sdk_config(config_dir()));
}

std::shared_ptr<TOVUAuth> CommandContext::reading_auth() {
    if (sdk_ || set_up()) return sdk().auth;
    return std::make_shared<TOVUAuth>(config_dir(), AuthOptions{.refresh = false});
}

void CommandContext::check_output() {
    if (out_) return;
    // Read before the message is built, since building it may change errno.
    const int cause = errno;
    throw Error(std::string("cannot write the output to standard output") + (cause != 0 ? ": " + std::string(std::strerror(cause)) : ""));
}

void CommandContext::print_json(const Json& value) {
    printed_ = true;
    out_ << value.dump(compact_ ? -1 : 2, ' ', false, Json::error_handler_t::replace) << std::endl;
    check_output();
}

void CommandContext::print_json_stream(const std::function<void(JsonStreamWriter&)>& write) {
    JsonStreamWriter writer(
        [this](std::string_view text) {
            printed_ = true;
            out_.write(text.data(), static_cast<std::streamsize>(text.size()));
            check_output();
        },
        64 * 1024, compact_ ? JsonStreamWriter::Form::compact : JsonStreamWriter::Form::indented);
    write(writer);
    writer.flush();
    printed_ = true;
    out_ << std::endl;
    check_output();
}

namespace {

bool result_failed(const Json& result) {
    if (!result.is_object()) return false;
    auto status = result.find("status");
    auto success = result.find("success");
    return (status != result.end() && status->is_string() && *status == "error") ||
           (success != result.end() && success->is_boolean() && !success->get<bool>());
}

std::string result_message(const Json& result) {
    for (const char* key : {"message", "error", "reason"}) {
        auto it = result.find(key);
        if (it == result.end() || is_empty(*it)) continue;
        return it->is_string() ? it->get<std::string>() : it->dump();
    }
    return "the command failed";
}

}  // namespace

void CommandContext::print_result(const Json& result) {
    if (!result_failed(result)) {
        print_json(result);
        return;
    }
    print_failure(result, result_message(result));
}

void CommandContext::print_failure(Json result, const std::string& message) {
    set_exit_code(1);
    if (!result.is_object()) result = Json::object();
    result["status"] = "error";
    result["message"] = message;
    if (!printed_) {
        try {
            print_json(result);
        } catch (const Error&) {
            // Output that cannot be written still leaves the message on standard error.
        }
    }
    err_ << "error: " << message << std::endl;
}

void CommandContext::print_exception(const std::exception& error) {
    std::string message = error.what();
    if (dynamic_cast<const StoreError*>(&error)) {
        // "file is not a database" alone does not say which file.
        const std::string db = path_text(shared_db_path(config_dir()));
        if (message.find(db) == std::string::npos) message = db + ": " + message;
    }
    print_failure(Json::object(), message);
}

void CommandContext::set_exit_code(int code) {
    // The highest code wins: after a 1, a later 0 changes nothing.
    if (code > exit_code_) exit_code_ = code;
}

void require_conversation(CommandContext& context, const std::string& id) {
    context.require_set_up("no conversation with the id " + id);
    if (context.sdk().conversations->has_conversation(id)) return;
    throw Error("no conversation with the id " + id);
}

std::string sign_in_hint(const fs::path& folder) {
    return "sign in with the sign-in application, or place auth_tokens.json in " + path_text(folder) +
           ", then run tovu auth status (the service is the server_url of " + path_text(folder / "sdk_config.json") + ")";
}

void require_bridge(CommandContext& context) {
    const ServiceAddresses addresses = context.addresses();
    const std::string& url = addresses.local_bridge_url;
    try {
        HttpResponse reply = BridgeClient(url, context.reading_auth(), {.allow_remote = addresses.allow_remote_bridge}).health();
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
    // With total 5, waiting 2 and pushed 0, three items were due and none went, so the push
    // failed. With waiting 2 and deferred 3 nothing was due, and it did not.
    return total - waiting > 0 && push.value("pushed", std::int64_t{0}) == 0;
}

std::string push_failure_message(const Json& push, const std::string& server_url) {
    if (push.is_object() && push.contains("message")) return push.value("message", "");
    const std::int64_t attempted = push.value("total", std::int64_t{0}) - push.value("waiting", std::int64_t{0}) -
                                   push.value("deferred", std::int64_t{0});
    return "the service at " + server_url + " accepted none of the " + std::to_string(attempted) +
           " events sent; each waits for its next attempt (tovu sync status)";
}

fs::path path_argument(const std::string& text) {
    fs::path path = path_from_text(text);
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return path;
    absolute = absolute.lexically_normal();
    // "dir/" names dir itself.
    if (absolute.has_parent_path() && absolute.filename().empty()) absolute = absolute.parent_path();
    return absolute;
}

std::string text_argument(CommandContext& context, const std::string& text) {
    if (text != "-") return text;
    return std::string(std::istreambuf_iterator<char>(context.in()), std::istreambuf_iterator<char>());
}

Json parse_json_argument(CommandContext& context, const std::string& text, const std::string& what, bool object_only) {
    const std::string given = text_argument(context, text);
    Json value = try_parse_json(given);
    if (value.is_discarded()) throw UsageError(what + " is not valid JSON");
    if (object_only && !value.is_object()) throw UsageError(what + " must be a JSON object");
    return value;
}

}  // namespace tovu::cli
