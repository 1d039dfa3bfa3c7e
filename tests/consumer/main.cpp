// tovu_sdk_consumer FOLDER: a module of the product family as it uses the client library. Opens the
// facade on FOLDER (which sets its database up there: the library carries what it needs), adds a
// conversation with a message, queues a sync event, and asks for a description of the machine;
// prints what it did and exits 1 at the first step that fails.
#include <iostream>

#include "orvix_module/pc_context.hpp"
#include "tovu_client_sdk/sdk.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tovu_sdk_consumer FOLDER" << std::endl;
        return 2;
    }
    try {
        tovu::TOVUClientSDK sdk{std::filesystem::path(argv[1])};
        const std::string conversation = sdk.conversations->new_conversation("From a module");
        sdk.conversations->add_message(conversation, "user", "Hello from a module");
        const tovu::Json messages = sdk.conversations->get_messages(conversation);
        if (messages.size() != 1 || messages[0]["content"] != "Hello from a module") {
            std::cerr << "the message did not come back: " << messages.dump() << std::endl;
            return 1;
        }
        const std::int64_t row = sdk.sync->add_event("upsert", "artifact", "consumer-artifact", {{"version", 1}});
        const tovu::Json status = sdk.sync->get_sync_status();
        if (row <= 0 || status["pending"].get<std::int64_t>() < 1) {
            std::cerr << "the event was not queued: " << status.dump() << std::endl;
            return 1;
        }
        const std::string build = tovu::get_recommended_build_description();
        if (build.empty()) {
            std::cerr << "no description of the machine" << std::endl;
            return 1;
        }
        std::cout << "conversation " << conversation << "\nqueued event row " << row << "\n"
                  << "pending " << status["pending"].get<std::int64_t>() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
