/*
 * Keeps the search index in step with the vaults' notes and turns user text into queries on it. A
 * search first brings the records up to date and reads vaults not yet marked as read, and only
 * then runs the query. Reading a vault compares each note's file stamp with the recorded one, so
 * only new or changed notes are read and written again. One path rule, note_path, serves both that
 * walk and the records' own catch-up, so both routes use the same keys and leave out the same
 * files.
 */
#include "tovu_client_sdk/search.hpp"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "orvix_module/project_scan.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"

namespace tovu {
namespace {

// Notes are written to the index in groups, so that a large vault never holds the database's
// write lock for long and a cancelled read keeps what it did.
constexpr std::size_t kBatch = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "file:<mtime ns>:<size>", which changes whenever the file's text may have.
std::optional<std::string> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return "file:" + std::to_string(ns) + ":" + std::to_string(static_cast<long long>(info.st_size));
}

// Cuts the last three characters without looking at them, so the path must have passed note_path
// first: "plans/roadmap.md" gives "roadmap".
std::string title_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    if (name.size() >= 3) name.remove_suffix(3);
    return std::string(name);
}

}  // namespace

// The parameter has been moved from by the time records_ is built, so records_ takes the member;
// store_ must stay declared before it.
SearchIndex::SearchIndex(std::shared_ptr<SharedStore> store, fs::path global_vault)
    : store_(std::move(store)), records_(store_), global_vault_(std::move(global_vault)) {}

// Gives the key a note is stored under, or nullopt when it must stay out of the index:
// ".\plans\a.md" becomes "plans/a.md".
std::optional<std::string> SearchIndex::note_path(std::string_view rel_path) {
    std::string path(rel_path);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string_view rest = path;
    for (;;) {
        if (rest.starts_with('/')) {
            rest.remove_prefix(1);
        } else if (rest.starts_with("./")) {
            rest.remove_prefix(2);
        } else {
            break;
        }
    }
    const std::size_t slash = rest.rfind('/');
    if (!detail::is_note_name(slash == std::string_view::npos ? rest : rest.substr(slash + 1))) return std::nullopt;
    // Folders are tested as well as the file name. A leading dot rules out "..", so no key climbs
    // out of its vault.
    for (std::size_t start = 0; start < rest.size();) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        if (part.starts_with('.') || _holds_secrets(part)) return std::nullopt;
        start = end + 1;
    }
    return std::string(rest);
}

// Quotes each word, doubling quotes inside it, so that operators and punctuation count as plain
// text: say "hi" becomes "say" """hi""". With prefix, the star applies to the last word only.
// Blank text gives an empty query.
std::string SearchIndex::match_query(std::string_view text, bool prefix) {
    std::string query;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (start == i) break;
        if (!query.empty()) query += ' ';
        query += '"';
        for (const char c : text.substr(start, i - start)) {
            if (c == '"') query += '"';
            query += c;
        }
        query += '"';
    }
    if (prefix && !query.empty()) query += '*';
    return query;
}

std::int64_t SearchIndex::catch_up(const CancelHandle& cancel) {
    return records_.catch_up(&SearchIndex::note_path, [&] { return cancel && cancel->cancelled(); });
}

std::vector<SearchHit> SearchIndex::search(const SearchOptions& options) {
    const std::string match = match_query(options.text, options.prefix);
    catch_up();
    index_vault_once(global_vault_);
    index_unread_vaults();
    // Tested after the updates, so even a blank search brings the index up to date.
    if (match.empty() || options.limit <= 0) return {};
    return records_.query(match, options.scope, options.limit);
}

void SearchIndex::index_vault_once(const fs::path& vault_root, const VaultRead& watch) {
    const auto vault_id = records_.vault_id_of(path_text(canonical_or_absolute(vault_root)));
    if (vault_id && !records_.vault_read(*vault_id)) index_vault(vault_root, watch);
}

void SearchIndex::index_unread_vaults(const VaultRead& watch) {
    for (const std::string& root : records_.unread_vault_roots()) {
        std::error_code error;
        // A folder that is absent now is passed over but stays unread, so a later search tries it
        // again.
        if (fs::is_directory(root, error)) index_vault(root, watch);
    }
}

VaultIndexed SearchIndex::index_vault(const fs::path& vault_root, const VaultRead& watch) {
    VaultIndexed result;
    const fs::path root = canonical_or_absolute(vault_root);
    const auto vault_id = records_.vault_id_of(path_text(root));
    if (!vault_id) return result;
    std::unordered_map<std::string, std::string> stamps = records_.note_stamps(*vault_id);
    std::unordered_set<std::string> seen;
    std::vector<SearchNote> batch;
    std::string bytes;
    const auto flush = [&] {
        if (!batch.empty()) records_.put_notes(*vault_id, batch);
        batch.clear();
    };
    detail::walk_vault(root, {.skip_dot_folders = true}, [&](const fs::path& note, bool) {
        const auto rel = note_path(detail::relative_text(root, note));
        if (!rel) return;
        // Taken before the text is read: if the file changes in between, the older stamp is stored
        // and the next pass reads the note again.
        const auto stamp = file_stamp(note);
        if (!stamp) return;  // removed since the folder was listed
        // Must come before the unchanged check, or unchanged notes would be removed below as gone.
        seen.insert(*rel);
        ++result.notes;
        const auto known = stamps.find(*rel);
        if (known != stamps.end() && known->second == *stamp) return;
        read_file_into(note, bytes);
        batch.push_back({*rel, title_of(*rel), is_valid_utf8(bytes) ? bytes : replace_invalid_utf8(bytes), *stamp});
        ++result.changed;
        // With 600 changed notes, two groups of 256 are written here and the last 88 by the flush
        // after the walk.
        if (batch.size() >= kBatch) flush();
    }, {.cancel = watch.cancel, .progress = [&](std::size_t read) {
            if (watch.progress) watch.progress(read);
        }});
    flush();
    std::vector<std::string> gone;
    // Whatever the walk did not meet is dropped, so this relies on the walk having covered the
    // whole vault.
    for (const auto& [rel, stamp] : stamps) {
        if (!seen.contains(rel)) gone.push_back(rel);
    }
    result.removed = static_cast<std::int64_t>(gone.size());
    if (!gone.empty()) records_.put_notes(*vault_id, {}, gone);
    // Comes last, so an error earlier leaves a vault's first read unmarked; the next attempt skips
    // notes whose stamps were already stored.
    records_.mark_vault_read(*vault_id);
    return result;
}

Json SearchIndex::to_json(const SearchHit& hit) {
    Json out = Json::object();
    out["kind"] = hit.kind;
    // Every kind other than "note" is written with the message fields.
    if (hit.kind == "note") {
        out["vault"] = hit.vault_root;
        out["path"] = hit.rel_path;
        out["title"] = hit.title;
    } else {
        out["conversation_id"] = hit.conversation_id;
        out["conversation_title"] = hit.conversation_title;
        out["message_id"] = hit.message_id;
        out["role"] = hit.role;
    }
    out["snippet"] = hit.snippet;
    return out;
}

}  // namespace tovu
