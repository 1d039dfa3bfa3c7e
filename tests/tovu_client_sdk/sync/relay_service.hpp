#pragma once
// A sync service on 127.0.0.1 that keeps every event it accepts and hands all of them out on
// every pull, as a service that keeps no pull position does; it can be told to refuse some
// events forever.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::test {

class RelayService {
public:
    using Refusal = std::function<bool(const Json& event)>;

    explicit RelayService(Refusal refuse = {}) : refuse_(std::move(refuse)) {
        server_.Post("/api/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            Json body = Json::parse(req.body);
            for (const auto& e : body["events"]) {
                if (refuse_ && refuse_(e)) {
                    res.status = 422;
                    res.set_content(R"({"error": "refused"})", "application/json");
                    return;
                }
                events_.push_back(e);
            }
            res.set_content("{}", "application/json");
        });
        server_.Post("/api/sync/pull", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(Json{{"events", events_}}.dump(), "application/json");
        });
        server_.set_tcp_nodelay(true);  // or each reply over a push's kept connection waits some 40 ms
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RelayService() {
        server_.stop();
        thread_.join();
    }
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Json events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    Refusal refuse_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    Json events_ = Json::array();
};

}  // namespace tovu::test
