/*
 * Writes a synthetic history straight into the pushed_events table with SQLite, so no push request
 * is made. One prepared insert is reused for each event, and a single transaction holds them all.
 * One generator, seeded once, supplies the page texts in order, so with the same standard library
 * a larger count only adds pages after the same earlier ones.
 */
#include "tovu_client_sdk/sync/standin_history.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <random>

#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu::test {
namespace {

std::string note_text(std::mt19937& random) {
    static const char* words[] = {"sync", "vault", "note", "device", "history", "page", "event", "service",
                                  "transaction", "position", "folder", "text", "record", "answer"};
    std::uniform_int_distribution<int> size(1024, 4096);
    // Both ends are included, so 13 must stay the last index of the 14 words.
    std::uniform_int_distribution<int> word(0, 13);
    const int target = size(random);
    std::string text;
    while (static_cast<int>(text.size()) < target) {
        text += words[word(random)];
        // The length is taken before the separator: 83 leaves 3 and breaks the line, 95 leaves 15
        // and adds a space.
        text += text.size() % 80 < 8 ? '\n' : ' ';
    }
    return text;
}

}  // namespace

void seed_standin_history(const std::filesystem::path& store, const std::string& email, int events, unsigned seed) {
    // Without OPEN_CREATE a missing file throws; a locked one is waited for up to 30 seconds.
    SQLite::Database db(store.string(), SQLite::OPEN_READWRITE, 30000);
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db,
                          "INSERT INTO pushed_events (user_id, event_id, event_type, entity_type, entity_id, "
                          "entity_version, payload_json, source_device_id, parent_event_id, pushed_by_device_id, "
                          "received_at) VALUES (?, ?, 'upsert', ?, ?, 1, ?, 'other-device', NULL, 'other-device', "
                          "'2026-01-01T00:00:00')");
    // The stand-in names an account after its e-mail address.
    const std::string user = uuid5_url("tovu:standin:user:" + email);
    std::mt19937 random(seed);
    for (int i = 0; i < events; ++i) {
        const bool vault = i == 0;
        const std::string id = vault ? "vault-1" : "page-" + std::to_string(i);
        Json payload = vault ? Json{{"vault_type", "global"}, {"name", "shared"}}
                             : Json{{"id", id},
                                    {"vault_id", "vault-1"},
                                    {"rel_path", "wiki/note-" + std::to_string(i) + ".md"},
                                    {"title", "Note " + std::to_string(i)},
                                    {"content", note_text(random)}};
        ins.bind(1, user);
        ins.bind(2, "history-" + std::to_string(i));
        ins.bind(3, vault ? "vault" : "vault_page");
        ins.bind(4, id);
        ins.bind(5, payload.dump());
        ins.exec();
        // SQLite refuses new bindings on a stepped statement until it is reset.
        ins.reset();
    }
    tx.commit();
}

}  // namespace tovu::test
