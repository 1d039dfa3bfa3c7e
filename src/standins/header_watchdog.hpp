#pragma once
// Closes connections whose request headers take longer than a limit to arrive. The per-read
// limit alone lets a client that sends one byte a second keep a worker for hours; this bounds
// the whole header phase. httplib hands out no accepted socket, so the watchdog finds the
// server's connections among the process's descriptors (those whose local port is the server's)
// and learns from the pre-routing hook, by the peer's port, which of them have sent their headers.
// POSIX (Linux /proc) only, like the rest of the stand-ins.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tovu::standin {

class HeaderWatchdog {
public:
    explicit HeaderWatchdog(std::chrono::milliseconds limit);
    ~HeaderWatchdog();
    HeaderWatchdog(const HeaderWatchdog&) = delete;
    HeaderWatchdog& operator=(const HeaderWatchdog&) = delete;

    // Starts watching the connections accepted on this local port.
    void watch(int local_port);
    // The headers of the connection from this peer port have arrived.
    void headers_done(int peer_port);
    // The connection from this peer port finished a request; the next one's headers start now.
    void request_done(int peer_port);

private:
    void run();
    void scan();

    struct Seen {
        std::chrono::steady_clock::time_point since;
        bool headers_done = false;
    };

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int local_port_ = 0;
    std::map<int, Seen> peers_;  // by peer port
    std::thread thread_;
};

}  // namespace tovu::standin
