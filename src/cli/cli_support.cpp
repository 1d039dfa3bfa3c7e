#include "cli/cli_support.hpp"

#include <iostream>

#include "cli/command_table.hpp"

namespace tovu::cli {
namespace {
int g_exit_code = 0;
}  // namespace

GroupRegistrar::GroupRegistrar(int order, GroupSetup setup) { command_table().emplace(order, std::move(setup)); }

void print_json(const Json& value) {
    std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
}

void print_json_stream(const std::function<void(JsonStreamWriter&)>& write) {
    JsonStreamWriter out([](std::string_view text) { std::cout.write(text.data(), static_cast<std::streamsize>(text.size())); });
    write(out);
    out.flush();
    std::cout << std::endl;
}

void print_result(const Json& result) {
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

void set_exit_code(int code) {
    if (code > g_exit_code) g_exit_code = code;
}

int exit_code() { return g_exit_code; }

Json parse_json_argument(const std::string& text, const std::string& what, bool object_only) {
    Json value = try_parse_json(text);
    if (value.is_discarded()) throw UsageError(what + " is not valid JSON");
    if (object_only && !value.is_object()) throw UsageError(what + " must be a JSON object");
    return value;
}

}  // namespace tovu::cli
