#pragma once
// A vault manager on a temporary configuration folder (also the default one, through APPDATA),
// with no templates folder unless a test installs one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

namespace tovu {

// The vault manager's internals that the tests reach.
struct VaultManagerTestPeer {
    static std::pair<std::string, std::string> device_module_ids(const VaultManager& manager) {
        return manager._device_module_ids();
    }
    static void touch_page_record(VaultManager& manager, const fs::path& vault_root, const std::string& rel_path) {
        manager._touch_page_record(vault_root, rel_path);
    }
};

}  // namespace tovu

namespace tovu::test {

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the manager (again), e.g. after the templates folder was set.
    VaultManager& manager();
    SharedStore& store() { return *manager().store(); }

    Json rows(const std::string& sql, const std::vector<std::string>& params = {});
    // Queued events of one entity type, oldest first.
    Json events(const std::string& entity_type);
    void set_device_id(const std::string& json_value);

    TempConfig tc;
    fs::path templates = tc.root() / "templates";

private:
    std::unique_ptr<VaultManager> manager_;
};

}  // namespace tovu::test
