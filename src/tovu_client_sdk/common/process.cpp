#include "tovu_client_sdk/common/process.hpp"

#include <chrono>
#include <cstring>

#include "tovu_client_sdk/common/platform.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace tovu {

namespace detail {

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i > 0) line += ' ';
        bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
        if (!needs_quotes) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are escapes: double them, then escape the quote.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Before the closing quote backslashes must be doubled, or they would escape it.
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace detail

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadline_after(double seconds) {
    if (seconds < 0) seconds = 0;
    // Far enough for "no practical limit" without overflowing the clock.
    if (seconds > 1e7) seconds = 1e7;
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

#if defined(_WIN32)

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string last_error_text(const char* what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// Reads the pipe to its end on its own thread, since two pipes cannot be waited on together.
std::thread drain(HANDLE pipe, std::string& into) {
    return std::thread([pipe, &into] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
    });
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program given";
        return result;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        result.error = last_error_text("cannot create a pipe");
        return result;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = options.merge_stderr ? out_write : err_write;

    std::wstring command_line = widen(detail::windows_command_line(argv));
    std::wstring cwd = options.working_dir ? options.working_dir->wstring() : std::wstring();
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (options.hide_console) flags |= CREATE_NO_WINDOW;

    // The job ends the child together with everything it started.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    PROCESS_INFORMATION info{};
    BOOL created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                  cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
    DWORD create_error = GetLastError();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!created) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        if (job) CloseHandle(job);
        result.error = "cannot start " + argv[0] + " (error " + std::to_string(create_error) + ")";
        return result;
    }
    result.started = true;
    if (job) AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);

    std::thread out_reader = drain(out_read, result.out);
    std::thread err_reader = drain(err_read, result.err);
    auto remaining = deadline_after(options.timeout_seconds) - SteadyClock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    DWORD wait = millis <= 0 ? 0 : (millis >= 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(millis));
    if (WaitForSingleObject(info.hProcess, wait) == WAIT_TIMEOUT) {
        result.timed_out = true;
        result.error = "time limit exceeded";
        if (job) TerminateJobObject(job, 1);
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    DWORD code = 0;
    if (!result.timed_out && GetExitCodeProcess(info.hProcess, &code)) result.exit_code = static_cast<int>(code);
    // Closing the job ends whatever the child left running, which closes the pipes for the readers.
    if (job) CloseHandle(job);
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(info.hProcess);
    return result;
}

#else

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

#endif

}  // namespace tovu
