// The conflicts as a person sees and settles them: one per record, with every undecided side.
#include <algorithm>
#include <tuple>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/store/conflict_records.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/store/sync_repository.hpp"
#include "tovu_client_sdk/sync/ancestry.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/sync/three_way_merge.hpp"

namespace tovu {
namespace {

// A JSON true is what counts here: a missing key or a number such as 1 reads as not deleted.
bool deleted(const Json& payload) {
    auto it = payload.find("deleted");
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// The content as the record would hold it: what only travels with a version is left out.
Json content_payload(Json payload) {
    // Anything but an object becomes an empty object, which resolve then refuses as holding no
    // content.
    if (!payload.is_object()) return Json::object();
    payload.erase("deleted");
    payload.erase("merged_event_ids");
    return payload;
}

// A note's text, any other record's content as JSON.
std::string side_text(SyncEntityKind kind, const Json& payload) {
    // A deleted side has the same empty text as a note that was cleared; the separate "deleted"
    // field in conflict_view tells the two apart.
    if (deleted(payload)) return "";
    if (kind == SyncEntityKind::vault_page) return text_of(payload, "content");
    return to_column_json(content_payload(payload));
}

// One side a person may keep: the record's current version or one that lost.
struct Candidate {
    ConflictSide side;
    // True for at most one candidate, the one resolve builds from the record's row. The search for
    // the local side falls back on it.
    bool current = false;
};

// Sorts descending, by version and then by event id, so the newest side comes first and equal
// versions still have a fixed order: (5, "b") comes before (5, "a"), and both before (4, "z").
bool newer(const Candidate& a, const Candidate& b) {
    return std::tie(a.side.version, a.side.event_id) > std::tie(b.side.version, b.side.event_id);
}

// "NAME (conflict DEVICE DATE).md", with " 2", " 3"... after the date for the n-th try.
std::string copy_name(const std::string& rel_path, const std::string& device, const std::string& date, int n) {
    // For "notes/plan.md", device "a1b2c3d4e5" and n = 2 the result is "notes/plan (conflict
    // a1b2c3d4 DATE 2).md"; with n = 1 the number is left out.
    const fs::path rel = path_from_text(rel_path);
    std::string name = path_text(rel.stem()) + " (conflict " + utf8_prefix(device.empty() ? "unknown" : device, 8) + " " +
                       date + (n > 1 ? std::string(" ").append(std::to_string(n)) : "") + ")" + path_text(rel.extension());
    // The folder part is copied from the given text together with its slash, so the copy lands
    // beside the original note.
    const std::size_t slash = rel_path.find_last_of('/');
    return slash == std::string::npos ? name : rel_path.substr(0, slash + 1) + name;
}

}  // namespace

// Lists the record's current version first, if the conflict is open and the row exists, and then
// the stored sides. merge_start takes sides[0] for the current text, so this order has to stay.
Json SyncClient::conflict_view(ConflictGroup& group) {
    const SyncEntityKind kind = sync_entity_kind(group.entity_type);
    const std::string& me = engine_->device_id();
    std::string record = group.entity_id;
    std::string head_id;
    Json sides = Json::array();
    auto add = [&](const ConflictSide& side, bool current) {
        // An unknown event id goes out as null. A side without a device id is not marked local,
        // whatever this device's own id is.
        sides.push_back(Json{{"event_id", side.event_id.empty() ? Json(nullptr) : Json(side.event_id)},
                             {"version", side.version},
                             {"device_id", side.device_id},
                             {"time", side.made_at},
                             {"local", !side.device_id.empty() && side.device_id == me},
                             {"current", current},
                             {"deleted", deleted(side.payload)},
                             {"text", side_text(kind, side.payload)}});
    };
    // Without a row the record is shown by its entity id, and no current side is added.
    if (auto row = repository_->record_row(kind, group.entity_id)) {
        if (kind == SyncEntityKind::vault_page) record = text_of(*row, "rel_path");
        if (kind == SyncEntityKind::workflow_definition) record = text_of(*row, "name");
        // Once a conflict is resolved, the row may hold the settlement itself, so the view then
        // lists just the sides that were stored.
        if (group.status == "open") {
            const std::int64_t version = store_->get_entity_version(group.entity_type, group.entity_id);
            ConflictSide current{.event_id = "", .version = version, .device_id = "", .made_at = text_of(*row, "updated_at"),
                                 .payload = detail::record_payload(kind, *row)};
            // The head event supplies the id, device and time of the current version. If there is
            // none, the row's updated_at stands in for the time and the device stays unknown.
            if (auto head = head_event(*store_, group.entity_type, group.entity_id, version)) {
                head_id = text_of(*head, "event_id");
                current.event_id = head_id;
                current.device_id = text_of(*head, "source_device_id");
                current.made_at = detail::event_made_at(*head);
            }
            add(current, true);
        }
    }
    for (const auto& side : group.sides) {
        // The current version can also be among the stored sides; it was added above and must not
        // be counted twice.
        if (!side.event_id.empty() && side.event_id == head_id) continue;
        // A conflict kept before sides were kept names what the record holds as its local side.
        if (side.event_id.empty() && !sides.empty() && sides[0]["current"] == true &&
            sides[0]["text"] == side_text(kind, side.payload) && sides[0]["version"] == side.version) {
            continue;
        }
        add(side, false);
    }
    // Taken before the return below moves sides away: its initializers run from left to right, so
    // a size read there would come from a moved-from value.
    const auto count = static_cast<std::int64_t>(sides.size());
    return Json{{"conflict_id", group.conflict_id}, {"entity_type", group.entity_type}, {"entity_id", group.entity_id},
                {"record", record},                  {"sides", std::move(sides)},        {"count", count},
                {"status", group.status},            {"created_at", group.created_at},   {"resolution", group.resolution},
                {"resolved_at", group.resolved_at}};
}

Json SyncClient::conflicts(bool include_resolved) {
    Json out = Json::array();
    each_conflict_group(*store_, include_resolved, [&](ConflictGroup& g) { out.push_back(conflict_view(g)); });
    return out;
}

// Gives the same views as conflicts, but writes each one out as it is built instead of gathering
// them in one array.
void SyncClient::write_conflicts(bool include_resolved, JsonStreamWriter& out) {
    out.begin_array();
    each_conflict_group(*store_, include_resolved, [&](ConflictGroup& g) { out.value(conflict_view(g)); });
    out.end_array();
}

// Settles a conflict in a fixed order: check the request, gather and rank the candidates, choose
// the content, write it as a new version, close the conflict, then write copies for "both". The
// checks in this method all come before its first write, so a refused request changes nothing.
Json SyncClient::resolve(const std::string& conflict_id, const std::string& keep,
                         const std::optional<std::string>& edited_text) {
    if (keep != "local" && keep != "remote" && keep != "both" && keep != "edited") {
        throw Error("keep must be local, remote or both, not " + keep);
    }
    // An empty string is a valid edit and clears the note; what is refused is a missing text.
    if (keep == "edited" && !edited_text) throw Error("an edited settlement needs its text");
    auto group = conflict_group(*store_, conflict_id);
    if (!group) throw Error("no sync conflict with id " + conflict_id);
    // A second settlement would write one more version over the first.
    if (group->status != "open") throw Error("sync conflict " + conflict_id + " is already resolved");
    const std::string entity_type = group->entity_type;
    const std::string entity_id = group->entity_id;
    const SyncEntityKind kind = sync_entity_kind(entity_type);
    // Both choices work on a note's "content", and copies also need its path and vault, which
    // other kinds of record are not handled for here.
    if ((keep == "both" || keep == "edited") && kind != SyncEntityKind::vault_page) {
        throw Error("sync conflict " + conflict_id + " is not on a note: only a note's sides can be kept both or edited");
    }

    // Every side a person may keep: the record as it is, and each that lost.
    const std::string& me = engine_->device_id();
    std::vector<Candidate> candidates;
    std::string head_id;
    const auto row = repository_->record_row(kind, entity_id);
    if (row) {
        const std::int64_t version = store_->get_entity_version(entity_type, entity_id);
        // Until a head event names another device, the row counts as this device's own.
        // conflict_view leaves the device empty in the same case.
        Candidate current{.side = {.event_id = "", .version = version, .device_id = me, .made_at = text_of(*row, "updated_at"),
                                   .payload = detail::record_payload(kind, *row)},
                          .current = true};
        if (auto head = head_event(*store_, entity_type, entity_id, version)) {
            head_id = text_of(*head, "event_id");
            current.side.event_id = head_id;
            current.side.device_id = text_of(*head, "source_device_id");
            current.side.made_at = detail::event_made_at(*head);
        }
        candidates.push_back(std::move(current));
    }
    // Collects the event ids of the stored sides, including one equal to the head, so that the new
    // version names them all as merged.
    std::vector<std::string> covered;
    for (const auto& side : group->sides) {
        if (!side.event_id.empty()) covered.push_back(side.event_id);
        // The test for an empty id is needed because head_id may be empty too: without it, a side
        // with no event id would look like the head and drop out.
        if (side.event_id.empty() || side.event_id != head_id) candidates.push_back({.side = side, .current = false});
    }
    if (candidates.empty()) throw Error("sync conflict " + conflict_id + " holds no content");
    // From here on candidates must not grow or be reordered: local and remote are iterators into
    // it, and the loop for copies compares addresses.
    std::sort(candidates.begin(), candidates.end(), newer);
    // Local: this device's newest side, else what the record holds; remote: the newest other.
    auto local = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.side.device_id == me; });
    // Example: with the current version 7 from device B and a lost version 6 from device C, no
    // side is from this device, so version 7 is local and version 6 becomes remote.
    if (local == candidates.end()) {
        local = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.current; });
    }
    // Without the record here and without a side of this device, the newest side stands for it.
    if (local == candidates.end()) local = candidates.begin();
    // The list is sorted, so the first match is the newest. With version 7 from B, 6 from this
    // device and 5 from C, local is 6 and remote is 7.
    auto remote = std::find_if(candidates.begin(), candidates.end(),
                               [&](const Candidate& c) { return &c != &*local && c.side.device_id != me; });
    // If the other sides are all from this device, the newest of them stands for remote. With a
    // single candidate remote stays at the end, and "remote" is refused below.
    if (remote == candidates.end()) {
        remote = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return &c != &*local; });
    }
    Json chosen;
    if (keep == "remote") {
        if (remote == candidates.end()) throw Error("sync conflict " + conflict_id + " holds no remote content");
        chosen = remote->side.payload;
    } else if (keep == "edited") {
        // An edit replaces just the text; the note's other fields come from the current row.
        // Without a row the payload holds nothing but the content.
        chosen = row ? detail::record_payload(kind, *row) : Json::object();
        chosen["content"] = *edited_text;
    } else {
        if (local == candidates.end()) throw Error("sync conflict " + conflict_id + " holds no local content");
        // "both" comes through here as well: the local side becomes the record, and the other
        // sides turn into copies further down.
        chosen = local->side.payload;
    }
    // Any merged_event_ids of the chosen side go too, since the new version gets its own list from
    // covered.
    chosen = content_payload(chosen);
    if (!chosen.is_object() || chosen.empty()) throw Error("sync conflict " + conflict_id + " holds no " + keep + " content");

    // The settlement is built on the current version and on every side it settles, so other
    // devices close exactly the conflicts it covers.
    const std::optional<std::string> parent = head_id.empty() ? std::nullopt : std::optional<std::string>(head_id);
    // Stays empty when the vault route returns no version; the engine then writes the settlement
    // itself.
    std::optional<std::int64_t> version;
    if (kind == SyncEntityKind::vault_page) version = write_through_vault(entity_id, text_of(chosen, "content"));
    if (version) {
        // The vault route was given just the id and the text, so the parent and the settled events
        // are attached afterwards, to the exact version it returned.
        repository_->session()->transaction([&](SyncWrite& write) {
            write.records().set_pending_ancestry(entity_type, entity_id, *version, std::nullopt, parent, covered);
        });
    } else {
        version = engine_->write_local_version({.entity_type = entity_type,
                                                .entity_id = entity_id,
                                                .payload = chosen,
                                                .parent_event_id = parent,
                                                .merged_event_ids = covered,
                                                .settles_as = keep});
    }
    // Comes after the new version is written: if that write throws, the conflict stays open and
    // can be settled again. It is closed by record, not by conflict id.
    repository_->session()->transaction([&](SyncWrite& write) {
        write.records().settle_record(entity_type, entity_id, keep, engine_->clock()->now_text());
    });

    Json copies = Json::array();
    // Copies take their name and vault from the row, so without one the list stays empty.
    if (keep == "both" && row) {
        const std::string kept_text = text_of(chosen, "content");
        // Starts with the kept text, so a side that repeats it, or repeats an earlier copy, adds
        // no file. With kept text A and other sides B, B and A, one copy is made, holding B.
        std::vector<std::string> written_texts{kept_text};
        for (const auto& c : candidates) {
            if (&c == &*local || deleted(c.side.payload)) continue;
            const std::string text = text_of(c.side.payload, "content");
            if (std::find(written_texts.begin(), written_texts.end(), text) != written_texts.end()) continue;
            written_texts.push_back(text);
            copies.push_back(conflict_copy(*row, c.side));
        }
    }
    return Json{{"status", "ok"},           {"conflict_id", conflict_id}, {"kept", keep},
                {"entity_type", entity_type}, {"entity_id", entity_id},   {"version", *version},
                {"copies", std::move(copies)}};
}

// Stores a lost side as a new note beside the page and returns the path it got. Names are tried
// with n = 1, 2, 3 and so on until one is free.
std::string SyncClient::conflict_copy(const Json& page, const ConflictSide& side) {
    const std::string vault_id = text_of(page, "vault_id");
    const auto vault = vault_id.empty() ? std::nullopt : repository_->record_row(SyncEntityKind::vault, vault_id);
    const std::string root = vault ? text_of(*vault, "root_path") : std::string();
    // The copy is written as a file if this device created the vault, a page writer is set and the
    // root path is known. Otherwise it is written as a record through the engine.
    const bool here = vault && page_writer_ && text_of(*vault, "created_device_id") == engine_->device_id() && !root.empty();
    // The first ten characters of the side's time are its date; a shorter or missing time falls
    // back to the current date.
    std::string date = side.made_at.size() >= 10 ? side.made_at.substr(0, 10) : engine_->clock()->now_text().substr(0, 10);
    const std::string content = text_of(side.payload, "content");
    for (int n = 1;; ++n) {
        const std::string rel = copy_name(text_of(page, "rel_path"), side.device_id, date, n);
        // The id is made from root and path, so each new name also gives a new id to test.
        const std::string id = local_page_id(root, rel);
        std::error_code ec;
        // The row check covers notes that have no file here; the file check covers files in the
        // vault folder that have no row yet.
        if (repository_->record_row(SyncEntityKind::vault_page, id) ||
            (here && fs::exists(path_from_text(root) / path_from_text(rel), ec))) {
            continue;
        }
        if (here) {
            page_writer_(path_from_text(root), rel, content);
        } else {
            engine_->write_local_version({.entity_type = "vault_page",
                                          .entity_id = id,
                                          .payload = Json{{"id", id},
                                                          {"vault_id", vault_id},
                                                          {"rel_path", rel},
                                                          {"title", path_text(path_from_text(rel).stem())},
                                                          {"content", content}}});
        }
        return rel;
    }
}

std::int64_t SyncClient::open_conflict_records() { return count_open_conflict_records(*store_); }

// Prepares a starting text for a merge by hand and settles nothing. The count tells how many
// places are still marked as conflicts.
Json SyncClient::merge_start(const std::string& conflict_id) {
    Json view;
    {
        auto group = conflict_group(*store_, conflict_id);
        if (!group) throw Error("no sync conflict with id " + conflict_id);
        view = conflict_view(*group);
    }
    const Json& sides = view["sides"];
    if (sides.empty()) throw Error("sync conflict " + conflict_id + " holds no content");
    const Json& current = sides[0];
    const Json* other = nullptr;
    for (const auto& side : sides) {
        // Picks the side with the highest version, and the first one listed on a tie. With three
        // or more sides, the rest take no part in this merge.
        if (!side["current"].get<bool>() && (!other || side["version"].get<std::int64_t>() > (*other)["version"].get<std::int64_t>())) {
            other = &side;
        }
    }
    const std::string current_text = text_of(current, "text");
    // With nothing to merge against, the current text is returned as it is.
    if (!other) return Json{{"text", current_text}, {"conflicts", 0}};
    std::optional<std::string> base_text;
    const std::string a = text_of(current, "event_id");
    const std::string b = text_of(*other, "event_id");
    // The common base is looked up by event id, so if either side lacks one, the fallback below is
    // used.
    if (!a.empty() && !b.empty()) {
        repository_->session()->transaction([&](SyncWrite& write) {
            ConflictRecords& graph = write.records();
            if (auto base = common_base(graph, {a}, {b})) {
                if (auto row = graph.event_row(*base)) {
                    // If the base event's payload is not a JSON object, base_text stays unset and
                    // the fallback applies here too.
                    Json payload = try_parse_json(text_of(*row, "payload_json"));
                    if (payload.is_object()) base_text = text_of(payload, "content");
                }
            }
        });
    }
    auto label = [](const Json& side) {
        return utf8_prefix(text_of(side, "device_id").empty() ? "unknown" : text_of(side, "device_id"), 8) + " v" +
               text_of(side, "version");
    };
    const std::string other_text = text_of(*other, "text");
    // Without the common version, the lines both hold stand in for it: what only one side has is
    // then taken, and markers stand where both differ at one place.
    if (!base_text) {
        // Set first, so that two texts with no common line still merge, against an empty base. For
        // lines a, b, c here and a, c, d there, the base is a, c: b and d each count as added by
        // one side, and the result is a, b, c, d without markers.
        base_text.emplace();
        for (const auto& line : diff_lines(current_text, other_text)) {
            if (line.kind == DiffLine::Kind::same) *base_text += line.text;
        }
    }
    LineMerge merged = merge_lines(*base_text, {current_text, label(current)}, {other_text, label(*other)});
    return Json{{"text", merged.text}, {"conflicts", static_cast<std::int64_t>(merged.conflicts)}};
}

}  // namespace tovu
