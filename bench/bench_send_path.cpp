// The window's send path on the year-of-use database: from Ctrl+Enter in the compose field to the
// request's arrival at the assistant service (a loopback server that notes when each request has
// come in whole), with the 100,000-message conversation current. The floor asks the same of the
// machine the plainest way: the conversation's last 20 messages read by one indexed query over a
// connection already open, and one bare POST of a body that holds them to the same server through
// libcurl, on a connection of its own. That is the least any client must do before its request is
// on the wire; the window also stores the request and builds its context pack (aim: 2).
//
// The search index is first brought up to date: the program indexes what it writes, so a year of
// use finds it current, while the generator writes its rows behind the program's back. Each side
// is the median of several sends, alternated so that both meet the same state of the machine.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_state.hpp"
#include "app/workspace_app.hpp"
#include "clients/tovu_workspace/chat_flow_fixture.hpp"
#include "fixture/year_of_use.hpp"
#include "quiet_prompts.hpp"
#include "ratio_reporter.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/search.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/store/shared_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tovu::Json;

constexpr int kRuns = 15;
constexpr int kRecent = 20;
constexpr const char* kRequest = "What changed in the build since yesterday?";
constexpr const char* kAskPath = "/api/orvix/ask";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When the one request to the ask path since the last clear came in.
Clock::time_point arrival(const tovu::test::LoopbackServer& server) {
    const auto requests = server.requests_to(kAskPath);
    if (requests.size() != 1) throw std::runtime_error("expected one request, got " + std::to_string(requests.size()));
    return requests.front().received;
}

// The floor: the last messages by one query, then one POST holding them.
class BareSend {
public:
    BareSend(const tovu::fs::path& db, std::string conversation, std::string url)
        : db_(tovu::path_text(db), SQLite::OPEN_READONLY),
          recent_(db_, "SELECT role, content, created_at FROM messages WHERE conversation_id = ? AND deleted = 0 "
                       "ORDER BY created_at DESC, rowid DESC LIMIT ?"),
          conversation_(std::move(conversation)),
          url_(std::move(url) + kAskPath) {}

    void send() {
        Json rows = Json::array();
        recent_.reset();
        recent_.bind(1, conversation_);
        recent_.bind(2, kRecent);
        while (recent_.executeStep()) {
            rows.push_back({{"role", recent_.getColumn(0).getString()},
                            {"content", recent_.getColumn(1).getString()},
                            {"created_at", recent_.getColumn(2).getString()}});
        }
        if (rows.size() != kRecent) throw std::runtime_error("the floor read " + std::to_string(rows.size()) + " rows");
        const std::string body = Json{{"request", kRequest}, {"recent_messages", rows}}.dump();
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer test-access-token");
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        const CURLcode done = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (done != CURLE_OK) throw std::runtime_error(std::string("the bare POST failed: ") + curl_easy_strerror(done));
    }

private:
    SQLite::Database db_;
    SQLite::Statement recent_;
    std::string conversation_;
    std::string url_;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    try {
        const tovu::bench::YearOfUseFixture& fixture = tovu::bench::year_of_use_fixture();
        tovu::test::WorkspaceEnvironment env;
        // The window writes what it sends: the fixture stays as made.
        tovu::bench::copy_config(fixture.config, env.config.config());
        tovu::TOVUClientSDK& sdk = tovu::get_sdk();
        sdk.search->catch_up();
        const std::string conversation = fixture.ids.long_conversation;
        tovu::app::WindowState state;
        state.conversation = conversation;
        state.save(sdk.config_dir);
        env.orvix.set_default(kAskPath, tovu::test::WorkspaceEnvironment::json_reply({{"final_answer", "Noted."}}));

        tovu::bench::QuietPrompts prompts;
        tovu::app::WorkspaceApp app(sdk, prompts);
        app.show();
        app.activateWindow();
        if (!QTest::qWaitForWindowActive(&app)) throw std::runtime_error("the window did not become active");
        QTest::qWait(200);
        if (app.current_conversation() != conversation) throw std::runtime_error("the long conversation was not restored");
        auto* input = app.findChild<QPlainTextEdit*>("input");
        input->setFocus();
        BareSend floor(sdk.store->db_path(), conversation, env.orvix.url());
        curl_global_init(CURL_GLOBAL_DEFAULT);

        std::vector<double> window;
        std::vector<double> bare;
        for (int run = 0; run <= kRuns; ++run) {
            env.orvix.clear_requests();
            input->setPlainText(kRequest);
            const Clock::time_point pressed = Clock::now();
            QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
            if (!QTest::qWaitFor([&] { return !app.request_running(); }, 60000)) throw std::runtime_error("the send did not end");
            const double sent = ms_between(pressed, arrival(env.orvix));

            env.orvix.clear_requests();
            const Clock::time_point started = Clock::now();
            floor.send();
            const double floor_sent = ms_between(started, arrival(env.orvix));
            // The first of each warms what it reads.
            if (run == 0) continue;
            window.push_back(sent);
            bare.push_back(floor_sent);
        }
        std::printf("Ctrl+Enter to the request on the wire %.2f ms, 20 rows and one bare POST %.2f ms (medians of %d sends)\n",
                    median(window), median(bare), kRuns);
        tovu::bench::report_figure("window send path on the year of use, Ctrl+Enter to the request on the wire / bare send",
                                   median(window) / median(bare), 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
