#include "standins/standin_server.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "standins/header_watchdog.hpp"
#include "standins/http_json.hpp"
#include "standins/request_log.hpp"
#include "tovu_client_sdk/common/http_client.hpp"

namespace tovu::standin {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// One server per process: its connections' header phases.
HeaderWatchdog& watchdog() {
    static HeaderWatchdog instance{std::chrono::seconds(kHeaderLimitSeconds)};
    return instance;
}

// "127.0.0.1:8350" -> "127.0.0.1", "[::1]:8350" -> "::1", "localhost" -> "localhost".
std::string host_of_header(const std::string& value) {
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return close == std::string::npos ? value : value.substr(1, close - 1);
    }
    auto colon = value.find(':');
    return colon == std::string::npos ? value : value.substr(0, colon);
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-reply must not end the process.
    signal(SIGPIPE, SIG_IGN);
}

void configure_server(httplib::Server& server, RequestLog* log) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(kReadLimitSeconds, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_timeout(kReadLimitSeconds);
    // A client sending request after request (a push of many events) keeps its connection for
    // as long as it goes on; an idle one still goes after the read limit.
    server.set_keep_alive_max_count(kKeptRequests);
    // A reply goes out in several writes: over a kept connection, Nagle's wait for the client's
    // delayed acknowledgement would hold each reply back by some 40 ms.
    server.set_tcp_nodelay(true);
    // Runs once the headers are read and before the body is: httplib's own payload limit reads
    // (drains) the whole announced body before it refuses it.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        watchdog().headers_done(req.remote_port);
        if (!req.has_header("Host") || !is_loopback_host(host_of_header(req.get_header_value("Host")))) {
            reply_detail(res, 403, "Host not allowed: only 127.0.0.1, localhost and ::1 are served");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string length = req.get_header_value("Content-Length");
        if (!length.empty()) {
            char* end = nullptr;
            unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
            if (end == length.c_str() || *end != '\0' || announced > kMaxBodyBytes) {
                reply_detail(res, 413, "Request body larger than 16 MiB");
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Runs for every reply, refused ones included, once the body has been read (when it was).
    server.set_post_routing_handler([log](const httplib::Request& req, httplib::Response&) {
        if (log) log->record(req);
        watchdog().request_done(req.remote_port);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string detail;
        switch (res.status) {
            case 400: detail = "Bad request"; break;
            case 404: detail = "Not found: " + req.method + " " + req.path; break;
            case 405: detail = "Method not allowed"; break;
            case 413: detail = "Request body larger than 16 MiB"; break;
            case 414: detail = "Request URI too long"; break;
            default: detail = "HTTP " + std::to_string(res.status); break;
        }
        reply_detail(res, res.status, detail);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        reply_detail(res, 500, "Stand-in failure: " + what);
    });
}

int serve(httplib::Server& server, int port, const std::function<void(const std::string& url)>& on_bound) {
    // httplib listens with a backlog of 5: a burst of connections would wait for SYN retries of a
    // second and more. Listening again on the bound socket raises it. No SO_REUSEPORT, so that a
    // port in use is a failure instead of a second server on it.
    int listening = -1;
    server.set_socket_options([&listening](int fd) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listening = fd;
    });
    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(kLoopback);
        if (bound <= 0) {
            std::cerr << "error: cannot bind to a free port on 127.0.0.1" << std::endl;
            return 1;
        }
    } else if (!server.bind_to_port(kLoopback, port)) {
        std::cerr << "error: cannot bind to 127.0.0.1:" << port << std::endl;
        return 1;
    }
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    watchdog().watch(bound);
    std::string url = "http://127.0.0.1:" + std::to_string(bound);
    if (on_bound) on_bound(url);
    std::cout << url << std::endl;

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        sigset_t set = stop_signals();
        int sig = 0;
        sigwait(&set, &sig);
        // A signal that arrives before the accept loop runs would be lost by a single stop().
        while (!finished.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bool ok = server.listen_after_bind();
    finished.store(true);
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the waiting thread when no signal came
    stopper.join();
    return ok ? 0 : 1;
}

}  // namespace tovu::standin
