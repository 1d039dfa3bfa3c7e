#pragma once
// `tovu-standin bridge`: the local bridge on 127.0.0.1, with its token file.
#include <filesystem>
#include <optional>

namespace tovu::standin {

namespace fs = std::filesystem;

struct BridgeOptions {
    fs::path config_dir;  // receives local_bridge_token.json
    int port = 8350;
    std::optional<fs::path> root;  // the tools' root folder; the current folder when absent
    std::optional<fs::path> log;
};

// Serves until SIGINT or SIGTERM; returns the exit code.
int run_bridge(const BridgeOptions& options);

extern const char* const kBridgeHelp;

}  // namespace tovu::standin
