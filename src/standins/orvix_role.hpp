#pragma once
// `tovu-standin orvix`: the remote Orvix service on 127.0.0.1, for the client and its tests.
#include <filesystem>
#include <optional>
#include <string>

namespace tovu::standin {

namespace fs = std::filesystem;

struct OrvixOptions {
    int port = 8360;
    std::optional<fs::path> script;
    std::optional<fs::path> store;  // SQLite file of the pushed events; in memory when absent
    std::optional<fs::path> log;
    long refresh_expires_in = 3600;  // lifetime of refreshed access tokens; negative: already expired
};

// Serves until SIGINT or SIGTERM; returns the exit code.
int run_orvix(const OrvixOptions& options);

// The endpoint list of the help text.
extern const char* const kOrvixHelp;

}  // namespace tovu::standin
