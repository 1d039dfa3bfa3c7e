#pragma once
// The `tovu` command line as a library: the program's main calls run_cli with its arguments and the
// standard streams; tests call it in-process with string streams and a configuration folder of
// their own.
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tovu::cli {

struct RunOptions {
    // The configuration folder of this run, as `--config-dir` names it (which wins); the default
    // folder when absent.
    std::optional<std::filesystem::path> config_dir;
    // Where JSON arguments given as "-" are read from; standard input when absent.
    std::istream* in = nullptr;
};

// Parses `args` (without the program's name) and runs the command; returns the exit status:
// 0 done, 1 failed, 2 a usage error.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const RunOptions& options = {});

struct CliOutcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// run_cli with both streams captured.
CliOutcome run_cli_captured(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace tovu::cli
