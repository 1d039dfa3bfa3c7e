/*
 * Runs TOVUAuth against real files in a temporary folder and a scripted HTTP server on loopback. A
 * test writes auth_tokens.json and the session files, asks for a token or user value, and then
 * checks the answer, the requests the server saw and the files left behind. The fixture's auth()
 * builds a new object each time, so no member state carries over from one call to the next.
 * Replies for the refresh are queued before the call that needs them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/silent_listener.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_config.hpp"
#include "tovu_client_sdk/auth.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/json.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"

namespace tovu {

// Forwards to the static TOVUAuth::_clean_session_secret, so that the cleaning can be tested
// without going through session files.
struct TOVUAuthTestPeer {
    static std::string clean_session_secret(const Json& value) { return TOVUAuth::_clean_session_secret(value); }
};

}  // namespace tovu

namespace tovu {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::ScriptedReply;
using test::SilentListener;

// Neither constant names a zone; both lie so far from the present that no zone offset could change
// which side of now they are on.
constexpr const char* kPast = "2000-01-01T00:00:00";
constexpr const char* kFuture = "2999-01-01T00:00:00";

// The permission bits without the file type. A file that cannot be examined gives 0, which no
// expected mode here equals, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class AuthTest : public ::testing::Test {
protected:
    // TempConfig only computes the path of the configuration folder, so it has to be created
    // before files are written or modes checked.
    void SetUp() override { fs::create_directories(dir()); }

    fs::path dir() const { return config_.config(); }
    fs::path file(const char* name) const { return dir() / name; }
    void write(const char* name, const std::string& bytes) const { test::write_file(file(name), bytes); }
    std::string read(const char* name) const { return test::read_file(file(name)); }
    bool has(const char* name) const { return fs::exists(file(name)); }
    void write_tokens(const Json& data) const { write("auth_tokens.json", data.dump(2)); }
    Json tokens() const { return parse_json(read("auth_tokens.json")); }

    // Stored data whose access token has expired and may be refreshed at `server_url`.
    void write_expired(const std::string& server_url) const {
        // The "extra" member stands for data the refresh knows nothing about; a test can see from
        // it whether a refresh merges into the stored object or replaces it.
        write_tokens({{"access_token", "old-access"},
                      {"refresh_token", "old-refresh"},
                      {"token_expires_at", kPast},
                      {"server_url", server_url},
                      {"extra", "kept"}});
    }

    // The limit is in seconds. Tests that expect no answer pass a smaller one, so that they do not
    // wait the full 5.
    TOVUAuth auth(double refresh_limit = 5) const { return TOVUAuth(dir(), AuthOptions{.refresh_timeout_seconds = refresh_limit}); }

    // Holds the folder and the changed environment for one test; GoogleTest builds a new fixture
    // object per test, so files never leak from one to the next.
    test::TempConfig config_;
};

TEST_F(AuthTest, SuccessfulRefreshWritesTokenFileAndSessionFilesOwnerOnly) {
    LoopbackServer server;
    server.enqueue("/auth/refresh",
                   ScriptedReply{.status = 200,
                                 .content_type = "Application/JSON; charset=utf-8",
                                 .body = R"({"access_token": "new-access", "refresh_token": "new-refresh",
                                             "token_expires_at": "2999-01-01T00:00:00", "user_id": "u-7"})"});
    // The trailing slash must not end up doubled in the request: the server is later asked for
    // exactly /auth/refresh.
    write_expired(server.url() + "/");
    // A session refresh token and address without a session access token: no expiry bypass.
    write("session.refresh", "\xEF\xBB\xBFsession-refresh\r\n");
    // Blanks around the address are expected to be gone in both places it is written to.
    write("session.email", "  me@example.org\n");

    EXPECT_EQ(auth().get_access_token(), "new-access");

    auto seen = server.requests_to("/auth/refresh");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    // The session's refresh token is preferred to the stored "old-refresh", without its byte order
    // mark and line end, and it is the only member sent.
    EXPECT_EQ(parse_json(seen[0].body), (Json{{"refresh_token", "session-refresh"}}));

    Json stored = tokens();
    EXPECT_EQ(stored["access_token"], "new-access");
    EXPECT_EQ(stored["refresh_token"], "new-refresh");
    EXPECT_EQ(stored["token_expires_at"], kFuture);
    EXPECT_EQ(stored["user_id"], "u-7");
    // The reply carries no address, so this one can only come from session.email.
    EXPECT_EQ(stored["user_email"], "me@example.org");
    // Members that the reply does not mention survive, so the reply is merged into the stored
    // object.
    EXPECT_EQ(stored["extra"], "kept");
    EXPECT_EQ(read("session.token"), "new-access");
    EXPECT_EQ(read("session.refresh"), "new-refresh");
    EXPECT_EQ(read("session.email"), "me@example.org");
    // All but session.token existed before the refresh, created by write_file with whatever mode
    // the umask gave. The owner-only mode must therefore also be put on files that are already
    // there.
    for (const char* name : {"auth_tokens.json", "session.token", "session.refresh", "session.email"}) {
        EXPECT_EQ(mode_of(file(name)), 0600u) << name;
    }

    // The new session token now wins without any further request.
    EXPECT_EQ(auth().get_access_token(), "new-access");
    EXPECT_EQ(server.requests_to("/auth/refresh").size(), 1u);
    EXPECT_EQ(auth().get_user_id(), "u-7");
}

TEST_F(AuthTest, FailedRefreshGivesEmptyTokenAndWritesNothing) {
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // The first two bodies contain a usable token on purpose: status and declared type must each
    // be enough to refuse it. The later cases pass those two checks and fail on the content,
    // except the last, which gets no reply at all.
    const Case cases[] = {
        {"401", {.status = 401, .content_type = "application/json", .body = R"({"access_token": "x"})"}},
        {"200 not declared JSON", {.status = 200, .content_type = "text/plain", .body = R"({"access_token": "x"})"}},
        {"200 declared JSON, body not JSON", {.status = 200, .content_type = "application/json", .body = "<html>"}},
        {"200 JSON without a token", {.status = 200, .content_type = "application/json", .body = R"({"user_id": "u"})"}},
        {"200 JSON that is not an object", {.status = 200, .content_type = "application/json", .body = R"(["x"])"}},
        {"connection dropped", {.drop = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.enqueue("/auth/refresh", c.reply);
        write_expired(server.url());
        // Compared as raw bytes, so even rewriting the same data in another layout would be
        // noticed.
        std::string before = read("auth_tokens.json");
        EXPECT_EQ(auth().get_access_token(), "");
        EXPECT_FALSE(auth().is_authenticated());
        // At least one, not exactly one: the file still holds the expired token, so
        // is_authenticated() may try the refresh again.
        EXPECT_GE(server.requests_to("/auth/refresh").size(), 1u);
        EXPECT_EQ(read("auth_tokens.json"), before);
        EXPECT_FALSE(has("session.token"));
        EXPECT_FALSE(has("session.refresh"));
    }
}

TEST_F(AuthTest, UnreachableRefreshServiceGivesEmptyToken) {
    SilentListener silent;
    write_expired(silent.url());
    // A limit of 0.3 s keeps the test short when the refresh gets no answer.
    EXPECT_EQ(auth(0.3).get_access_token(), "");

    SilentListener closed(false);
    write_expired(closed.url());
    EXPECT_EQ(auth(0.3).get_access_token(), "");
    EXPECT_FALSE(has("session.token"));
}

TEST_F(AuthTest, NoRefreshWithoutRefreshToken) {
    LoopbackServer server;
    // Neither the stored data nor a session file offers a refresh token, so the expired token is
    // given up without contacting the server.
    write_tokens({{"access_token", "a"}, {"token_expires_at", kPast}, {"server_url", server.url()}});
    EXPECT_EQ(auth().get_access_token(), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, SessionTokenWinsAndSkipsTheExpiry) {
    LoopbackServer server;
    write_expired(server.url());
    // The stored expiry lies in the year 2000 and a refresh token is present, yet the session
    // token is returned without a request. Its byte order mark and line end are removed.
    write("session.token", "\xEF\xBB\xBFsession-access\r\n");
    EXPECT_EQ(auth().get_access_token(), "session-access");
    EXPECT_TRUE(auth().is_authenticated());
    EXPECT_TRUE(server.requests().empty());
    // The user id comes from the stored data only.
    write("session.email", "x@y");
    // The stored data has no user_email, so the address just written to session.email must not
    // show up here.
    EXPECT_EQ(auth().get_user_email(), "");
}

TEST_F(AuthTest, TokenNamesAreTriedInOrder) {
    // An empty value does not end the search: access_token is skipped and session_token is taken
    // before token.
    write_tokens({{"access_token", ""}, {"session_token", "second"}, {"token", "third"}});
    EXPECT_EQ(auth().get_access_token(), "second");
    write_tokens({{"token", "third"}});
    EXPECT_EQ(auth().get_access_token(), "third");
    write_tokens({{"user_id", "u"}});
    EXPECT_EQ(auth().get_access_token(), "");
}

TEST_F(AuthTest, LocalTokensCountAsAbsent) {
    write_tokens({{"access_token", "local-dev"}});
    EXPECT_EQ(auth().get_access_token(), "");
    EXPECT_FALSE(auth().is_authenticated());

    write_tokens({{"access_token", "stored"}});
    write("session.token", "local-from-session\n");
    // A session token starting with "local-" still takes precedence over the stored one and then
    // counts as absent; there is no way back to "stored".
    EXPECT_EQ(auth().get_access_token(), "");
}

TEST_F(AuthTest, UnreadableSessionFileDropsAllSessionValues) {
    write_tokens({{"access_token", "stored"}});
    write("session.token", "session-access");
    fs::create_directories(file("session.refresh"));  // a folder cannot be read as a file
    // Session values are taken together or not at all. session.token is readable here, but the
    // failure on session.refresh drops it as well, which leaves the stored token.
    EXPECT_EQ(auth().get_access_token(), "stored");
}

TEST_F(AuthTest, ExpiryFormsThatAreNotReadNeverRefresh) {
    // A lenient reader would take several of these as past and refresh. They are refused for,
    // among others, an offset without two-digit hours or beyond the day, a fraction with no digits
    // or without seconds, a day that does not exist, hour 24 and a separator with nothing after
    // it.
    const char* unreadable[] = {"2000-01-01T00:00:00+5",    "2000-01-01T00:00:00+24:00", "2000-01-01T00:00:00.",
                                "2000-01-01T10:20.5",       "2000-01-01T00:00:00 Z",     "01/01/2000",
                                "2000-1-1",                 "2000-02-30",                "2000-01-01T24:00",
                                "2000-01-01T",              "yesterday"};
    LoopbackServer server;
    for (const char* when : unreadable) {
        SCOPED_TRACE(when);
        write_tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"token_expires_at", when},
                      {"server_url", server.url()}});
        // An expiry that cannot be read counts as no expiry, so the token is used as it stands.
        EXPECT_EQ(auth().get_access_token(), "a");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, ExpiryFormsThatAreReadRefreshWhenPast) {
    // Accepted are a date alone, times cut after the hour or minute, another character in place of
    // the T, fractions from one to nine digits, and offsets with or without a colon.
    const char* past[] = {"2000-01-01", "2000-01-01 10", "2000-01-01T10:20", "2000-01-01X10:20:30",
                          "2000-01-01T10:20:30.123", "2000-01-01T10:20:30.123456", "2000-01-01T00:00:00Z",
                          "2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00+05:45", "2000-01-01T00:00:00-0800",
                          "2000-01-01T00:00:00.1", "2000-01-01T00:00:00.123456789Z", "2000-01-01T10Z"};
    LoopbackServer server;
    // A default reply and not a queued one, because each form in the loop causes its own request.
    server.set_default("/auth/refresh", ScriptedReply{.status = 401});
    for (const char* when : past) {
        SCOPED_TRACE(when);
        server.clear_requests();
        write_tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"token_expires_at", when},
                      {"server_url", server.url()}});
        EXPECT_EQ(auth().get_access_token(), "");
        // The single request proves that the form was read as past; the empty token alone would
        // not tell that from a token that was never found.
        EXPECT_EQ(server.requests_to("/auth/refresh").size(), 1u);
    }
    server.clear_requests();
    // The counter-check: the same data with a future expiry gives the token back and sends
    // nothing.
    write_tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"token_expires_at", kFuture}, {"server_url", server.url()}});
    EXPECT_EQ(auth().get_access_token(), "a");
    EXPECT_TRUE(server.requests().empty());
}

// The offset moves the instant: the same wall-clock time is past in one zone and future in another.
TEST_F(AuthTest, ExpiryOffsetsAreAppliedInTheRightDirection) {
    LoopbackServer server;
    server.set_default("/auth/refresh", ScriptedReply{.status = 401});
    // The wall time is 30 minutes ahead when read as UTC. With +02:00 the instant is two hours
    // earlier, so 90 minutes ago and expired; with -02:00 it is two and a half hours ahead. An
    // offset applied with the wrong sign would swap these results.
    const std::string wall = format_timestamp(Clock::now() + std::chrono::minutes(30));
    const std::pair<std::string, bool> cases[] = {
        {wall + "Z", false}, {wall + "+02:00", true}, {wall + "+05:45", true}, {wall + "-02:00", false}};
    for (const auto& [when, refreshes] : cases) {
        SCOPED_TRACE(when);
        server.clear_requests();
        write_tokens({{"access_token", "a"}, {"refresh_token", "r"}, {"token_expires_at", when},
                      {"server_url", server.url()}});
        EXPECT_EQ(auth().get_access_token(), refreshes ? "" : "a");
        EXPECT_EQ(server.requests_to("/auth/refresh").size(), refreshes ? 1u : 0u);
    }
}

TEST_F(AuthTest, TokensWithControlCharactersCountAsAbsentAndSayWhy) {
    LoopbackServer server;
    // The second value needs its explicit length, since a string built from the bare literal would
    // end at the NUL. The bell and delete characters stand at the end, where trimming must not
    // quietly remove them.
    const std::string tokens_with_controls[] = {"abc\r\nX-Injected: yes", std::string("a\0b", 3), "bell\x07",
                                                "del\x7f", "tab\there"};
    for (const std::string& bad : tokens_with_controls) {
        SCOPED_TRACE(bad);
        write_tokens({{"access_token", bad}});
        AccessTokenState stored = auth().access_token_state();
        EXPECT_EQ(stored.token, "");
        // The caller gets a reason as well as the empty token, so that this case can be told from
        // not being signed in.
        EXPECT_NE(stored.reason.find("control character"), std::string::npos) << stored.reason;

        write_tokens({{"access_token", "fine"}});
        write("session.token", bad + "\n");
        // The good stored token "fine" is not used in place of the bad session token.
        EXPECT_EQ(auth().get_access_token(), "");
        // Otherwise the next round's stored token would be hidden behind this session token.
        fs::remove(file("session.token"));
    }
    // In the raw string \r\n are JSON escapes, so the file looks harmless and the control
    // characters only appear once it is parsed.
    write("local_bridge_token.json", R"({"local_bridge_token": "tok\r\nX-Injected: yes"})");
    EXPECT_EQ(auth().get_local_bridge_token(), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, RefusedRefreshRepliesWriteNothing) {
    LoopbackServer server;
    // A refresh reply may not move the stored server address elsewhere, as later refresh tokens
    // would be sent there.
    const std::string other = "http://127.0.0.1:1";
    // One bad member refuses the whole reply, even when the access token next to it is good. The
    // third entry shows that the check also covers a token delivered under another name.
    const Json refused[] = {
        {{"access_token", "new\r\nX-Injected: yes"}},
        {{"access_token", "new"}, {"refresh_token", std::string("r\0", 2)}},
        {{"token", "new\x01"}},
        {{"access_token", "new"}, {"server_url", other}},
    };
    for (const Json& reply : refused) {
        SCOPED_TRACE(reply.dump());
        write_expired(server.url());
        std::string before = read("auth_tokens.json");
        server.enqueue("/auth/refresh", ScriptedReply{.status = 200, .body = reply.dump()});
        AccessTokenState state = auth().access_token_state();
        EXPECT_EQ(state.token, "");
        EXPECT_NE(state.reason.find("refresh failed"), std::string::npos) << state.reason;
        EXPECT_EQ(read("auth_tokens.json"), before);
        EXPECT_FALSE(has("session.token"));
    }
    // The same address, written with a trailing slash, is no change.
    write_expired(server.url());
    server.enqueue("/auth/refresh", ScriptedReply{.status = 200, .body = Json{{"access_token", "new"}, {"server_url", server.url() + "/"}}.dump()});
    EXPECT_EQ(auth().get_access_token(), "new");
}

TEST_F(AuthTest, RefreshedTokenThatExpiresIsRefreshedAgainButTheSignInApplicationsIsNot) {
    LoopbackServer server;
    // The first token is already expired when it is issued, which lets the second call need a
    // refresh without any waiting.
    server.enqueue("/auth/refresh", ScriptedReply{.status = 200, .body = Json{{"access_token", "t1"}, {"refresh_token", "r1"}, {"token_expires_at", "2000-01-01T00:00:00Z"}}.dump()});
    server.enqueue("/auth/refresh", ScriptedReply{.status = 200, .body = Json{{"access_token", "t2"}, {"refresh_token", "r2"}, {"token_expires_at", "2999-01-01T00:00:00+00:00"}}.dump()});
    write_expired(server.url());
    // A token just obtained is returned without testing its own expiry.
    EXPECT_EQ(auth().get_access_token(), "t1");
    EXPECT_EQ(read("session.token"), "t1");
    // The digest and expiry kept in the token file tell later calls which session token came from
    // a refresh, and so which one has an expiry to be tested.
    EXPECT_EQ(tokens()[kRefreshedTokenDigest], sha256_hex("t1"));
    EXPECT_EQ(tokens()[kRefreshedTokenExpiry], "2000-01-01T00:00:00Z");

    EXPECT_EQ(auth().get_access_token(), "t2");  // t1 has expired: refreshed with r1
    EXPECT_EQ(parse_json(server.requests_to("/auth/refresh").back().body)["refresh_token"], "r1");
    EXPECT_EQ(auth().get_access_token(), "t2");
    EXPECT_EQ(server.requests_to("/auth/refresh").size(), 2u);

    // A token written later by the sign-in application keeps skipping the expiry test.
    Json data = tokens();
    // The recorded expiry is now past, but the digest beside it is still that of t2. It does not
    // match "from-sign-in", so the expiry does not apply to that token.
    data[kRefreshedTokenExpiry] = kPast;
    write_tokens(data);
    write("session.token", "from-sign-in");
    EXPECT_EQ(auth().get_access_token(), "from-sign-in");
    EXPECT_EQ(server.requests_to("/auth/refresh").size(), 2u);
}

TEST_F(AuthTest, UndecodableSessionEmailSignsNobodyOut) {
    LoopbackServer server;
    server.enqueue("/auth/refresh", ScriptedReply{.status = 200, .body = R"({"access_token": "new"})"});
    write_expired(server.url());
    write("session.refresh", "session-refresh");
    // The byte 0xFF never occurs in UTF-8 and could not be stored in JSON as it is. It is replaced
    // by U+FFFD, and the refresh still succeeds.
    write("session.email", "kim\xff@example.org");
    EXPECT_EQ(auth().get_access_token(), "new");
    EXPECT_EQ(tokens()["user_email"], "kim\uFFFD@example.org");
    EXPECT_EQ(auth().get_user_email(), "kim\uFFFD@example.org");
}

TEST_F(AuthTest, EarlierReleaseFileIsCopiedOnce) {
    // A malformed earlier file is passed over; the search goes on to auth.json, which comes before
    // token.json.
    write("orvix_auth.json", "{not json");
    write("auth.json", R"({"access_token": "from-auth-json", "user_id": "u-old"})");
    write("token.json", R"({"access_token": "from-token-json"})");

    // Asking for the user id is enough to cause the copy; no token has to be requested first.
    EXPECT_EQ(auth().get_user_id(), "u-old");
    ASSERT_TRUE(has("auth_tokens.json"));
    EXPECT_EQ(tokens()["access_token"], "from-auth-json");
    EXPECT_EQ(mode_of(file("auth_tokens.json")), 0600u);

    // Later changes of the earlier file are no longer read.
    write("auth.json", R"({"access_token": "changed", "user_id": "u-changed"})");
    // auth_tokens.json exists from here on, so it is the only source.
    EXPECT_EQ(auth().get_user_id(), "u-old");
    EXPECT_EQ(auth().get_access_token(), "from-auth-json");
}

TEST_F(AuthTest, MalformedTokenFileHidesEarlierReleaseFiles) {
    write("auth_tokens.json", "{broken");
    write("auth.json", R"({"access_token": "from-auth-json", "user_id": "u-old"})");
    // A token file that is present but broken still counts as present. Nothing is copied over it,
    // so its content stays available for repair.
    EXPECT_EQ(auth().get_access_token(), "");
    EXPECT_EQ(auth().get_user_id(), "");
    EXPECT_EQ(read("auth_tokens.json"), "{broken");

    write("auth_tokens.json", R"(["an", "array"])");
    EXPECT_EQ(auth().get_user_id(), "");
}

TEST_F(AuthTest, LogoutSignsTheUserOutOfTokenFileAndSessionFiles) {
    write_tokens({{"access_token", "stored"}, {"user_id", "u"}});
    write("session.token", "session-access");
    write("session.refresh", "session-refresh");
    write("session.email", "kim@example.org");
    EXPECT_EQ(auth().logout(), (Json{{"status", "ok"}}));
    // The file is emptied, not removed: as long as it exists, files of earlier releases are not
    // copied in, so they cannot sign the user back in.
    EXPECT_EQ(tokens(), Json::object());
    EXPECT_EQ(mode_of(file("auth_tokens.json")), 0600u);
    for (const char* name : {"session.token", "session.refresh", "session.email"}) EXPECT_FALSE(has(name)) << name;
    EXPECT_FALSE(auth().is_authenticated());
    EXPECT_EQ(auth().get_user_id(), "");
    EXPECT_EQ(auth().logout(), (Json{{"status", "ok"}}));  // nothing left to remove is no failure
}

TEST_F(AuthTest, InteractiveLoginIsDisabledAndTouchesNothing) {
    fs::path fresh = dir() / "fresh";
    TOVUAuth login(fresh);
    Json reply = login.interactive_login({.email = "a@b.c", .user_id = "u-1"});
    EXPECT_EQ(reply, (Json{{"status", "disabled"},
                           {"user_id", "u-1"},
                           {"user_email", "a@b.c"},
                           {"detail", "Local fake login is disabled; use /auth/login for production tokens."}}));
    // Without arguments the reply falls back to a fixed user id.
    EXPECT_EQ(login.interactive_login()["user_id"], "local-user");
    // Neither the constructor nor the login may create the folder.
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(AuthTest, LocalBridgeTokenIsTakenUntrimmed) {
    EXPECT_EQ(auth().get_local_bridge_token(), "");
    write("local_bridge_token.json", R"({"device_id": "d", "local_bridge_token": " bridge-token "})");
    // Unlike the session values, this token keeps its blanks. A missing file, broken JSON and an
    // empty member all give the empty string.
    EXPECT_EQ(auth().get_local_bridge_token(), " bridge-token ");
    write("local_bridge_token.json", "{oops");
    EXPECT_EQ(auth().get_local_bridge_token(), "");
    write("local_bridge_token.json", R"({"local_bridge_token": ""})");
    EXPECT_EQ(auth().get_local_bridge_token(), "");
}

TEST(CleanSessionSecret, RemovesEveryByteOrderMarkAndTrims) {
    EXPECT_EQ(TOVUAuthTestPeer::clean_session_secret(nullptr), "");
    // The literal is split after the second byte order mark because "def" are hexadecimal digits
    // and would otherwise be read as part of the \xBF escape. That mark sits inside the text and
    // is removed too, which joins "abc" and "def".
    EXPECT_EQ(TOVUAuthTestPeer::clean_session_secret("\xEF\xBB\xBF  abc\xEF\xBB\xBF" "def \r\n"), "abcdef");
    EXPECT_EQ(TOVUAuthTestPeer::clean_session_secret("\t\n"), "");
}

}  // namespace
}  // namespace tovu
