#pragma once
// How the benchmarks that measure programs run them: as children with standard output to
// /dev/null, and once more under GNU time for their peak resident memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/process.hpp"

extern char** environ;

namespace tovu::bench {

// Runs the program with standard output to `out` (/dev/null unless given); throws unless it exits
// 0. Returns what the child used (its processor time), for the benchmarks that count that.
inline struct rusage run_quietly(const std::vector<std::string>& argv, const char* out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return usage;
}

// The program's peak resident memory in kB, as GNU time reports it for a child of its own: a child
// of this process would count the pages it shares with this one before it starts the program.
inline long peak_kb(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"time", "-f", "%M"});
    const ProcessResult run = run_process(argv, {.timeout_seconds = 120});
    const std::size_t line = run.err.find_last_of('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    if (!run.ok()) throw std::runtime_error("cannot measure " + argv[3] + ": " + run.err);
    return std::stol(run.err.substr(line == std::string::npos ? 0 : line + 1));
}

}  // namespace tovu::bench
