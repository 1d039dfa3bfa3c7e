#pragma once
// A loopback server that misbehaves in HTTP: each connection's request head is read, then a
// behaviour writes whatever it likes to the socket (an endless body, a trickle, giant headers).
// Behaviours must loop only while alive() holds; the destructor clears it and joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"

namespace tovu::test {

class HostileServer {
public:
    // Writes to the connection; returns when done (the connection is then closed).
    using Behaviour = std::function<void(int fd, const HostileServer& server)>;

    explicit HostileServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        fd_ = bind_loopback(port_, true);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        alive_ = false;
        thread_.join();
        ::close(fd_);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool alive() const { return alive_.load(); }
    // Bytes the behaviours wrote so far, over all connections.
    std::size_t sent() const { return sent_.load(); }

    // Writes all of text unless the peer is gone or the server is stopping; false then.
    bool send_all(int fd, const std::string& text) const {
        std::size_t done = 0;
        while (done < text.size() && alive()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::size_t>(n);
        }
        return done == text.size();
    }
    // Sleeps in small steps so that the destructor never waits long.
    void pause(std::chrono::milliseconds total) const {
        auto until = std::chrono::steady_clock::now() + total;
        while (alive() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void serve() {
        std::vector<std::thread> connections;
        while (alive()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            connections.emplace_back([this, client] {
                read_head(client);
                behaviour_(client, *this);
                ::close(client);
            });
        }
        for (auto& t : connections) t.join();
    }
    void read_head(int fd) const {
        std::string head;
        char buffer[4096];
        while (alive() && head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
    }

    Behaviour behaviour_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> alive_{true};
    mutable std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace tovu::test
