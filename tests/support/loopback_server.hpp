#pragma once
// A scripted HTTP server on 127.0.0.1 for tests: replies are queued per path (or a default),
// every request is recorded.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tovu::test {

struct ScriptedReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = "{}";
    std::chrono::milliseconds delay{0};  // waits before answering
    bool drop = false;                   // closes the connection without an answer
    std::vector<std::pair<std::string, std::string>> headers;  // further reply headers, as given
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent (httplib keeps them)
    std::string body;
    int remote_port = 0;  // the client's end of the connection: one port, one connection
    std::chrono::steady_clock::time_point received;  // when the whole request had come in

    // The header's value, "" when absent (name compared without letter case).
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    int port() const { return port_; }

    // Queues a reply for requests to that path (method-independent); used once, in order.
    void enqueue(const std::string& path, ScriptedReply reply);
    // The reply for a path whose queue is empty (default for all paths when path is "").
    void set_default(const std::string& path, ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();

    // Stops answering: the port closes.
    void stop();

private:
    ScriptedReply next_reply(const std::string& path);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<ScriptedReply>> queues_;
    std::map<std::string, ScriptedReply> defaults_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace tovu::test
