#include "standins/header_watchdog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tovu::standin {
namespace {

using Clock = std::chrono::steady_clock;

// The IPv4 port of a socket's own (local) or peer end; 0 when the descriptor is none.
int port_of(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return 0;
    return ntohs(addr.sin_port);
}

// Connected sockets of this process whose local port is `local_port`: descriptor by peer port.
std::map<int, int> connections_on(int local_port) {
    std::map<int, int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (port_of(fd, false) != local_port) continue;
        int peer = port_of(fd, true);
        if (peer != 0) found[peer] = fd;  // the listening socket has no peer
    }
    return found;
}

}  // namespace

HeaderWatchdog::HeaderWatchdog(std::chrono::milliseconds limit) : limit_(limit) {
    thread_ = std::thread([this] { run(); });
}

HeaderWatchdog::~HeaderWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HeaderWatchdog::watch(int local_port) {
    std::lock_guard lock(mutex_);
    local_port_ = local_port;
}

void HeaderWatchdog::headers_done(int peer_port) {
    std::lock_guard lock(mutex_);
    peers_[peer_port] = Seen{Clock::now(), true};
}

void HeaderWatchdog::request_done(int peer_port) {
    std::lock_guard lock(mutex_);
    peers_[peer_port] = Seen{Clock::now(), false};
}

void HeaderWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (stopping_ || local_port_ == 0) continue;
        lock.unlock();
        scan();
        lock.lock();
    }
}

void HeaderWatchdog::scan() {
    int local_port;
    {
        std::lock_guard lock(mutex_);
        local_port = local_port_;
    }
    std::map<int, int> live = connections_on(local_port);
    std::vector<int> overdue;
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (auto it = peers_.begin(); it != peers_.end();) {
            it = live.count(it->first) ? std::next(it) : peers_.erase(it);  // closed meanwhile
        }
        for (const auto& [peer, fd] : live) {
            auto [it, fresh] = peers_.try_emplace(peer, Seen{now, false});
            if (!fresh && !it->second.headers_done && now - it->second.since > limit_) overdue.push_back(peer);
        }
    }
    for (int peer : overdue) {
        int fd = live[peer];
        // Shut down, never closed here: the worker that owns the descriptor closes it. The peer is
        // checked again so that a descriptor reused meanwhile is left alone.
        if (port_of(fd, true) == peer && port_of(fd, false) == local_port) ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace tovu::standin
