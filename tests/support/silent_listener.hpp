#pragma once
// Loopback ports that misbehave below HTTP: one that accepts connections and never answers, and
// one where nothing listens (the connection is refused).
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/loopback_socket.hpp"

namespace tovu::test {

class SilentListener {
public:
    // listen_now = false binds the port and closes it again, so that connecting is refused.
    explicit SilentListener(bool listen_now = true) {
        fd_ = bind_loopback(port_);
        // The kernel completes connections into the backlog; nobody ever reads or answers them.
        if (listen_now) {
            ::listen(fd_, 16);
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tovu::test
