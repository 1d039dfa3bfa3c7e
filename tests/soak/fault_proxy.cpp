/*
 * Accepts connections on a loopback port, reads one HTTP request from each, and passes it to the
 * target port or spoils it in one of five ways. The constructor starts a thread that polls for
 * clients and gives each a thread of its own; that thread parses the request, draws a fault, and
 * sends, cuts or withholds the answer. Two faults act before the service sees the request, one
 * holds it back for a while, and two act after the service has answered. One mutex guards the
 * random generator and the counts, which the connection threads share.
 */
#include "soak/fault_proxy.hpp"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "support/loopback_socket.hpp"

namespace tovu::test {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads until `want` bytes are there (or the peer is gone, or nothing came for 30 s).
bool read_more(int fd, std::string& into, std::size_t want) {
    char buffer[65536];
    // `into` may already hold bytes that came with the head, and may end up longer than `want`;
    // the caller trims it. The 30 s limit applies to each wait, not to the whole body.
    while (into.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process. One call may take only part of the text, hence the loop.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

const char* fault_name(FaultProxy::Fault f) {
    switch (f) {
        case FaultProxy::Fault::none: return "none";
        case FaultProxy::Fault::drop_request: return "drop_request";
        case FaultProxy::Fault::busy: return "busy";
        case FaultProxy::Fault::delay: return "delay";
        case FaultProxy::Fault::drop_reply: return "drop_reply";
        case FaultProxy::Fault::cut_reply: return "cut_reply";
    }
    return "?";
}

struct ParsedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
};

// One request off the connection; false when it never came whole.
bool read_request(int fd, ParsedRequest& out) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[65536];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > (1u << 20)) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = request_line.substr(0, sp1);
    // For `POST /sync HTTP/1.1` the spaces are at 4 and 10, so the path is the 5 characters from
    // index 5.
    out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    bool expect_continue = false;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        const std::string key = lower(name);
        if (key == "content-length") length = std::stoul(value);
        if (key == "expect" && lower(value) == "100-continue") expect_continue = true;
        // These describe the client's own connection or are set again for the upstream request, so
        // they are not copied; Content-Type is kept under one spelling.
        if (key == "host" || key == "content-length" || key == "connection" || key == "expect" ||
            key == "transfer-encoding" || key == "content-type") {
            if (key == "content-type") out.headers.emplace("Content-Type", value);
            continue;
        }
        out.headers.emplace(name, value);
    }
    out.body = data.substr(head_end + 4);
    // A client that sent Expect may hold its body back until it hears this, and the read below
    // would then wait in vain.
    if (expect_continue && out.body.size() < length) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!read_more(fd, out.body, length)) return false;
    out.body.resize(length);
    return true;
}

}  // namespace

FaultProxy::FaultProxy(int target_port, std::uint64_t seed) : target_port_(target_port), rng_(seed) {
    listen_fd_ = bind_loopback(port_, true);
    ::listen(listen_fd_, 64);
    thread_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() {
    // The order matters: serve() sees the flag after a poll of at most 50 ms, joins its connection
    // threads and returns, and only then is the listening socket closed.
    alive_ = false;
    thread_.join();
    ::close(listen_fd_);
}

std::map<std::string, int> FaultProxy::counts() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> out;
    for (const auto& [fault, n] : counts_) out[fault_name(fault)] = n;
    return out;
}

FaultProxy::Fault FaultProxy::choose() {
    std::lock_guard lock(mutex_);
    Fault f = Fault::none;
    if (faults_) {
        // Rolls 0-5 drop the request, 6-11 answer busy, 12-19 delay, 20-24 drop the reply, 25-29
        // cut it, and 30-99 leave it alone, so about 30 in 100 are spoiled. With faults off
        // nothing is drawn and the generator does not advance.
        const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
        if (roll < 6) f = Fault::drop_request;
        else if (roll < 12) f = Fault::busy;
        else if (roll < 20) f = Fault::delay;
        else if (roll < 25) f = Fault::drop_reply;
        else if (roll < 30) f = Fault::cut_reply;
    }
    ++counts_[f];
    return f;
}

void FaultProxy::serve() {
    std::vector<std::thread> connections;
    while (alive_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept(listen_fd_, nullptr, nullptr);
        if (client < 0) continue;
        connections.emplace_back([this, client] {
            handle(client);
            ::close(client);
        });
    }
    for (auto& t : connections) t.join();
}

void FaultProxy::handle(int fd) {
    ParsedRequest request;
    if (!read_request(fd, request)) return;
    const Fault fault = choose();
    if (fault == Fault::drop_request) return;
    if (fault == Fault::busy) {
        send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                     "Connection: close\r\n\r\nbusy");
        return;
    }
    if (fault == Fault::delay) {
        int wait_ms = 0;
        {
            // The lock ends before the sleep; otherwise other connections would be stuck in
            // choose() for up to 400 ms.
            std::lock_guard lock(mutex_);
            wait_ms = std::uniform_int_distribution<int>(50, 400)(rng_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    httplib::Client upstream("127.0.0.1", target_port_);
    upstream.set_read_timeout(60, 0);
    httplib::Request forward;
    forward.method = request.method;
    forward.path = request.path;
    forward.headers = request.headers;
    forward.body = request.body;
    httplib::Result result = upstream.send(forward);
    if (!result) return;
    // This comes after the upstream call, so the service has already answered a request that the
    // client sees fail.
    if (fault == Fault::drop_reply) return;
    std::string reply = "HTTP/1.1 " + std::to_string(result->status) + " Proxied\r\n";
    auto type = result->headers.find("Content-Type");
    if (type != result->headers.end()) reply += "Content-Type: " + type->second + "\r\n";
    reply += "Content-Length: " + std::to_string(result->body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += result->body;
    // Half of it, then silence: the client must not take a cut reply for a whole one.
    if (fault == Fault::cut_reply) reply.resize(reply.size() / 2);
    // A cut reply of 100 bytes goes out as 50. The half is taken of headers and body together, so
    // a short body can be lost entirely, while a longer one ends short of its Content-Length.
    send_all(fd, reply);
}

}  // namespace tovu::test
