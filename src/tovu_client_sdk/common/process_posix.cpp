// run_process on Linux and other POSIX systems: posix_spawn into a process group of its own, pipes
// read with poll, the group killed at the time limit. The Windows half is process_windows.cpp.
#include "tovu_client_sdk/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovu_client_sdk/common/process_internal.hpp"

extern char** environ;

namespace tovu {

using detail::deadline_after;
using detail::SteadyClock;

namespace {

class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Moves what is available on the pipe into `into`; closes it at its end.
void read_available(Fd& fd, std::string& into) {
    char buffer[8192];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

void record_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.error = "ended by signal " + std::to_string(WTERMSIG(status));
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program given";
        return result;
    }
    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || (!options.merge_stderr && !make_pipe(err_read, err_write))) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_write.get() : err_write.get(), 2);
    std::string cwd = options.working_dir ? options.working_dir->string() : std::string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // Its own process group, so that the time limit can end everything the child started; signal
    // dispositions and mask as for a fresh program, whatever the caller has set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out_write.reset();
    err_write.reset();
    if (spawn_error != 0) {
        result.error = "cannot start " + argv[0] + ": " + std::strerror(spawn_error);
        return result;
    }
    result.started = true;

    const auto deadline = deadline_after(options.timeout_seconds);
    bool reaped = false;
    int status = 0;
    int idle_ms = 1;
    while (true) {
        if (!reaped) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
            } else if (done < 0 && errno != EINTR) {
                reaped = true;  // nothing left to wait for
                status = 0;
                result.error = std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno);
            }
        }
        bool pipes_open = out_read.get() >= 0 || err_read.get() >= 0;
        if (reaped && !pipes_open) break;

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            // The whole group, so that grandchildren holding the pipes open end too.
            ::kill(-pid, SIGKILL);
            if (!reaped) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                result.timed_out = true;
                result.error = "time limit exceeded";
            }
            break;
        }
        // Poll the pipes; once they are closed, wake soon and then less often to see whether the
        // child has ended (it usually has, a moment after closing its output).
        int wait_ms = pipes_open ? 50 : idle_ms;
        if (!pipes_open && idle_ms < 20) idle_ms *= 2;
        if (left < wait_ms) wait_ms = static_cast<int>(left);
        pollfd fds[2];
        nfds_t count = 0;
        for (Fd* fd : {&out_read, &err_read}) {
            if (fd->get() >= 0) fds[count++] = pollfd{fd->get(), POLLIN, 0};
        }
        int ready = ::poll(fds, count, wait_ms);
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) {
                read_available(out_read, result.out);
            } else {
                read_available(err_read, result.err);
            }
        }
    }
    if (!result.timed_out) record_status(status, result);
    return result;
}

}  // namespace tovu
