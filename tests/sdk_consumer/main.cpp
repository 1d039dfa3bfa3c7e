// Opens the facade on the folder given, adds a conversation, queues an event and describes a
// folder, printing what it saw; exit 1 on any error.
#include <iostream>

#include "orvix_module/project_scan.hpp"
#include "tovu_client_sdk/sdk.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sdk_consumer CONFIG_DIR" << std::endl;
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        tovu::TOVUClientSDK sdk(folder);
        const std::string conversation = sdk.conversations->new_conversation("from a sibling module");
        const auto event = sdk.sync->add_event("upsert", "workflow_definition", "w1", tovu::Json{{"version", 1}});
        const tovu::Json listed = sdk.conversations->list_conversations();
        const auto tree = tovu::get_project_directory_contents(folder.string(), {});
        tovu::Json seen = tovu::Json::object();
        seen["conversation"] = conversation;
        seen["conversations"] = listed.size();
        seen["event"] = event;
        seen["tree_lines"] = tree.size();
        std::cout << seen.dump() << std::endl;
        return listed.size() == 1 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}
