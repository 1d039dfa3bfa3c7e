/*
 * Checks over real loopback sockets what an HTTP exchange returns, throws and sends. Replies of
 * any status come back as data, while limits on size and time, cancellation and unusable input end
 * in errors of their own types. Three servers supply the other side: one scripts proper replies
 * and records requests, one writes raw bytes, and one stays silent or refuses. The checks of
 * loaded libraries and of peak memory look at the whole process, so they depend on no earlier test
 * having run in it.
 */
#include <gtest/gtest.h>
#include <link.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "support/cancel_later.hpp"
#include "support/hostile_server.hpp"
#include "support/silent_listener.hpp"
#include "support/loopback_server.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/http_client.hpp"

namespace tovu {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;
using test::HostileServer;
using test::SilentListener;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes chunks of `piece` until the client goes away or the server stops.
void stream_forever(int fd, const HostileServer& server, const std::string& piece) {
    while (server.alive() && server.send_all(fd, piece)) {
    }
}

// Peak resident memory of this process in KiB (each test runs in a process of its own).
long peak_rss_kib() {
    // The line reads like "VmHWM:   12345 kB". Dropping its first 6 characters leaves the number,
    // and stol skips the blanks before it and stops at the unit. The value is a high-water mark
    // that does not fall when memory is freed, so the difference of two readings shows a peak in
    // between. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Walks the objects loaded into the process and looks for "/libcurl" in their paths. The callback
// is a plain C function pointer, so its lambda cannot capture and reports through the data
// pointer. Returning 0 asks for the next object.
bool libcurl_loaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (std::string(info->dlpi_name).find("/libcurl") != std::string::npos) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

// libcurl and its thirty-odd libraries are opened by the first exchange, not by starting the program.
TEST(HttpClient, LibcurlIsOpenedByTheFirstExchange) {
    // An ASSERT, because the rest proves nothing if libcurl is already there, for instance after
    // another test's exchange in the same process.
    ASSERT_FALSE(libcurl_loaded());
    LoopbackServer server;
    server.enqueue("/ping", ScriptedReply{.status = 200, .content_type = "text/plain", .body = "pong"});
    EXPECT_EQ(http_get(server.url() + "/ping", {}, 5).body, "pong");
    EXPECT_TRUE(libcurl_loaded());
    // The host comes back without the brackets of an IPv6 address and without the port.
    EXPECT_EQ(url_host("https://[::1]:8443/v1"), "::1");
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfEveryReply) {
    LoopbackServer server;
    server.enqueue("/created", ScriptedReply{.status = 201, .content_type = "text/plain", .body = "made"});
    server.enqueue("/missing", ScriptedReply{.status = 404, .content_type = "application/json", .body = R"({"detail": "no"})"});

    HttpResponse created = http_get(server.url() + "/created", {{"X-Probe", "one"}}, 5);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "made");
    // Looked up in capitals to show that letter case does not matter. rfind with position 0 tests
    // for a prefix, so a charset after the type would not fail it.
    EXPECT_EQ(created.header("CONTENT-TYPE").rfind("text/plain", 0), 0u);
    // An absent header reads as empty text, so this call alone cannot tell it from a header with
    // an empty value.
    EXPECT_EQ(created.header("X-Not-There"), "");

    // An error status is data, not an exception.
    HttpResponse missing = http_get(server.url() + "/missing", {}, 5);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail": "no"})");

    auto seen = server.requests_to("/created");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("X-Probe"), "one");
}

TEST(HttpClient, PostsJsonInCompactFormWithItsContentType) {
    LoopbackServer server;
    server.enqueue("/echo", ScriptedReply{.status = 200, .body = R"({"ok": true})"});
    // "b" stands before "a" on purpose: a JSON type that sorts its members would send them the
    // other way round.
    Json body = {{"b", 1}, {"a", "ü"}};
    HttpResponse reply = http_post_json(server.url() + "/echo", body, {{"X-Extra", "1"}}, 5);
    EXPECT_EQ(reply.status, 200);

    auto seen = server.requests_to("/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_EQ(seen[0].body, R"({"b":1,"a":"ü"})");  // member order kept
}

// The caller writes the name in lower case, so the client must compare names without case before
// it adds its own Content-Type.
TEST(HttpClient, CallerContentTypeIsNotDoubled) {
    LoopbackServer server;
    server.enqueue("/t", ScriptedReply{});
    http_post_json(server.url() + "/t", Json::object(), {{"content-type", "application/json; charset=utf-8"}}, 5);
    auto seen = server.requests_to("/t");
    ASSERT_EQ(seen.size(), 1u);
    // Counted over the raw headers, because header() returns the first match and would hide a
    // second one.
    int types = 0;
    for (const auto& [name, value] : seen[0].headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "content-type") ++types;
    }
    EXPECT_EQ(types, 1);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpClient, ServerThatNeverAnswersEndsInTransportError) {
    SilentListener silent;
    // Connecting succeeds, since the kernel completes it, so the 0.3 seconds run out while waiting
    // for the reply. SilentServerEndsAtThePerWaitLimit expects TimeoutError in the same situation;
    // together they require TimeoutError to be a kind of TransportError, so that callers can catch
    // just the latter.
    EXPECT_THROW(http_post_json(silent.url() + "/auth/refresh", Json::object(), {}, 0.3), TransportError);
    EXPECT_THROW(http_get(silent.url() + "/health", {}, 0.3), TransportError);
}

TEST(HttpClient, RefusedConnectionEndsInTransportError) {
    SilentListener closed(false);
    EXPECT_THROW(http_get(closed.url() + "/health", {}, 2), TransportError);
}

// Error texts end up in logs and on screens, so they may name the method and the address but no
// header value. Two failures are tried, a refused connection and a timeout, because each has its
// own message.
TEST(HttpClient, TransportErrorNamesMethodAndAddressButNoHeaderValue) {
    const std::string secret = "Bearer s3cr3t-value-xyz";
    SilentListener closed(false);
    std::string url = closed.url() + "/api/orvix/ask";
    try {
        http_post_json(url, Json{{"q", 1}}, {{"Authorization", secret}, {"X-TOVU-Local-Token", "tok-123"}}, 2);
        FAIL() << "no transport error";
    } catch (const TransportError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("POST " + url), std::string::npos) << message;
        // Searches for a fragment of the value, so a message that shows only part of it fails too.
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
        EXPECT_EQ(message.find("tok-123"), std::string::npos) << message;
    }
    SilentListener silent;
    try {
        http_get(silent.url() + "/x", {{"Authorization", secret}}, 0.3);
        FAIL() << "no transport error";
    } catch (const TransportError& e) {
        std::string message = e.what();
        EXPECT_NE(message.find("GET " + silent.url() + "/x"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    }
}

// The first text has no scheme. The second is a well-formed address that libcurl can serve by
// itself, so the client has to limit the schemes; otherwise a local file would come back as a
// reply.
TEST(HttpClient, MalformedAddressEndsInTransportError) {
    EXPECT_THROW(http_get("not a url", {}, 1), TransportError);
    EXPECT_THROW(http_get("file:///etc/passwd", {}, 1), TransportError);
}

// The expected text is matched as a part of the message. Some cases give only its common
// beginning, because they do not fix which limit is reported.
struct HostileCase {
    const char* name;
    HostileServer::Behaviour behaviour;
    const char* expected;  // part of the error text
};

// These replies have no end of their own, so the client has to hang up for the server's loop to
// stop. Each case runs against a cap of 1 MiB (1 << 20 bytes).
TEST(HttpClient, OversizedRepliesEndAsSoonAsTheyPassTheCap) {
    const std::string kib(1024, 'x');
    const std::vector<HostileCase> cases = {
        {"endless body without a length",
         [&](int fd, const HostileServer& s) {
             if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) stream_forever(fd, s, kib);
         },
         "reply too large: the body is over 1 MiB"},
        {"endless chunked body",
         [&](int fd, const HostileServer& s) {
             if (s.send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
                 // "400" is hexadecimal for 1024, the size of the piece, so the chunks are valid
                 // and only their sum is too much.
                 stream_forever(fd, s, "400\r\n" + kib + "\r\n");
             }
         },
         "reply too large: the body is over 1 MiB"},
        {"announced length of a terabyte",
         [&](int fd, const HostileServer& s) {
             // The announced length alone is past the cap, so the client may refuse on the header,
             // before the body has grown.
             if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")) stream_forever(fd, s, kib);
         },
         "reply too large"},
        {"endless headers",
         [&](int fd, const HostileServer& s) {
             // A line is 11 + 200 + 2 = 213 bytes, so the headers pass 64 KiB (65536 bytes) at
             // about the 308th line. The body cap does not help here, as no body ever begins.
             if (s.send_all(fd, "HTTP/1.1 200 OK\r\n")) stream_forever(fd, s, "X-Padding: " + std::string(200, 'h') + "\r\n");
         },
         "reply too large: the headers are over 64 KiB"},
        {"one endless header line",
         [&](int fd, const HostileServer& s) {
             // The line never ends, so a limit that counts only finished header lines would not
             // stop it.
             if (s.send_all(fd, "HTTP/1.1 200 OK\r\nX-Long: ")) stream_forever(fd, s, kib);
         },
         "reply too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case; its destructor clears alive() and joins, which also ends a
        // behaviour that is still writing.
        HostileServer server(c.behaviour);
        auto start = Clock::now();
        try {
            http_get(server.url() + "/x", {}, 5, {.max_reply_bytes = 1 << 20});
            ADD_FAILURE() << "no error";
        } catch (const ReplyTooLargeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            // ADD_FAILURE notes the wrong error and lets the remaining cases run, where FAIL would
            // leave the test.
            ADD_FAILURE() << "other error: " << e.what();
        }
        // Stays below the 5 second limit of the call, so an exchange that merely timed out would
        // be too late.
        EXPECT_LT(seconds_since(start), 4.0);
    }
}

TEST(HttpClient, EndlessBodyKeepsMemoryUnderTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own allocations and shadow memory hide the transfer's";
#endif
    // 16 MiB. The cap is larger than in the test above so that the body stands out against the
    // process's other memory.
    const std::size_t cap = std::size_t{16} << 20;
    const std::string piece(64 * 1024, 'y');
    HostileServer server([&](int fd, const HostileServer& s) {
        if (s.send_all(fd, "HTTP/1.1 200 OK\r\n\r\n")) stream_forever(fd, s, piece);
    });
    // Read after the server and its piece exist, so their memory is not counted as growth.
    long before = peak_rss_kib();
    EXPECT_THROW(http_get(server.url() + "/x", {}, 10, {.max_reply_bytes = cap}), ReplyTooLargeError);
    long grown_mib = (peak_rss_kib() - before) / 1024;
    // The 12 MiB above the cap leave room for opening libcurl and for transfer buffers. A second
    // full copy of the body would bring the growth to some 32 MiB and fail.
    EXPECT_LT(grown_mib, 16 + 12) << "peak memory grew by " << grown_mib << " MiB";
}

TEST(HttpClient, TrickledBodyEndsAtTheOverallDeadline) {
    // At one byte per 100 ms the announced 100000 bytes would take almost three hours, without a
    // single wait ever reaching 1 second.
    HostileServer server([](int fd, const HostileServer& s) {
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
        while (s.alive() && s.send_all(fd, "z")) s.pause(std::chrono::milliseconds(100));
    });
    auto start = Clock::now();
    try {
        // Each byte comes well within the per-wait limit, so only the deadline can end it.
        http_get(server.url() + "/x", {}, 1, {.deadline_seconds = 1.5});
        FAIL() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("did not complete within 1.5 seconds"), std::string::npos) << e.what();
    }
    double took = seconds_since(start);
    // The lower bound shows that the 1 second limit per wait did not end it; the 0.1 seconds below
    // the deadline allow for clock differences.
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 4.0);
}

// A sink takes a success's body as it arrives, past the cap, and what it throws ends the exchange
// as it is; a failure's body is gathered under the cap as ever.
TEST(HttpClient, ASinkTakesTheBodyOfASuccessAsItArrives) {
    const std::string piece(64 * 1024, 'y');
    HostileServer endless([&](int fd, const HostileServer& s) {
        // The announced 100 million bytes are far above the 1 MiB cap of the call, so a length
        // check that ignored the sink would refuse this reply at once.
        if (s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")) stream_forever(fd, s, piece);
    });
    std::size_t taken = 0;
    // Not derived from std::exception, so a client that caught only that, or wrapped what it
    // caught, would not pass this type through unchanged.
    struct Enough {};
    auto sink = [&](std::string_view text) {
        taken += text.size();
        // Stops after 8 MiB, eight times the cap, which the body can reach only if the cap does
        // not apply to what the sink takes.
        if (taken > (std::size_t{8} << 20)) throw Enough{};
        return false;
    };
    EXPECT_THROW(http_get(endless.url() + "/x", {}, 10, {.max_reply_bytes = 1 << 20, .body_sink = sink}), Enough);
    EXPECT_GT(taken, std::size_t{8} << 20);

    LoopbackServer server;
    server.enqueue("/ok", {.body = "streamed"});
    server.enqueue("/no", {.status = 503, .body = "busy"});
    std::string streamed;
    auto keep = [&](std::string_view text) {
        streamed.append(text);
        return false;
    };
    HttpResponse ok = http_get(server.url() + "/ok", {}, 10, {.body_sink = keep});
    EXPECT_EQ(ok.status, 200);
    // The text went to the sink, so the reply's own body stays empty instead of holding a second
    // copy.
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(streamed, "streamed");
    HttpResponse failed = http_get(server.url() + "/no", {}, 10, {.body_sink = keep});
    EXPECT_EQ(failed.body, "busy");
    // Still the first reply's text: the 503 went into the body, so a sink never has to tell an
    // error message from the data it asked for.
    EXPECT_EQ(streamed, "streamed");
}

// A trickle ends at the overall deadline only when it stops completing units of the reply: each
// unit the sink reports starts the deadline again.
TEST(HttpClient, ProgressReportedByTheSinkRenewsTheDeadline) {
    HostileServer server([](int fd, const HostileServer& s) {
        if (!s.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n")) return;
        // 25 bytes at 100 ms each take about 2.5 seconds, more than twice the deadline of the
        // calls below, while each single wait stays short.
        for (int i = 0; i < 25 && s.send_all(fd, "u"); ++i) s.pause(std::chrono::milliseconds(100));
    });
    auto start = Clock::now();
    std::size_t units = 0;
    HttpResponse reply = http_get(server.url() + "/x", {}, 1,
                                  {.deadline_seconds = 1, .body_sink = [&](std::string_view text) {
                                       units += text.size();
                                       // Returning true reports a completed unit and starts the 1
                                       // second again; each byte counts as one here.
                                       return true;
                                   }});
    EXPECT_EQ(units, 25u);
    // Well past the single deadline, so the reply can have arrived only because the deadline was
    // renewed.
    EXPECT_GE(seconds_since(start), 2.0);
    // The same trickle with a sink that reports no progress. Bytes alone do not renew the
    // deadline, or a slow server could hold the caller for as long as it liked.
    EXPECT_THROW(http_get(server.url() + "/x", {}, 1,
                          {.deadline_seconds = 1, .body_sink = [](std::string_view) { return false; }}),
                 TimeoutError);
}

TEST(HttpClient, SilentServerEndsAtThePerWaitLimit) {
    SilentListener silent;
    auto start = Clock::now();
    try {
        http_get(silent.url() + "/x", {}, 0.5);
        FAIL() << "no error";
    } catch (const TimeoutError& e) {
        // The wording differs from that of the overall deadline ("did not complete within"), so a
        // message shows which of the two limits ended the exchange.
        EXPECT_NE(std::string(e.what()).find("timed out after 0.5 seconds without a reply"), std::string::npos) << e.what();
    }
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(HttpClient, CancelFromAnotherThreadEndsAHungRequestWithItsOwnError) {
    SilentListener silent;
    CancelHandle cancel = make_cancel_handle();
    test::Stopwatch watch;
    test::CancelLater stopper(cancel);
    bool cancelled = false;
    try {
        // With 60 seconds per wait and no deadline given, the handle that fires after 200 ms is
        // what ends this call in time.
        http_post_json(silent.url() + "/api/orvix/ask", Json::object(), {}, 60, {.cancel = cancel});
    } catch (const CancelledError& e) {
        // Set in this handler alone, so that an exchange which returns normally fails the check
        // below as well.
        cancelled = true;
        EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(watch.seconds(), 3.0);  // the server would have kept it for a minute
}

// The server is up and would answer, so an empty record means that the handle was looked at before
// the request went out. That matters for requests that change something: a cancelled one must not
// take effect.
TEST(HttpClient, AlreadyCancelledHandleSendsNothing) {
    LoopbackServer server;
    CancelHandle cancel = make_cancel_handle();
    cancel->cancel();
    EXPECT_THROW(http_get(server.url() + "/x", {}, 5, {.cancel = cancel}), CancelledError);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HeaderValueWithControlCharacterIsNeverSent) {
    LoopbackServer server;
    // The line break would end the header and begin another one named X-Injected. The explicit
    // length 3 keeps the NUL, at which a plain literal would be cut to "a". The tab and the bell
    // show that the rule covers control characters beyond line breaks.
    for (const std::string& value : std::vector<std::string>{"abc\r\nX-Injected: yes", std::string("a\0b", 3), "tab\there", "bell\x07"}) {
        try {
            http_get(server.url() + "/x", {{"Authorization", "Bearer " + value}}, 5);
            ADD_FAILURE() << "sent";
        } catch (const TransportError& e) {
            std::string message = e.what();
            // Names the header at fault, so that the caller can find it without seeing the value.
            EXPECT_NE(message.find("Authorization"), std::string::npos) << message;
            EXPECT_EQ(message.find("abc"), std::string::npos) << message;  // the value stays out
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectIsNotFollowed) {
    LoopbackServer target;
    // The reply points to a second server that records what reaches it. Following it would hand
    // the request's token header to an address that the first server chose.
    HostileServer redirecting([&](int fd, const HostileServer& s) {
        s.send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + target.url() + "/stolen\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(http_get(redirecting.url() + "/x", {{"X-TOVU-Local-Token", "t"}}, 5).status, 302);
    EXPECT_TRUE(target.requests().empty());
}

// A run of requests over one session goes over one connection while the server keeps it; without
// a session each request connects anew. A connection that the server drops is replaced.
TEST(HttpClient, ASessionKeepsOneConnectionForItsRequests) {
    LoopbackServer server;
    server.set_default("", {});
    // Counts the connections behind eight requests: each has a client port of its own, so the
    // set's size is their number. The record is cleared first so that earlier runs do not count.
    auto ports = [&](HttpSession* session) {
        server.clear_requests();
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(http_post_json(server.url() + "/push", Json{{"n", i}}, {}, 10, {.session = session}).status, 200);
        }
        std::set<int> seen;
        for (const auto& request : server.requests()) seen.insert(request.remote_port);
        return seen.size();
    };
    HttpSession session;
    EXPECT_EQ(ports(&session), 1u);
    EXPECT_EQ(ports(nullptr), 8u);

    // The server closes in the middle of this reply, which leaves the session with a dead
    // connection. The request itself fails and is not quietly repeated.
    server.enqueue("/dropped", {.drop = true});
    EXPECT_THROW(http_get(server.url() + "/dropped", {}, 10, {.session = &session}), TransportError);
    // The next request has to open a new connection by itself; the caller does not need to replace
    // the session.
    EXPECT_EQ(http_get(server.url() + "/after", {}, 10, {.session = &session}).status, 200);
    // The replacement is kept in turn: eight more requests share one port.
    EXPECT_EQ(ports(&session), 1u);
}

TEST(JoinUrl, PutsExactlyOneSlashBetweenBaseAndPath) {
    EXPECT_EQ(join_url("http://h:1", "/auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1/", "/auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1//", "auth/refresh"), "http://h:1/auth/refresh");
    EXPECT_EQ(join_url("http://h:1/api", "x"), "http://h:1/api/x");
}

}  // namespace
}  // namespace tovu
