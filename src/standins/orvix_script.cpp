/*
 * Turns a JSON script into a list of checked rules and picks the rule for each request. Everything
 * is validated while loading, so `match` compares without checking types again. Rules are tried in
 * file order, and a use count kept beside each rule lets a limited rule run out and give way to
 * later ones.
 */
#include "standins/orvix_script.hpp"

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu::standin {
namespace {

// `index` counts from 0 but messages count from 1, so the first rule is reported as "script rule
// 1".
ScriptRule parse_rule(const Json& item, std::size_t index) {
    std::string where = "script rule " + std::to_string(index + 1) + ": ";
    if (!item.is_object()) throw Error(where + "must be an object");
    // Only an absent member gives nullopt; an explicit null is present and is refused as the wrong
    // type.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!item.contains(key)) return std::nullopt;
        if (!item[key].is_string()) throw Error(where + "'" + key + "' must be a string");
        return item[key].get<std::string>();
    };
    auto number = [&](const char* key) -> std::optional<long long> {
        if (!item.contains(key)) return std::nullopt;
        if (!item[key].is_number_integer()) throw Error(where + "'" + key + "' must be an integer");
        return item[key].get<long long>();
    };
    ScriptRule rule;
    rule.endpoint = text("endpoint");
    if (rule.endpoint && *rule.endpoint != "ask" && *rule.endpoint != "continue") {
        throw Error(where + "'endpoint' must be \"ask\" or \"continue\"");
    }
    rule.text_contains = text("text_contains");
    rule.iteration = number("iteration");
    rule.times = number("times");
    if (auto status = number("status")) {
        // Checked as a long long, before the cast to int could cut a huge number down to a valid
        // one.
        if (*status < 100 || *status > 599) throw Error(where + "'status' must lie between 100 and 599");
        rule.status = static_cast<int>(*status);
    }
    if (auto delay = number("delay_ms")) {
        if (*delay < 0 || *delay > 60000) throw Error(where + "'delay_ms' must lie between 0 and 60000");
        rule.delay_ms = *delay;
    }
    if (item.contains("merge")) {
        if (!item["merge"].is_object()) throw Error(where + "'merge' must be an object");
        rule.merge = item["merge"];
    }
    if (item.contains("body")) rule.body = item["body"];
    rule.body_text = text("body_text");
    if (auto type = text("content_type")) rule.content_type = *type;
    // Presence is counted, not content: "body": null is a reply of its own and clashes with an
    // empty "merge".
    int replies = (rule.merge ? 1 : 0) + (rule.body ? 1 : 0) + (rule.body_text ? 1 : 0);
    if (replies > 1) throw Error(where + "give at most one of 'merge', 'body' and 'body_text'");
    return rule;
}

}  // namespace

OrvixScript OrvixScript::from_json(const Json& script) {
    const Json* rules = &script;
    if (script.is_object()) {
        if (!script.contains("rules") || !script["rules"].is_array()) throw Error("script: 'rules' must be a list");
        rules = &script["rules"];
    } else if (!script.is_array()) {
        throw Error("script: must be an object with 'rules' or a list of rules");
    }
    OrvixScript out;
    for (std::size_t i = 0; i < rules->size(); ++i) out.rules_.push_back(parse_rule((*rules)[i], i));
    // `match` indexes both vectors with the same position, so they must keep equal length.
    out.used_.assign(out.rules_.size(), 0);
    return out;
}

OrvixScript OrvixScript::load(const fs::path& file) {
    Json script;
    try {
        script = parse_json(read_file_bytes(file));
    } catch (const Error& e) {
        throw Error("cannot read the script " + path_text(file) + ": " + e.what());
    }
    // Outside the try block, so errors about a rule keep their own wording.
    return from_json(script);
}

std::optional<ScriptRule> OrvixScript::match(const ScriptRequest& request) {
    // Checking and counting a use under one lock keeps two simultaneous requests from both taking
    // a rule with "times": 1. The mutex is held by pointer because a script is moved into its
    // service, and a mutex itself cannot be moved.
    std::lock_guard lock(*mutex_);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const ScriptRule& rule = rules_[i];
        if (rule.endpoint && *rule.endpoint != request.endpoint) continue;
        if (rule.text_contains && request.text.find(*rule.text_contains) == std::string::npos) continue;
        if (rule.iteration && (!request.iteration || *request.iteration != *rule.iteration)) continue;
        // A used-up rule is skipped, not final: with "times": 2 the third request goes on to the
        // rules below.
        if (rule.times && used_[i] >= *rule.times) continue;
        ++used_[i];
        return rule;
    }
    return std::nullopt;
}

}  // namespace tovu::standin
