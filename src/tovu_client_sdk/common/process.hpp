#pragma once
// Running an outside program (git, nvidia-smi, ps, tasklist) from an argument vector, never through
// a shell, with its output captured and a time limit. A program that is missing or cannot be
// started is an ordinary outcome of the run, never an exception.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

namespace fs = std::filesystem;

struct ProcessOptions {
    double timeout_seconds = 30;          // after this the child and everything it started are ended
    bool merge_stderr = false;            // standard error into `out` instead of `err`
    bool hide_console = true;             // Windows: start without a console window
    std::optional<fs::path> working_dir;  // the child's current folder; the caller's when absent
};

struct ProcessResult {
    bool started = false;    // false: the program is missing or could not be started (see `error`)
    bool timed_out = false;  // the time limit ended it; `exit_code` is then meaningless
    int exit_code = -1;      // the exit status; -1 when it ended through a signal
    std::string out;         // standard output, bytes as written
    std::string err;         // standard error, unless merged into `out`
    std::string error;       // why it did not start, or how it ended abnormally

    // Started, finished within the limit, and exited with status 0.
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no separator) with the remaining arguments; standard
// input is empty. Waits until the program has ended and its output is closed, or until the time
// limit, when the child's whole process group (job object on Windows) is killed.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

namespace detail {

// The Windows command line that hands exactly these arguments to a program that splits its
// command line the usual way (CommandLineToArgvW and the C runtime): quotes only where needed,
// backslashes doubled only before a quote.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace detail

}  // namespace tovu
