// Worker for the multi-process tests: `bootstrap` builds the facade on APPDATA's folder;
// `messages CONVERSATION N` adds N messages to one conversation; `hot N` writes the global vault's
// hot cache page N times.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/manager.hpp"

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "bootstrap") {
            tovu::TOVUClientSDK sdk;
            auto missing = sdk.store->missing_tables();
            if (!missing.empty()) return 3;
            return 0;
        }
        if (mode == "messages" && argc == 4) {
            auto store = tovu::get_shared_store();
            int n = std::atoi(argv[3]);
            for (int i = 0; i < n; ++i) store->add_message(argv[2], "user", "message " + std::to_string(i));
            return 0;
        }
        if (mode == "hot" && argc == 3) {
            auto vault = tovu::get_vault_manager();
            int n = std::atoi(argv[2]);
            for (int i = 0; i < n; ++i) vault->update_hot(vault->global_vault_path(), "write " + std::to_string(i));
            return 0;
        }
        std::cerr << "usage: stress_worker bootstrap | messages CONVERSATION N | hot N\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
