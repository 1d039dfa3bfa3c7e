#pragma once
// The stand-ins as child processes of a test: started from an argument vector, their address read
// from the first line of standard output, always ended when the object goes away.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::test {

namespace fs = std::filesystem;

class StandinProcess {
public:
    // Starts STANDIN_BIN with the arguments and waits (at most 15 s) for its address line;
    // throws when it does not come.
    explicit StandinProcess(const std::vector<std::string>& args);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    const std::string& url() const { return url_; }
    int port() const;

    // Sends the signal and waits (at most 10 s, then SIGKILL); the exit status, or -1 when it had
    // to be killed or ended through a signal.
    int stop(int signal_number);
    bool running() const;

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string url_;
};

// The lines of a request log as JSON values.
std::vector<Json> read_log(const fs::path& file);

// The logged requests to that path.
std::vector<Json> logged(const fs::path& file, const std::string& path);

}  // namespace tovu::test
