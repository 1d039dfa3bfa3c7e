#pragma once
// What every command group of `tovu` shares: the run's context (output streams, exit status, the
// configuration folder and the facade on it) and the parsing of JSON arguments.
//
// Exit codes: 0 success; 1 the operation failed; 2 a usage error, with nothing written.
//
// Every failure (exit 1) has one shape, whichever way the command ends: standard output holds one
// JSON document with "status": "error" and "message" (a result map keeps its members and gets these
// two after them), and standard error the line "error: MESSAGE". A command fails by throwing (any
// exception but UsageError), by printing a result map that says it failed (print_result), or by
// print_failure for a map that does not say so itself. A document already under way (a long list
// that breaks half way) is not followed by a second one: the message then goes to standard error
// only, after a document that is not valid JSON.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/json_stream.hpp"
#include "tovu_client_sdk/common/paths.hpp"

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {

// A usage error found after parsing (JSON that does not parse, a missing choice...).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One run of a command: commands print and set the exit status through it, and reach the facade,
// which is built at the first use on the run's configuration folder. Lives for one run only, so
// that in-process runs share nothing.
class CommandContext {
public:
    CommandContext(std::ostream& out, std::ostream& err, std::istream& in);
    ~CommandContext();
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    std::istream& in() { return in_; }

    void set_config_dir(std::optional<std::filesystem::path> folder) { config_dir_ = std::move(folder); }
    void set_compact(bool compact) { compact_ = compact; }
    // ./TOVU when it holds an earlier database and the folder in use holds none.
    void set_earlier_profile(std::filesystem::path folder) { earlier_profile_ = std::move(folder); }
    const std::optional<std::filesystem::path>& earlier_profile() const { return earlier_profile_; }

    // The folder given for this run, else the default configuration folder.
    std::filesystem::path config_dir() const;
    TOVUClientSDK& sdk();
    // The facade, for a command that writes to a vault or syncs: notes changed on disk outside
    // the program (or by a write a kill cut short) are recorded first, so that nothing written
    // next replaces them unseen.
    TOVUClientSDK& sdk_with_vault_changes();
    // True once the folder holds the shared database. Commands that only read check it first, so
    // that they never create the database, a backup or a configuration file.
    bool set_up() const;
    // For a read-only list command on a folder that is not set up: says so on standard error and
    // prints `empty`. Returns true when it did.
    bool print_empty_unless_set_up(const Json& empty);
    // What commands that only read use in place of the facade, which would set the folder up: the
    // facade's own when the folder is set up; else read from the folder without writing anything
    // (the addresses its first start will keep; tokens that are never refreshed, since a refresh
    // stores the new token).
    // Ends the command (exit 1) when the folder is not set up: `message` says what is not there,
    // and the folder is named after it. For commands that name a row, which a new folder lacks.
    void require_set_up(const std::string& message);
    ServiceAddresses addresses();
    std::shared_ptr<TOVUAuth> reading_auth();

    // Prints the value with two-space indentation, non-ASCII unescaped, and a final line feed.
    // Output that cannot be written (a full disk, a closed pipe) throws Error, so that the command
    // ends with status 1 rather than report success.
    void print_json(const Json& value);
    // Prints the document that `write` produces, in the form of print_json, as it is written: for
    // output too large to build as one value. Nothing is printed when `write` fails before it has
    // written a buffer's worth; output that cannot be written throws Error at once, which ends
    // the reading too.
    void print_json_stream(const std::function<void(JsonStreamWriter&)>& write);
    // Prints a result map and sets the exit code from it: a map whose "status" is "error" or
    // whose "success" is false is a failure, printed as print_failure does with the map's own
    // message ("message", else "error", else "reason").
    void print_result(const Json& result);
    // Ends the command as failed (exit 1): prints `result` with "status": "error" and "message"
    // (set in place when present, appended when not) unless a document has been started, and
    // "error: MESSAGE" on standard error. `result` is usually the command's own result map; an
    // empty object prints just the two members.
    void print_failure(Json result, const std::string& message);
    // The failure of a command that threw: print_failure of an empty map, with the message of a
    // database error naming the database it concerns.
    void print_exception(const std::exception& error);

    // The highest value set wins.
    void set_exit_code(int code);
    int exit_code() const { return exit_code_; }

private:
    // Throws Error when standard output has failed.
    void check_output();

    std::ostream& out_;
    std::ostream& err_;
    // Something of a document has reached standard output.
    bool printed_ = false;
    std::istream& in_;
    std::optional<std::filesystem::path> config_dir_;
    std::optional<std::filesystem::path> earlier_profile_;
    bool compact_ = false;
    std::unique_ptr<TOVUClientSDK> sdk_;
    int exit_code_ = 0;
};

// Ends the command (exit 1, nothing written) unless the conversation exists: an id that names
// nothing is almost always a typing error, not an empty conversation.
void require_conversation(CommandContext& context, const std::string& id);

// Whether the result of a push did what was asked: rows were attempted and none was accepted
// means the service refused or could not be reached. Rows that wait in their back-off are not
// attempted.
bool push_failed(const Json& push);
// What a failed push says: how many rows the service at `server_url` refused or never took.
std::string push_failure_message(const Json& push, const std::string& server_url);

// What a user does to sign in, naming the folder: the sign-in application writes the tokens there,
// or the user places them there; the service is the server_url of the folder's sdk_config.json.
std::string sign_in_hint(const std::filesystem::path& folder);

// Ends the command (exit 1) when the local bridge does not answer its health check: an empty
// list from a bridge that is down is not an answer. Called before a list is asked for, so that a
// silent bridge costs the check's wait alone.
void require_bridge(CommandContext& context);

// Parses a JSON argument ("-": the whole of the run's standard input); a UsageError names `what`
// when the text is not JSON, or not an object when `object_only` is set.
Json parse_json_argument(CommandContext& context, const std::string& text, const std::string& what,
                         bool object_only = true);

// A path argument made absolute against the current folder, before anything uses or stores it, so
// that what is recorded names the same place wherever it is read later.
std::filesystem::path path_argument(const std::string& text);

// A text argument whose help says that "-" reads it from standard input: the whole of the run's
// standard input for "-", else the text itself.
std::string text_argument(CommandContext& context, const std::string& text);

}  // namespace tovu::cli
