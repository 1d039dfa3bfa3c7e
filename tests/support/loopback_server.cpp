/*
 * Answers HTTP requests from a script and keeps a copy of what came in for the test to inspect.
 * The handler runs on httplib's threads: it records the request, then takes a reply through
 * next_reply and plays it, while the test's own thread queues replies and reads the record. One
 * mutex guards the queues, the defaults and the record. The constructor returns once the server
 * runs, and stop() ends it, from the destructor at the latest.
 */
#include "support/loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace tovu::test {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// When several names match, the first in the multimap's order wins, so a test that cares about
// duplicates has to walk headers itself.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) return value;
    }
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (lower(entry.first) == lower(name)) return true;
    }
    return false;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_payload_max_length(64 * 1024 * 1024);
    // A client that keeps its connection is served over it for as long as it likes.
    server_->set_keep_alive_max_count(1000000);
    server_->set_tcp_nodelay(true);  // or each reply over a kept connection waits some 40 ms
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        {
            // Held for the recording only. next_reply locks the same non-recursive mutex, so
            // keeping it here would deadlock, and a delayed reply would block the test's own
            // calls.
            std::lock_guard lock(mutex_);
            RecordedRequest record{req.method, req.path, {}, req.body, req.remote_port, std::chrono::steady_clock::now()};
            for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
            requests_.push_back(std::move(record));
        }
        ScriptedReply reply = next_reply(req.path);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        if (reply.drop) {
            // A provider that gives up makes the server close the connection mid-reply, which
            // the client sees as a transport failure.
            res.set_content_provider(
                1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // Binding comes before the thread starts, so port_ is set once and url() can read it without
    // the lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
    if (server_) server_->stop();
    // The joinable check lets stop() run twice: a test may stop the server itself and the
    // destructor calls it again.
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::enqueue(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queues_[path].push_back(std::move(reply));
}

void LoopbackServer::set_default(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    defaults_[path] = std::move(reply);
}

ScriptedReply LoopbackServer::next_reply(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The order is queue, default of the path, default for "", then 404. With one reply queued for
    // /modules and no defaults, the first request gets that reply and the second gets the 404.
    auto q = queues_.find(path);
    if (q != queues_.end() && !q->second.empty()) {
        ScriptedReply reply = q->second.front();
        q->second.pop_front();
        return reply;
    }
    if (auto d = defaults_.find(path); d != defaults_.end()) return d->second;
    if (auto d = defaults_.find(""); d != defaults_.end()) return d->second;
    return ScriptedReply{404, "application/json", R"({"detail": "no scripted reply"})"};
}

// Returns a copy made under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> LoopbackServer::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void LoopbackServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace tovu::test
