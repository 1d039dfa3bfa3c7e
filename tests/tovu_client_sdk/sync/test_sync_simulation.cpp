// Four devices editing shared pages through a relay that duplicates, reorders and drops replies
// and hands out its whole history or only part of it, with devices stopped between any two steps
// and started again from their database. Every seed is one deterministic run (in process, no
// sleeps: the clock is moved by hand); after the relay calms down and every back-off has passed,
// all devices must hold the same content, no edit may have vanished without a trace, no queue
// row may be stuck, no record may hold more than one open conflict on a device, and no conflict may
// keep a version that the current one is built on; once every conflict is settled on one device
// and the devices sync again, none is open anywhere. A failing seed names itself; TOVU_SYNC_SEED=N replays only that seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "support/small_disk.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/sync/sync_fixture.hpp"
#include "tovu_client_sdk/testing/hooks.hpp"

namespace tovu::test {
namespace {

constexpr int kDevices = 4;
constexpr int kPages = 200;

// The service, played in process: what it keeps, and how badly it behaves while `chaos` holds.
class Relay {
public:
    explicit Relay(std::mt19937_64& rng) : rng_(rng) {}
    bool chaos = true;

    HttpResponse handle(const std::string& url, const Json& body) {
        if (url.ends_with("/api/sync/push")) return push(body);
        return pull();
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    HttpResponse push(const Json& body) {
        if (chaos && chance(0.1)) return {.status = 503, .body = "busy"};
        for (const auto& e : body["events"]) {
            history_.push_back(e);
            if (chaos && chance(0.1)) history_.push_back(e);
        }
        // Kept, but the device never hears so: it sends the event again later.
        if (chaos && chance(0.1)) throw TransportError("POST push: connection reset");
        return {.status = 200, .body = "{}"};
    }

    HttpResponse pull() {
        if (chaos && chance(0.1)) throw TransportError("POST pull: connection reset");
        Json events = Json::array();
        const std::size_t n = history_.size();
        if (!chaos || chance(0.4)) {
            events = history_;
        } else if (n > 0) {
            // A part of the history, in any order, some of it twice.
            std::uniform_int_distribution<std::size_t> pick(0, n - 1);
            std::size_t from = pick(rng_), to = pick(rng_);
            if (from > to) std::swap(from, to);
            for (std::size_t i = from; i <= to; ++i) {
                events.push_back(history_[i]);
                if (chance(0.1)) events.push_back(history_[i]);
            }
            auto& list = events.get_ref<Json::array_t&>();
            if (chance(0.5)) std::shuffle(list.begin(), list.end(), rng_);
        }
        return {.status = 200, .body = Json{{"events", events}}.dump()};
    }

    std::mt19937_64& rng_;
    Json history_ = Json::array();
};

struct Edit {
    std::string page;
    std::string replaced;  // the text the editing device held before ("" for none)
};

class Simulation {
public:
    explicit Simulation(std::uint64_t seed) : rng_(seed), relay_(rng_) {
        for (int d = 0; d < kDevices; ++d) {
            ids_.push_back("dev-" + std::to_string(d));
            start(d);
            devices_[d]->exec("INSERT INTO vaults (id, name) VALUES ('vault-1', 'shared')");
        }
    }

    void run(int steps) {
        std::uniform_int_distribution<int> device(0, kDevices - 1);
        // Most edits fall on a few pages, so that devices often edit one page at once.
        std::uniform_int_distribution<int> page(0, kPages - 1);
        std::uniform_int_distribution<int> hot_page(0, 7);
        std::uniform_int_distribution<int> action(0, 99);
        for (int step = 0; step < steps; ++step) {
            const int d = device(rng_);
            const int a = action(rng_);
            if (a < 35) {
                edit(d, "page-" + std::to_string(action(rng_) < 80 ? hot_page(rng_) : page(rng_)), step);
            } else if (a < 60) {
                push(d);
            } else if (a < 90) {
                pull(d);
            } else if (a < 95) {
                // Stopped between two steps: nothing survives but the database.
                start(d);
            } else {
                for (auto& dev : devices_) dev->clock().advance(std::chrono::seconds(std::uniform_int_distribution<int>(1, 600)(rng_)));
            }
        }
    }

    // Drops stop, every back-off passes, parked rows go back in line, and devices sync until
    // nothing moves. False when that never happens.
    bool quiesce() {
        relay_.chaos = false;
        for (int d = 0; d < kDevices; ++d) {
            devices_[d]->clock().advance(std::chrono::hours(2));
            devices_[d]->client().retry(std::nullopt);
        }
        for (int round = 0; round < 40; ++round) {
            bool moved = false;
            for (int d = 0; d < kDevices; ++d) {
                while (devices_[d]->client().push_events()["pushed"] != 0) moved = true;
                for (;;) {
                    Json result = devices_[d]->engine().pull_and_apply();
                    if (result["new"] != 0) moved = true;
                    if (result["applied"].get<std::int64_t>() + result["conflicts"].get<std::int64_t>() ==
                        result["total"].get<std::int64_t>()) {
                        break;
                    }
                }
            }
            if (!moved) return true;
        }
        return false;
    }

    // With `losses`, also that every edit is the final text, was built on, or is kept in a conflict
    // (after a person settled conflicts, what they chose to drop is gone on purpose).
    void check(bool losses = true) {
        const auto first = contents(0);
        for (int d = 1; d < kDevices; ++d) EXPECT_EQ(contents(d), first) << ids_[d] << " differs from " << ids_[0];
        if (!losses) return;

        std::set<std::string> kept;
        std::set<std::string> replaced;
        for (int d = 0; d < kDevices; ++d) {
            for (const auto& c : devices_[d]->client().conflicts(true)) {
                for (const auto& side : c["sides"]) kept.insert(side["text"].get<std::string>());
            }
        }
        for (const auto& [text, e] : edits_) replaced.insert(e.replaced);
        for (const auto& [text, e] : edits_) {
            auto final_text = first.find(e.page);
            const bool is_final = final_text != first.end() && final_text->second.first == text;
            EXPECT_TRUE(is_final || replaced.count(text) || kept.count(text)) << "edit \"" << text << "\" of " << e.page
                                                                              << " vanished";
        }
        for (int d = 0; d < kDevices; ++d) {
            Json status = devices_[d]->client().get_sync_status();
            EXPECT_EQ(status["pending"], 0) << ids_[d];
            EXPECT_EQ(status["failed"], 0) << ids_[d];
        }
    }

    // No false alarm and no pile-up: at most one open conflict per record on each device, and no
    // undecided side is a version the record's current one was built on.
    void check_conflicts() {
        for (int d = 0; d < kDevices; ++d) {
            SyncDevice& dev = *devices_[d];
            EXPECT_EQ(dev.value("SELECT COALESCE(MAX(n), 0) FROM (SELECT COUNT(*) AS n FROM sync_conflicts WHERE "
                                "status = 'open' GROUP BY entity_type, entity_id)"),
                      dev.value("SELECT MIN(1, COUNT(*)) FROM sync_conflicts WHERE status = 'open'"))
                << ids_[d] << " holds more than one open conflict on a record";
            for (const auto& c : dev.client().conflicts()) {
                const Json& sides = c["sides"];
                ASSERT_TRUE(sides.size() >= 2 && sides[0]["current"] == true) << c.dump();
                const std::string head = sides[0]["event_id"].is_string() ? sides[0]["event_id"].get<std::string>() : "";
                for (std::size_t i = 1; i < sides.size(); ++i) {
                    if (!sides[i]["event_id"].is_string()) continue;
                    EXPECT_EQ(dev.value(kBuiltOn, {head, sides[i]["event_id"].get<std::string>()}), 0)
                        << ids_[d] << ": a conflict on " << c["entity_id"] << " keeps a version its current one is built on";
                }
            }
        }
    }

    // Every open conflict settled on one device, keeping that device's side.
    void settle_all_on(int d) {
        for (const auto& c : devices_[d]->client().conflicts()) devices_[d]->client().resolve(c["conflict_id"], "local");
    }

    std::int64_t open_conflicts(int d) {
        return devices_[d]->value("SELECT COUNT(*) FROM sync_conflicts WHERE status = 'open'").get<std::int64_t>();
    }

private:
    // 1 when the second event is the first one or among the versions it was built on.
    static constexpr const char* kBuiltOn =
        "WITH RECURSIVE anc(id) AS (SELECT ?1 UNION SELECT e.parent_event_id FROM sync_events e JOIN anc ON "
        "e.event_id = anc.id WHERE e.parent_event_id IS NOT NULL UNION SELECT j.value FROM sync_events e JOIN anc "
        "ON e.event_id = anc.id, json_each(COALESCE(e.merged_event_ids, '[]')) j) "
        "SELECT COUNT(*) FROM anc WHERE id = ?2";

    void start(int d) {
        auto transport = [this](const std::string& url, const Json& body, const HttpHeaders&, const CancelHandle&,
                                const HttpBodySink&) {
            return relay_.handle(url, body);
        };
        if (d < static_cast<int>(devices_.size())) {
            devices_[d]->restart();
        } else {
            devices_.push_back(std::make_unique<SyncDevice>(ids_[d], "http://relay.invalid", transport));
        }
    }

    void edit(int d, const std::string& page, int step) {
        const std::string text = ids_[d] + " step " + std::to_string(step);
        Json held = devices_[d]->value("SELECT content FROM vault_pages WHERE id = ?", {page});
        edits_[text] = {page, held.is_string() ? held.get<std::string>() : ""};
        devices_[d]->engine().write_local_version(
            {.entity_type = "vault_page",
             .entity_id = page,
             .payload = {{"vault_id", "vault-1"}, {"rel_path", page + ".md"}, {"title", page}, {"content", text}}});
    }

    void push(int d) { devices_[d]->client().push_events(); }
    void pull(int d) { devices_[d]->engine().pull_and_apply(); }

    std::map<std::string, std::pair<std::string, std::int64_t>> contents(int d) {
        std::map<std::string, std::pair<std::string, std::int64_t>> out;
        for (const auto& row : devices_[d]->rows("SELECT id, content, version FROM vault_pages")) {
            out[row["id"]] = {row["content"], row["version"]};
        }
        return out;
    }

    std::mt19937_64 rng_;
    Relay relay_;
    std::vector<std::string> ids_;
    std::vector<std::unique_ptr<SyncDevice>> devices_;
    std::map<std::string, Edit> edits_;
};

// The seeds run in four blocks, so that each test stays well inside its time limit.
class SyncSimulation : public SyncTest, public ::testing::WithParamInterface<int> {};
constexpr int kSeedBlocks = 4;

TEST_P(SyncSimulation, FourDevicesThroughAnUnreliableRelayConvergeAndLoseNothing) {
    // Thousands of small commits: a memory disk keeps their flushes from dominating the run.
    ScopedEnv fast_disk("TMPDIR", fs::exists("/dev/shm") ? std::optional<std::string>("/dev/shm") : std::nullopt);
    std::vector<std::uint64_t> seeds;
    if (const char* one = std::getenv("TOVU_SYNC_SEED")) {
        if (GetParam() == 0) seeds.push_back(std::strtoull(one, nullptr, 10));
    } else {
        const int total = scaled(200);
        for (int s = 1 + GetParam(); s <= total; s += kSeedBlocks) seeds.push_back(static_cast<std::uint64_t>(s));
    }
    for (std::uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with TOVU_SYNC_SEED=" + std::to_string(seed) + ")");
        {
            Simulation sim(seed);
            sim.run(160);
            ASSERT_TRUE(sim.quiesce()) << "no quiescence";
            sim.check();
            sim.check_conflicts();
            // Settled on one device, then synced: nothing is open anywhere, and all agree.
            sim.settle_all_on(0);
            ASSERT_TRUE(sim.quiesce()) << "no quiescence after settling";
            for (int d = 0; d < kDevices; ++d) EXPECT_EQ(sim.open_conflicts(d), 0) << "dev-" << d;
            sim.check(false);
        }
        tovu::testing::reset_shared_store();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first failing seed: " << seed << " (replay with TOVU_SYNC_SEED=" << seed << ")";
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SeedBlocks, SyncSimulation, ::testing::Range(0, kSeedBlocks));

}  // namespace
}  // namespace tovu::test
