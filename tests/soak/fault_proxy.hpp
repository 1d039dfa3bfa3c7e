#pragma once
// An HTTP proxy on 127.0.0.1 in front of one service, which while its faults are on mistreats a
// share of the requests the way a bad network and a struggling service do: it drops a request
// unanswered, answers 503 itself, waits before passing it on, or passes it on and then drops or cuts
// the reply, so that the service acted on something the client never heard about. Its choices come
// from a seed, so a run is the same each time as far as the order of requests is.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tovu::test {

class FaultProxy {
public:
    enum class Fault { none, drop_request, busy, delay, drop_reply, cut_reply };

    FaultProxy(int target_port, std::uint64_t seed);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set_faults(bool on) { faults_ = on; }
    // How often each fault struck so far, by name.
    std::map<std::string, int> counts() const;

private:
    void serve();
    void handle(int fd);
    Fault choose();

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> alive_{true};
    std::atomic<bool> faults_{true};
    mutable std::mutex mutex_;
    std::mt19937_64 rng_;
    std::map<Fault, int> counts_;
    std::thread thread_;
};

}  // namespace tovu::test
