/*
 * Runs the bridge as one service object behind an httplib server. Constructing the service
 * resolves the root folder and draws a new token; its routes are then registered, and the token
 * file is written from a callback that receives the URL when the server starts. Requests other
 * than /health pass a token check before their handler runs. Tool and scan requests are confined
 * to the root held by BridgeTools, while launches are only appended to a list in memory that a
 * mutex guards.
 */
#include "standins/bridge_role.hpp"

#include <memory>
#include <mutex>

#include "orvix_module/pc_context.hpp"
#include "standins/bridge_tools.hpp"
#include "standins/http_json.hpp"
#include "standins/request_log.hpp"
#include "standins/secrets.hpp"
#include "standins/standin_server.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu::standin {

// A const pointer at namespace scope has internal linkage unless an earlier declaration says
// extern, so the role's header must stay included above. The limits and parameter names in the
// text are plain copies of those in the tools' code and have to be changed along with them.
const char* const kBridgeHelp = R"(Writes local_bridge_token.json into --config-dir (device_id, kept from an earlier file;
local_bridge_token, fresh at every start; bridge_url), readable by its owner only.
Endpoints (every one but /health needs the header X-TOVU-Local-Token, else 401):
  GET  /health             {"status": "ok", "device_id", "root"}: root is the folder the tools act
                           on when a request names none
  GET  /modules            {"modules": {"tovu_kerrow": {...}, "tovu_brinel": {...}}}
  POST /module/launch      {"module_id", "payload": object} -> {"success": true, "launch_id", ...}, or
                           {"success": false, "error"} for an unknown module. Nothing is started;
                           the launch is recorded.
  GET  /module/launches    {"launches": [...]}: the launches recorded since the start
  GET  /tools              {"tools": [...]}
  POST /tool/run           {"tool", "parameters": object} -> {"success", "tool", "result" | "error"}
  POST /project/scan       {"project_path", "max_files", "max_file_size_kb", "max_depth" (optional)}
                           -> the project context map of the project scanner; 403 for a folder
                           outside --root
Tools, run inside --root only (a path that resolves outside it, through ".." or a link, fails):
  the target is the first non-empty of file_path, path, directory_path, file, target_file, target,
  image, image_path, url (relative to --root; a list gives several, a file: address its path)
  read_file         path (a list: the list of texts), max_chars (default 200000)
  analyze_image     path: its size and its text as far as it reads
  browser_get_text  url: a file: address's text (the stand-in reaches no network)
  list_directory    path (default --root)
  search_in_files   pattern (required), path (default --root), max_results (default 100)
  write_file        path, content, overwrite (needed to replace an existing file)
  replace_in_file   path, old_text (every occurrence), new_text
  create_directory  path
  execute_command   command (required), cwd: answers "Stand-in ran: COMMAND" and runs nothing
Any other tool answers {"success": false, "error"}. Bodies over 16 MiB get 413 before they are read,
a Host header other than 127.0.0.1, localhost or ::1 gets 403.)";

namespace {

// Built anew at each call, so a caller may index or alter its copy. The outer keys are what a
// launch request's module_id is looked up by.
Json module_catalogue() {
    return Json{{"tovu_kerrow", {{"id", "tovu_kerrow"}, {"name", "Kerrow"}, {"available", true}}},
                {"tovu_brinel", {{"id", "tovu_brinel"}, {"name", "Brinel"}, {"available", true}}}};
}

// The device id of an earlier token file, so that a restart keeps the device; a new one otherwise.
std::string device_id_for(const fs::path& token_file) {
    // A file that yields no object, and a device_id that is missing, not a string or empty, all
    // fall through to the new id below.
    if (auto old = read_json_object_file(token_file)) {
        auto it = old->find("device_id");
        if (it != old->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "device-" + uuid4();
}

// The handlers keep a pointer to this object, so it must outlive the server's last request.
// Requests may run on several threads: launches_ changes while serving and needs the mutex,
// whereas the token and the tools stay as the constructor left them.
class BridgeService {
public:
    // Without a root option the current folder is taken once, here. The BridgeTools constructor
    // throws when the root is not a folder, so a bad root stops the start before a token file is
    // touched.
    BridgeService(const BridgeOptions& options)
        : config_dir_(options.config_dir),
          tools_(options.root ? *options.root : fs::current_path()),
          token_(random_token(kBridgePrefix)) {}

    void write_token_file(const std::string& url) {
        fs::create_directories(config_dir_);
        fs::path file = config_dir_ / "local_bridge_token.json";
        // Must come before the write below, which replaces the file the former id is read from.
        device_id_ = device_id_for(file);
        // The token stands in this file as plain text, hence the owner-only mode. Clients of an
        // earlier run have to read the file again, since the token is different after each start.
        write_json_file(file,
                        Json{{"device_id", device_id_},
                             {"local_bridge_token", token_},
                             {"bridge_url", url},
                             {"created_at", now_timestamp()}},
                        {.owner_only = true});
    }

    void install(httplib::Server& server) {
        // Wrapped in handle alone, not in guarded, so it answers without the token header; nothing
        // secret belongs in this reply.
        server.Get("/health", handle([this](const auto&, auto& res) {
            reply_json(res, 200,
                       Json{{"status", "ok"},
                            {"service", "tovu-local-bridge-standin"},
                            {"device_id", device_id_},
                            {"root", path_text(tools_.root())}});
        }));
        server.Get("/modules", guarded([](const auto&, auto& res) { reply_json(res, 200, Json{{"modules", module_catalogue()}}); }));
        server.Post("/module/launch", guarded([this](const auto& req, auto& res) { launch(req, res); }));
        server.Get("/module/launches", guarded([this](const auto&, auto& res) {
            // Held while the list is copied into the reply, because a launch on another thread
            // could otherwise reallocate the array in the middle of the copy.
            std::lock_guard lock(mutex_);
            reply_json(res, 200, Json{{"launches", launches_}});
        }));
        server.Get("/tools", guarded([](const auto&, auto& res) { reply_json(res, 200, Json{{"tools", BridgeTools::catalogue()}}); }));
        server.Post("/tool/run", guarded([this](const auto& req, auto& res) {
            Json body = body_object(req);
            std::string tool = required_string(body, "tool");
            const Json* parameters = member(body, "parameters", Kind::Object, false, true);
            // A failed tool still answers with status 200; the caller has to look at "success".
            // Absent parameters become an empty object, so the tool's own checks name what is
            // missing.
            reply_json(res, 200, tools_.run(tool, parameters ? *parameters : Json::object()));
        }));
        server.Post("/project/scan", guarded([this](const auto& req, auto& res) { scan(req, res); }));
    }

private:
    // The check sits inside the function given to handle, so a 401 takes the same route as an
    // HttpFailure thrown by the handler itself.
    httplib::Server::Handler guarded(JsonHandler handler) {
        return handle([this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            // httplib gives an empty string for an absent header, so a missing token is compared
            // and refused like a wrong one, before the handler can have any effect.
            if (!same_secret(req.get_header_value("X-TOVU-Local-Token"), token_)) {
                throw HttpFailure(401, "Missing or invalid X-TOVU-Local-Token");
            }
            handler(req, res);
        });
    }

    void launch(const httplib::Request& req, httplib::Response& res) {
        Json body = body_object(req);
        std::string module_id = required_string(body, "module_id");
        const Json* payload = member(body, "payload", Kind::Object, false, true);
        Json catalogue = module_catalogue();
        // An unknown module is an ordinary reply with status 200, and leaves no record in the
        // list.
        if (!catalogue.contains(module_id)) {
            reply_json(res, 200, Json{{"success", false}, {"module_id", module_id}, {"error", "Unknown module: " + module_id}});
            return;
        }
        Json record{{"launch_id", uuid4()},
                    {"module_id", module_id},
                    {"payload", payload ? *payload : Json::object()},
                    {"launched_at", now_timestamp()}};
        {
            // The record is complete before the lock is taken, so only the append is guarded. The
            // list gets a copy, which lets the reply below read launch_id from the local record
            // without the lock.
            std::lock_guard lock(mutex_);
            launches_.push_back(record);
        }
        // Relies on the contains check above: indexing with an unknown id would insert a null, and
        // reading its name as a string would throw.
        std::string name = catalogue[module_id]["name"].get<std::string>();
        reply_json(res, 200,
                   Json{{"success", true},
                        {"module_id", module_id},
                        {"launch_id", record["launch_id"]},
                        {"message", name + " launch recorded (stand-in: nothing was started)"}});
    }

    // Like the tools, the scan sees --root and nothing else (another folder's token files
    // included); a relative path is taken below the root.
    void scan(const httplib::Request& req, httplib::Response& res) {
        Json body = body_object(req);
        std::string path = required_string(body, "project_path");
        fs::path folder = path_from_text(path);
        if (folder.is_relative()) folder = tools_.root() / folder;
        // Resolved before the comparison, since ".." or a link can leave the root. With root
        // /srv/work, "../other" becomes /srv/other and gets 403.
        folder = canonical_or_absolute(folder);
        if (!is_within(tools_.root(), folder)) throw HttpFailure(403, "Project path outside the bridge root: " + path);
        ScanOptions limits;
        // An absent field leaves the default of ScanOptions in place. Zero is accepted and passed
        // on; -1 gives 422 before the scan begins.
        auto limit = [&](const char* key, std::int64_t& target) {
            if (const Json* v = member(body, key, Kind::Integer, false, true)) {
                if (v->get<std::int64_t>() < 0) throw HttpFailure(422, std::string("Field '") + key + "' must not be negative");
                target = v->get<std::int64_t>();
            }
        };
        limit("max_files", limits.max_files);
        limit("max_file_size_kb", limits.max_file_size_kb);
        limit("max_depth", limits.max_depth);
        // The scanner gets the resolved folder that was checked, not the text of the request.
        reply_json(res, 200, collect_project_context(path_text(folder), limits));
    }

    fs::path config_dir_;
    BridgeTools tools_;
    std::string token_;
    // Empty until write_token_file has run.
    std::string device_id_;
    // Guards launches_ only.
    std::mutex mutex_;
    Json launches_ = Json::array();
};

}  // namespace

// Locals are destroyed in reverse order: the server goes first, then the service its handlers
// point to, then the log it was configured with. Keep the declarations in this order.
int run_bridge(const BridgeOptions& options) {
    std::unique_ptr<RequestLog> log;
    if (options.log) log = std::make_unique<RequestLog>(*options.log, "bridge");
    BridgeService service(options);
    httplib::Server server;
    configure_server(server, log.get());
    service.install(server);
    // The file is written from the callback so that bridge_url holds the address reported by
    // serve, not one put together from the options.
    return serve(server, options.port, [&](const std::string& url) { service.write_token_file(url); });
}

}  // namespace tovu::standin
