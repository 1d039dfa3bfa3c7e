// A device that pulls until the service's whole history is handled: the process that the kill
// test stops at random moments. Arguments: configuration folder, service URL.
#include <iostream>

#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/sync/sync_client.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pull_worker CONFIG_DIR URL\n";
        return 2;
    }
    tovu::SyncClient client(argv[1], std::make_shared<tovu::TOVUAuth>(argv[1]), argv[2]);
    for (;;) {
        tovu::Json result = client.engine().pull_and_apply();
        if (result["status"] != "ok") return 1;
        if (result["applied"].get<std::int64_t>() + result["conflicts"].get<std::int64_t>() ==
            result["total"].get<std::int64_t>()) {
            return 0;
        }
    }
}
