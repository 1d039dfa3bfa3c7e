/*
 * Drives a device through its real client and engine, while the SQL helpers look into the same
 * store over a connection taken for each call. Folder, clock and transport belong to the device
 * and outlive the client, which the constructor and later restarts build in the same way.
 */
#include "tovu_client_sdk/sync/sync_fixture.hpp"

#include <SQLiteCpp/Statement.h>

namespace tovu::test {
namespace {

void bind_all(SQLite::Statement& s, const std::vector<std::string>& params) {
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i) + 1, params[i]);
}

}  // namespace

SyncDevice::SyncDevice(const std::string& device_id, const std::string& server_url, SyncTransport transport)
    : server_url_(server_url), transport_(std::move(transport)) {
    write_file(config() / "local_bridge_token.json",
               "{\"device_id\": \"" + device_id + "\", \"local_bridge_token\": \"bridge\"}");
    restart();
}

void SyncDevice::restart() {
    ScopedEnv appdata("APPDATA", dir_.path().string());
    // The old client is let go before the new one is built over the same folder, so don't use
    // references taken from client() or engine() across a restart.
    client_.reset();
    client_ = std::make_shared<SyncClient>(config(), std::make_shared<TOVUAuth>(config()), server_url_, clock_, transport_);
}

void SyncDevice::exec(const std::string& sql, const std::vector<std::string>& params) {
    auto db = store().connect();
    SQLite::Statement s(*db, sql);
    bind_all(s, params);
    // Statement::exec throws if the statement yields a row, so queries go through rows or value.
    s.exec();
}

Json SyncDevice::rows(const std::string& sql, const std::vector<std::string>& params) {
    auto db = store().connect();
    SQLite::Statement s(*db, sql);
    bind_all(s, params);
    return rows_of(s);
}

Json SyncDevice::value(const std::string& sql, const std::vector<std::string>& params) {
    Json all = rows(sql, params);
    if (all.empty()) return nullptr;
    return all[0].begin().value();
}

void SyncDevice::sign_in(const std::string& token) { write_file(config() / "session.token", token); }

void edit_page(SyncDevice& d, const std::string& page, const std::string& text) {
    d.engine().write_local_version({.entity_type = "vault_page",
                                    .entity_id = page,
                                    .payload = {{"vault_id", "vault-1"}, {"rel_path", page + ".md"}, {"title", page},
                                                {"content", text}}});
}

Json sync_fully(SyncDevice& d) {
    while (d.client().push_events()["total"] != 0) {
    }
    for (;;) {
        Json result = d.engine().pull_and_apply();
        // With a total of 500, 200 applied and no conflicts means another pull; 497 applied and 3
        // conflicts ends the loop. A failed pull is returned too, so callers must check the
        // status.
        if (result["status"] != "ok" ||
            result["applied"].get<std::int64_t>() + result["conflicts"].get<std::int64_t>() == result["total"].get<std::int64_t>()) {
            return result;
        }
    }
}

std::map<std::string, std::string> page_texts(SyncDevice& d) {
    std::map<std::string, std::string> out;
    // Deleted pages are not filtered out, and comparing two devices' maps compares versions as
    // well as texts.
    for (const auto& row : d.rows("SELECT id, content || ' v' || version AS c FROM vault_pages")) out[row["id"]] = row["c"];
    return out;
}

}  // namespace tovu::test
