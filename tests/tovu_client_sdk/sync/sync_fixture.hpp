#pragma once
// One device for the sync tests: its own configuration folder (APPDATA points at it while the
// device is made), a device id in the local bridge's token file, and a client on a service URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/sync/relay_service.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {

class SyncDevice {
public:
    // The device's clock stands still unless the test moves it.
    SyncDevice(const std::string& device_id, const std::string& server_url, SyncTransport transport = {});

    // Drops the client and makes it anew from the same folder, as a restarted program would.
    void restart();

    fs::path config() const { return dir_.path() / "TOVU"; }
    SyncClient& client() { return *client_; }
    SyncEngine& engine() { return client_->engine(); }
    SharedStore& store() { return *client_->store(); }
    ManualWallClock& clock() { return *clock_; }

    // Runs one statement with text parameters.
    void exec(const std::string& sql, const std::vector<std::string>& params = {});
    // The first column of the first row (null when there is no row).
    Json value(const std::string& sql, const std::vector<std::string>& params = {});
    // Every row of the statement.
    Json rows(const std::string& sql, const std::vector<std::string>& params = {});

    // Gives the user a session token (the sign-in application's file).
    void sign_in(const std::string& token);

private:
    TempDir dir_;
    std::shared_ptr<ManualWallClock> clock_ = std::make_shared<ManualWallClock>();
    std::string server_url_;
    SyncTransport transport_;
    std::shared_ptr<SyncClient> client_;
};

// Writes a new version of a page of the vault "vault-1" on the device, as a local edit does.
void edit_page(SyncDevice& d, const std::string& page, const std::string& text);
// Everything pushed, then pulls until every event of the service's reply was handled (a pull
// handles at most 200 events it does not know). The last pull's result.
Json sync_fully(SyncDevice& d);
// Every page's content and version ("text v2"), by id.
std::map<std::string, std::string> page_texts(SyncDevice& d);

// Every test starts without a process-wide store.
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override { tovu::testing::reset_shared_store(); }
    void TearDown() override { tovu::testing::reset_shared_store(); }
};

// Devices that share the vault "vault-1" through one service that keeps what it is pushed.
class RelayedSyncTest : public SyncTest {
protected:
    // Thousands of small commits: on a memory disk their flushes cost nothing, so the test
    // measures the rules and not the disk.
    ScopedEnv fast_disk_{"TMPDIR", fs::exists("/dev/shm") ? std::optional<std::string>("/dev/shm") : std::nullopt};
    RelayService service;

    std::unique_ptr<SyncDevice> device(const std::string& id) {
        auto d = std::make_unique<SyncDevice>(id, service.url());
        d->exec("INSERT INTO vaults (id, name) VALUES ('vault-1', 'shared')");
        return d;
    }
};

}  // namespace tovu::test
