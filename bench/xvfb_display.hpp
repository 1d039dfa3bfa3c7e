#pragma once
// A virtual X display of the benchmark's own, so that the window paints text with real fonts the
// way it does on a desktop (offscreen, a window that draws no glyph never loads a font), and every
// run meets the same screen whatever display the machine has or lacks. The programs the benchmark
// starts inherit it through DISPLAY.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tovu::bench {

class XvfbDisplay {
public:
    // Starts Xvfb on a free display number (it writes the number it took to a pipe) and points
    // DISPLAY and the toolkit's platform at it. Throws when Xvfb is missing or does not come up.
    XvfbDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe for Xvfb");
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int started = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (started != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start Xvfb (scripts/setup installs the xvfb package)");
        }
        std::string number;
        pollfd ready{.fd = fds[0], .events = POLLIN, .revents = 0};
        char c = 0;
        while (::poll(&ready, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not report its display");
        }
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& display() const { return display_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace tovu::bench
