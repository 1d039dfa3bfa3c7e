#pragma once
// What every role's server shares: 127.0.0.1 only, a 16 MiB body limit, JSON refusals for
// whatever httplib itself refuses, the request log, the address on the first line of standard
// output, and a clean stop on SIGINT and SIGTERM. Abuse is bounded: a request announcing a body
// over the limit gets 413 with "Connection: close" before any of it is read; a Host header that
// is not a loopback name gets 403 (a page whose name was rebound to 127.0.0.1 reads nothing);
// slow clients hold at most one of many workers each, for a short per-read limit at a time and a
// few seconds for all of their headers.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>

namespace tovu::standin {

inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Workers: far more than the slow clients one test or one careless script opens at once.
inline constexpr std::size_t kWorkerThreads = 256;
// Each wait for request bytes; a client that sends nothing for this long loses its connection.
inline constexpr int kReadLimitSeconds = 2;
// The whole of a request's headers; a client still sending them after this loses its connection.
inline constexpr int kHeaderLimitSeconds = 5;
// Requests served over one connection before it is closed.
inline constexpr std::size_t kKeptRequests = 100000;
inline constexpr const char* kLoopback = "127.0.0.1";

class RequestLog;

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started after it, so that
// serve() can wait for them in a thread of its own. Call first thing in main.
void block_stop_signals();

// The limits, refusal bodies and logging of every role; `log` may be null.
void configure_server(httplib::Server& server, RequestLog* log);

// Binds 127.0.0.1:port (0: a free port), calls on_bound with the address, prints the address as
// the first line of standard output, and serves until SIGINT or SIGTERM. Returns the exit code.
int serve(httplib::Server& server, int port, const std::function<void(const std::string& url)>& on_bound);

}  // namespace tovu::standin
