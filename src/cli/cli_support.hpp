#pragma once
// What every command group of `tovu` shares: registration, JSON output, exit codes.
//
// Exit codes: 0 success; 1 the operation failed (message on standard error, or a result map whose
// "status" is "error" or whose "success" is false); 2 a usage error, with nothing written.
#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"

namespace tovu::cli {

// A usage error found after parsing (JSON that does not parse, a missing choice...).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using GroupSetup = std::function<void(CLI::App& app)>;

// Registers a command group; `order` fixes its place in the help text.
struct GroupRegistrar {
    GroupRegistrar(int order, GroupSetup setup);
};

// Prints the value with two-space indentation, non-ASCII unescaped, and a final line feed.
void print_json(const Json& value);

// Prints the document that `write` produces, in the form of print_json, as it is written: for
// output too large to build as one value. Nothing is printed when `write` fails before it has
// written a buffer's worth.
void print_json_stream(const std::function<void(JsonStreamWriter&)>& write);

// Prints a result map and sets the exit code from it.
void print_result(const Json& result);

// Sets the process's exit code (the highest value set wins).
void set_exit_code(int code);
int exit_code();

// Parses a JSON argument; a UsageError names `what` when the text is not JSON, or not an object
// when `object_only` is set.
Json parse_json_argument(const std::string& text, const std::string& what, bool object_only = true);

}  // namespace tovu::cli
