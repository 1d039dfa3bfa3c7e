#include "standins/orvix_role.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "standins/http_json.hpp"
#include "standins/orvix_accounts.hpp"
#include "standins/orvix_script.hpp"
#include "standins/request_log.hpp"
#include "standins/standin_server.hpp"
#include "standins/sync_store.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"

namespace tovu::standin {

const char* const kOrvixHelp = R"(Endpoints (JSON bodies; every reply is JSON, refusals carry "detail"):
  POST /auth/login          {"email": text, "expires_in": seconds (optional, default 3600; negative:
                            already expired)} -> access_token, refresh_token, token_type,
                            token_expires_at, user_id, user_email. No token needed.
  POST /auth/refresh        {"refresh_token": text} -> a new token pair (the old refresh token is
                            used up) expiring after --refresh-expires-in seconds; 401 for a refresh
                            token this stand-in did not issue.
Expiries (token_expires_at) are UTC, written with "Z".
  POST /api/orvix/ask       {"text", "num_rounds", "pc_context", "conversation_id", "specialist_ids"}
                            -> final_answer quoting the text, orchestration_meta.rounds_executed,
                            best_specialist_id, credits_remaining, suggested_actions.
  POST /api/orvix/continue  {"original_query", "previous_answer", "execution_results", "iteration",
                            "pc_context", "conversation_id"} -> as ask, plus "analysis" summarising
                            the execution results.
  POST /api/sync/push       {"device_id", "events": [{"event_id", "event_type", "entity_type",
                            "entity_id", "entity_version", "payload_json", "source_device_id",
                            "parent_event_id"}]} -> accepted, duplicates (an event id is kept once
                            per user).
  POST /api/sync/pull       {"device_id", "since_event_id" (optional), "limit" (optional, at least 1)}
                            -> events that other devices of the user pushed after since_event_id,
                            oldest first, each with the stand-in's sequence number "id"; at most
                            "limit" of them, and "has_more" true when more follow.
Every endpoint but /auth/login and /auth/refresh needs "Authorization: Bearer <access token>"
(401 when it is missing, unknown or expired). Bodies over 16 MiB get 413 before they are read, a
Host header other than 127.0.0.1, localhost or ::1 gets 403.
--script FILE: replies of ask and continue by rule, see the script format:
  {"rules": [{"endpoint": "ask"|"continue", "text_contains": text, "iteration": n, "times": n,
              "status": code, "delay_ms": ms, "merge": {members laid over the plain answer},
              "body": any JSON sent instead | "body_text": text, "content_type": type}]}
  The first matching rule wins; no match gives the plain answer.)";

namespace {

class OrvixService {
public:
    OrvixService(OrvixScript script, const std::string& store_path, long refresh_expires_in)
        : script_(std::move(script)), sync_(store_path), refresh_expires_in_(refresh_expires_in) {}

    // The handlers capture `this`, so the service must stay at its address and outlive the
    // server's last request.
    void install(httplib::Server& server) {
        server.Post("/auth/login", handle([this](const auto& req, auto& res) { sign_in(req, res); }));
        server.Post("/auth/refresh", handle([this](const auto& req, auto& res) { refresh(req, res); }));
        server.Post("/api/orvix/ask", handle([this](const auto& req, auto& res) { ask(req, res); }));
        server.Post("/api/orvix/continue", handle([this](const auto& req, auto& res) { continue_turn(req, res); }));
        server.Post("/api/sync/push", handle([this](const auto& req, auto& res) { push(req, res); }));
        server.Post("/api/sync/pull", handle([this](const auto& req, auto& res) { pull(req, res); }));
    }

private:
    // Handlers that need a token call this before they read the body, so a request with both a bad
    // token and a bad body gets 401, not 422. The refusal text from `check_bearer` becomes the
    // text of the failure.
    Account authorised(const httplib::Request& req) {
        TokenCheck check = accounts_.check_bearer(req.get_header_value("Authorization"));
        if (!check.account) throw HttpFailure(401, check.refusal);
        return *check.account;
    }

    void sign_in(const httplib::Request& req, httplib::Response& res) {
        Json body = body_object(req);
        std::string email = trim(required_string(body, "email"));
        if (email.find('@') == std::string::npos || utf8_length(email) > 320) {
            throw HttpFailure(422, "Field 'email' must be an e-mail address");
        }
        long expires_in = kDefaultAccessSeconds;
        if (const Json* e = member(body, "expires_in", Kind::Integer, false, true)) {
            expires_in = e->get<long>();
            // The limit is 365 days in seconds (365 * 86400) in either direction. Negative values
            // are allowed so that a client can ask for a token that has already expired.
            if (expires_in < -31536000 || expires_in > 31536000) throw HttpFailure(422, "Field 'expires_in' is out of range");
        }
        reply_json(res, 200, accounts_.sign_in(email, expires_in));
    }

    // Works without a bearer token, because the access token may have expired by now. The new
    // lifetime comes from the service's options and not from the body, unlike in `sign_in`.
    void refresh(const httplib::Request& req, httplib::Response& res) {
        Json body = body_object(req);
        auto pair = accounts_.refresh(required_string(body, "refresh_token"), refresh_expires_in_);
        // An unknown token and a used one look the same here, since a used token has been erased
        // from the map.
        if (!pair) throw HttpFailure(401, "Invalid or used refresh token");
        reply_json(res, 200, *pair);
    }

    // Sends the scripted reply; false when the plain answer (with `merge` laid over it) is due.
    static bool scripted_reply(const ScriptRule& rule, httplib::Response& res) {
        // The delay comes first, so it applies to every kind of reply. It blocks only this
        // request's thread: the script's lock was released when `match` returned its copy of the
        // rule.
        if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
        if (rule.body_text) {
            res.status = rule.status;
            res.set_content(*rule.body_text, rule.content_type);
            return true;
        }
        if (rule.body) {
            reply_json(res, rule.status, *rule.body);
            return true;
        }
        // Reached by rules with `merge` and by those that set only a status or a delay, whose
        // reply `answer` still has to send.
        return false;
    }

    // The caller has already built `plain` and spent the credit for it, so a scripted error reply
    // also costs the user one credit.
    void answer(httplib::Response& res, const ScriptRequest& request, Json plain) {
        auto rule = script_.match(request);
        if (rule && scripted_reply(*rule, res)) return;
        if (rule && rule->merge) {
            // The overlay replaces whole top-level members and does not descend into them. Merging
            // {"orchestration_meta": {"rounds_executed": 1}} into an ask therefore also drops
            // `rounds_requested`. A null in `merge` is stored as null and does not remove the
            // member.
            for (const auto& [key, value] : rule->merge->items()) plain[key] = value;
        }
        // A rule that sets only "status": 500 sends the complete plain answer with status 500.
        reply_json(res, rule ? rule->status : 200, plain);
    }

    // Called for the checks alone: the results are dropped, and a member of the wrong type ends
    // the request by an exception.
    static void check_common(const Json& body) {
        member(body, "pc_context", Kind::Object, false, true);
        optional_string(body, "conversation_id");
    }

    // A non-empty id is echoed, so a client that sends back the id it received stays in one
    // conversation. An absent, null or empty id starts a new one with a random UUID.
    static Json conversation_of(const Json& body) {
        auto id = body.find("conversation_id");
        if (id != body.end() && id->is_string() && !id->get<std::string>().empty()) return *id;
        return uuid4();
    }

    // All checks come before `spend_credit`, so a refused request leaves the balance as it was.
    void ask(const httplib::Request& req, httplib::Response& res) {
        Account account = authorised(req);
        Json body = body_object(req);
        std::string text = required_string(body, "text");
        long long rounds = 3;
        if (const Json* n = member(body, "num_rounds", Kind::Integer, false, true)) rounds = n->get<long long>();
        check_common(body);
        // The first id of the list is reported as the best one: [7, 2] gives 7. An absent or empty
        // list gives 1.
        Json best = 1;
        if (const Json* ids = member(body, "specialist_ids", Kind::Array, false, true)) {
            for (const auto& id : *ids) {
                if (!id.is_number_integer()) throw HttpFailure(422, "Field 'specialist_ids' must hold integers");
            }
            if (!ids->empty()) best = ids->front();
        }
        Json plain = Json::object();
        plain["final_answer"] = "Stand-in answer to: \"" + text + "\"";
        plain["conversation_id"] = conversation_of(body);
        // No rounds are really run, so the requested number is reported as executed too.
        plain["orchestration_meta"] = Json{{"rounds_executed", rounds}, {"rounds_requested", rounds}};
        plain["best_specialist_id"] = best;
        plain["credits_remaining"] = accounts_.spend_credit(account.user_id);
        plain["suggested_actions"] = Json::array();
        answer(res, {"ask", text, std::nullopt}, std::move(plain));
    }

    // Checks the results and builds the text in one pass. It throws at the first malformed
    // element, which `continue_turn` relies on: it calls this before spending the credit.
    static std::string summarise(const Json& results, long long iteration) {
        std::size_t ok = 0;
        std::string lines;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Json& r = results[i];
            std::string where = "execution_results[" + std::to_string(i) + "]";
            if (!r.is_object()) throw HttpFailure(422, "Field '" + where + "' must be an object");
            std::string tool = required_string(r, "tool");
            // Checked for presence and type only; neither `parameters` nor `output` appears in the
            // summary.
            member(r, "parameters", Kind::Object, true);
            bool success = member(r, "success", Kind::Boolean, true)->get<bool>();
            std::string result = required_string(r, "result");
            required_string(r, "output");
            // The member has to be there even for a successful action, where it may be null.
            if (!r.contains("error")) throw HttpFailure(422, "Field 'error' of " + where + " is required");
            if (success) ++ok;
            // A failed action is described by its error, or by its result when the error is null.
            // A successful one shows its result even if an error is given as well.
            std::string detail = success ? result : (r["error"].is_null() ? result : to_text(r["error"]));
            lines += "\n- " + tool + ": " + (success ? "succeeded" : "failed") + ": " + utf8_prefix(detail, 200);
        }
        // For iteration 2 with one success and one failure the text begins "Execution results of
        // iteration 2: 2 action(s), 1 succeeded, 1 failed." and a line for each action follows, in
        // the order sent.
        return "Execution results of iteration " + std::to_string(iteration) + ": " + std::to_string(results.size()) +
               " action(s), " + std::to_string(ok) + " succeeded, " + std::to_string(results.size() - ok) + " failed." +
               lines;
    }

    void continue_turn(const httplib::Request& req, httplib::Response& res) {
        Account account = authorised(req);
        Json body = body_object(req);
        std::string query = required_string(body, "original_query");
        optional_string(body, "previous_answer");
        // A reference into `body`, which therefore has to stay alive and unchanged until
        // `summarise` is done.
        const Json& results = *member(body, "execution_results", Kind::Array, true);
        long long iteration = member(body, "iteration", Kind::Integer, true)->get<long long>();
        check_common(body);
        Json plain = Json::object();
        plain["final_answer"] = "Stand-in follow-up " + std::to_string(iteration) + " to: \"" + query + "\"";
        plain["analysis"] = summarise(results, iteration);
        plain["conversation_id"] = conversation_of(body);
        plain["orchestration_meta"] = Json{{"rounds_executed", 1}, {"iteration", iteration}};
        plain["best_specialist_id"] = 1;
        plain["credits_remaining"] = accounts_.spend_credit(account.user_id);
        plain["suggested_actions"] = Json::array();
        // Script rules see the original query as the text, so `text_contains` is not compared with
        // the previous answer or the execution results.
        answer(res, {"continue", query, iteration}, std::move(plain));
    }

    // Runs over the events twice. The first pass checks all of them before the second stores any,
    // so one malformed event at the end of a batch cannot leave the earlier ones half pushed.
    void push(const httplib::Request& req, httplib::Response& res) {
        Account account = authorised(req);
        Json body = body_object(req);
        std::string device = required_string(body, "device_id");
        const Json& events = *member(body, "events", Kind::Array, true);
        for (const auto& event : events) {
            if (!event.is_object()) throw HttpFailure(422, "Every element of 'events' must be an object");
            optional_string(event, "event_id");
            for (const char* key : {"event_type", "entity_type", "entity_id", "payload_json", "source_device_id"}) {
                required_string(event, key);
            }
            member(event, "entity_version", Kind::Integer, true);
            optional_string(event, "parent_event_id");
        }
        long long accepted = 0;
        // `add` reports whether the event was new. Of five events with two already known,
        // `accepted` is 3 and `duplicates` is 2. An empty list is valid and gives zeros.
        for (const auto& event : events) accepted += sync_.add(account.user_id, device, event) ? 1 : 0;
        reply_json(res, 200,
                   Json{{"status", "ok"},
                        {"received", events.size()},
                        {"accepted", accepted},
                        {"duplicates", static_cast<long long>(events.size()) - accepted}});
    }

    void pull(const httplib::Request& req, httplib::Response& res) {
        Account account = authorised(req);
        Json body = body_object(req);
        std::string device = required_string(body, "device_id");
        std::optional<std::int64_t> since;
        if (const Json* s = member(body, "since_event_id", Kind::Integer, false, true)) since = s->get<std::int64_t>();
        std::optional<std::int64_t> limit;
        if (const Json* l = member(body, "limit", Kind::Integer, false, true)) {
            limit = l->get<std::int64_t>();
            if (*limit < 1) throw HttpFailure(422, "'limit' must be at least 1");
        }
        SyncStore::Page page = sync_.events_for(account.user_id, device, since, limit);
        Json latest = page.events.empty() ? Json(since ? Json(*since) : Json(nullptr)) : page.events.back()["id"];
        const std::size_t count = page.events.size();
        reply_json(res, 200,
                   Json{{"status", "ok"},
                        {"events", std::move(page.events)},
                        {"count", count},
                        {"latest_event_id", latest},
                        {"has_more", page.has_more}});
    }

    // Tokens and credits end with the process, even when `sync_` keeps its events in a file.
    OrvixAccounts accounts_;
    OrvixScript script_;
    SyncStore sync_;
    long refresh_expires_in_;
};

}  // namespace

int run_orvix(const OrvixOptions& options) {
    // Loaded before the log and the store are opened, so a faulty script ends the start before
    // either file is created. A default script has no rules and leaves every answer plain.
    OrvixScript script = options.script ? OrvixScript::load(*options.script) : OrvixScript();
    std::unique_ptr<RequestLog> log;
    if (options.log) log = std::make_unique<RequestLog>(*options.log, "orvix");
    // ":memory:" is SQLite's name for a database without a file.
    OrvixService service(std::move(script), options.store ? path_text(*options.store) : std::string(":memory:"),
                         options.refresh_expires_in);
    // Declared after `log` and `service` so that it is destroyed before them: it holds a plain
    // pointer to the one and handlers that point into the other.
    httplib::Server server;
    configure_server(server, log.get());
    service.install(server);
    return serve(server, options.port, nullptr);
}

}  // namespace tovu::standin
