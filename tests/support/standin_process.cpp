#include "support/standin_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovu::test {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

StandinProcess::StandinProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv{STANDIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers refer into the strings of argv, which must not change until posix_spawn has
    // returned.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that dup2 makes on
    // stdout does not inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // With the parent's write end closed, read returns 0 when the child exits early, which ends
    // the loop below before its 15 seconds are up.
    stdout_fd_ = pipe_fds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
    auto deadline = Steady::now() + std::chrono::seconds(15);
    std::string line;
    while (line.find('\n') == std::string::npos && Steady::now() < deadline) {
        pollfd p{stdout_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    auto end = line.find('\n');
    if (end == std::string::npos) {
        stop(SIGKILL);
        throw std::runtime_error("the stand-in printed no address; output: " + line);
    }
    url_ = line.substr(0, end);
}

StandinProcess::~StandinProcess() {
    if (pid_ > 0) stop(SIGTERM);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int StandinProcess::port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

bool StandinProcess::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Returns the exit code only for a normal exit within 10 seconds. A child ended by a signal,
// including the SIGKILL sent after the deadline, gives -1.
int StandinProcess::stop(int signal_number) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    auto deadline = Steady::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int code = -1;
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    } else if (done == pid_ && WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    }
    // Makes a second stop() return at once and the destructor skip its own.
    pid_ = -1;
    return code;
}

std::vector<Json> read_log(const fs::path& file) {
    std::vector<Json> lines;
    // A file that cannot be opened yields no lines, so the result is empty rather than an error.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(parse_json(line));
    }
    return lines;
}

std::vector<Json> logged(const fs::path& file, const std::string& path) {
    std::vector<Json> out;
    for (auto& line : read_log(file)) {
        // An entry without "path" counts as "", so it matches only when "" is asked for.
        if (line.value("path", "") == path) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace tovu::test
