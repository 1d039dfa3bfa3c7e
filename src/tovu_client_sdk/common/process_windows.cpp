// run_process on Windows: CreateProcessW with pipes, a job object that ends the whole tree, and no
// console window. Built only on Windows; the POSIX half is process_posix.cpp.
#include "tovu_client_sdk/common/process.hpp"

#include <windows.h>

#include <cstring>
#include <thread>

#include "tovu_client_sdk/common/process_internal.hpp"

namespace tovu {

using detail::deadline_after;
using detail::SteadyClock;

namespace {

// The first call only measures and the second fills the buffer. The length is passed explicitly,
// so no terminator is counted. Empty text returns early because MultiByteToWideChar treats a zero
// length as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Call it straight after the failing call, since a later system call on the same thread can
// overwrite the error number.
std::string last_error_text(const char* what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// Reads the pipe to its end on its own thread, since two pipes cannot be waited on together.
std::thread drain(HANDLE pipe, std::string& into) {
    // The thread holds a reference to `into`, so the string must outlive it and stay untouched
    // until the join. ReadFile fails once the last write end is closed, which ends the loop.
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
    // TRUE makes the handles created with this inheritable, which the child needs for its standard
    // streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        result.error = last_error_text("cannot create a pipe");
        return result;
    }
    // The read ends stay with the parent. A child holding one would keep its own pipe alive after
    // the parent closed it.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    // A child that reads its standard input meets the end of file at once instead of waiting on
    // the caller's console.
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = options.merge_stderr ? out_write : err_write;

    // CreateProcessW may write into the command line, so it gets a mutable buffer of its own.
    std::wstring command_line = widen(detail::windows_command_line(argv));
    std::wstring cwd = options.working_dir ? options.working_dir->wstring() : std::wstring();
    // The child starts suspended so that it can join the job before it runs and starts processes
    // of its own.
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
    // Saved before the CloseHandle calls below, which could replace the error number.
    DWORD create_error = GetLastError();
    // The parent must give up its copies of the write ends, or the readers would never see the end
    // of the pipes.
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

    // Reading starts before the wait: a child that fills a pipe nobody empties would block and
    // never exit.
    std::thread out_reader = drain(out_read, result.out);
    std::thread err_reader = drain(err_read, result.err);
    auto remaining = deadline_after(options.timeout_seconds) - SteadyClock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    // deadline_after allows up to 1e7 seconds, which is 1e10 ms and too large for a DWORD. The cap
    // of 0xFFFFFFFE, about 49.7 days, stays one below INFINITE. A limit of zero only checks
    // whether the child has already ended.
    DWORD wait = millis <= 0 ? 0 : (millis >= 0xFFFFFFFE ? 0xFFFFFFFE : static_cast<DWORD>(millis));
    if (WaitForSingleObject(info.hProcess, wait) == WAIT_TIMEOUT) {
        result.timed_out = true;
        result.error = "time limit exceeded";
        if (job) TerminateJobObject(job, 1);
        // Ends the child itself even when no job could be created. The wait after it makes sure
        // the process is gone before its handles are closed.
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    DWORD code = 0;
    // After a timeout the code would only be the 1 passed to the terminate calls, so it is not
    // recorded. Large codes turn negative in the cast: 0xC0000005 becomes -1073741819.
    if (!result.timed_out && GetExitCodeProcess(info.hProcess, &code)) result.exit_code = static_cast<int>(code);
    // Closing the job ends whatever the child left running, which closes the pipes for the readers.
    if (job) CloseHandle(job);
    // Both readers must finish before the result is returned, because they append to its strings,
    // and before the handles they read from are closed.
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(info.hProcess);
    return result;
}

}  // namespace tovu
