#pragma once
// Folder context/: what travels with a request to the Orvix service: the context pack, the
// retrieval of relevant pages and messages, and the token budget that cuts them.
//
// ContextPack: what travels with every request to the Orvix service as `pc_context`, each part
// cut to a fixed size under a TokenBudget.
//
// Threads: building a pack reads the hot page and the stored messages anew and keeps nothing, so
// it may run on the worker thread that runs the request.
#include <optional>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/context/retrieval.hpp"
#include "tovu_client_sdk/context/token_budget.hpp"

namespace tovu {

inline constexpr const char* kContextPackVersion = "tovu_context_pack_v1";

// Field order is the member order of the JSON form.
struct ContextPack {
    std::string user_request;                  // at most 16000 code points
    Json project_meta = Json::object();        // copy of the caller's project map
    std::string vault_hot;                     // snippet of the hot cache page, at most 8000 code points
    std::vector<std::string> relevant_pages;   // never filled by build_context_pack
    std::string recent_messages_text;          // one line per recent message
    Json open_files_snippets = Json::array();  // [{"path": text, "snippet": text}]
    Json tool_results = Json::array();         // the first 20 given
    Json token_budget = Json::object();        // max_total, used_estimate, remaining_estimate

    // The eight fields in order followed by "version": "tovu_context_pack_v1"; shares nothing
    // with the pack.
    Json to_pc_context() const;
};

struct ContextPackOptions {
    std::string user_request;
    Json project = nullptr;                          // map or null
    std::optional<std::string> vault_hot_path;       // path text; ignored when absent or ""
    Json message_rows = nullptr;                     // list of maps (role, content, ...) or null
    std::optional<std::vector<std::string>> open_files;  // path texts
    Json tool_results = nullptr;                     // list of maps or null
    TokenBudget* budget = nullptr;                   // charged in place; a fresh budget when null
};

// Assembles a pack; a hot page or open file that exists but cannot be read throws FileError and
// no pack is returned. A refused charge is silent: that step's text stays in the pack.
ContextPack build_context_pack(const ContextPackOptions& options);

}  // namespace tovu
