// The Redis store against a redis-server of its own: order, fan-out all or
// none, limits across two stores (as two daemons would hold), restore, keys of
// awkward identifiers, posts heard across stores, and Redis going away and
// coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/RedisStore.h"
#include "engine/StoreLines.h"
#include "support/RedisServer.h"

using namespace Arvant::Net::AvQuorvel::Engine;

namespace {

RedisServer& sharedRedis() {
    static RedisServer server;  // one per test program: starting Redis is the slow part
    return server;
}

class RedisStoreTest : public ::testing::Test {
protected:
    // A store on the test's Redis.
    std::unique_ptr<RedisStore> makeStore(int timeoutMs = 0) {
        RedisAddress address;
        address.port = sharedRedis().port;
        address.commandTimeoutMs = timeoutMs > 0 ? timeoutMs : address.commandTimeoutMs;
        return std::make_unique<RedisStore>(address, ServiceLimits());
    }
    FailureKind failureOf(const std::function<void()>& operation, std::string& message) {
        try {
            operation();
        } catch (const Failure& failure) {
            message = failure.message;
            return failure.kind;
        }
        ADD_FAILURE() << "no Failure";
        return FailureKind::Refused;
    }

    // Each test uses a server named after itself.
    const std::string s = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Valid URLs read into host, port, database, user and password; invalid ones
// named in the error, but never their password.
TEST(RedisUrlTest, ReadsHostPortAndDatabase) {
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"redis://127.0.0.1:7000/3", "127.0.0.1 7000 3 |"},
             {"redis://[::1]:7001/", "::1 7001 0 |"},
             {"redis://u:p%40ss@127.0.0.1:7000/2", "127.0.0.1 7000 2 u|p@ss"},
             {"redis://secret@[::1]", "::1 6379 0 |secret"}}) {
        RedisAddress a;
        a.commandTimeoutMs = 1234;  // time-outs are kept
        std::string error;
        ASSERT_TRUE(parseRedisUrl(c.first, a, error)) << error;
        EXPECT_EQ(a.host + " " + std::to_string(a.port) + " " + std::to_string(a.database) + " " +
                      a.user + "|" + a.password + std::to_string(a.commandTimeoutMs),
                  c.second + "1234");
    }
    for (const std::string url :
         {"http://127.0.0.1:6379", "redis://", "redis://:6379", "redis://127.0.0.1:0",
          "redis://127.0.0.1:65536", "redis://127.0.0.1:port", "redis://127.0.0.1/db",
          "redis://[::1:6379", "redis://:bad%4@127.0.0.1"}) {
        RedisAddress a;
        std::string error;
        EXPECT_FALSE(parseRedisUrl(url, a, error)) << url;
        EXPECT_NE(error.find(url.find('@') == std::string::npos ? url : "redis://"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("bad"), std::string::npos) << error;
    }
}

// A post's text is held once whatever the number of its recipients.
TEST_F(RedisStoreTest, OnePostToManyClientsHoldsItsTextOnce) {
    auto store = makeStore();
    ClientList clients;
    for (int i = 0; i < 1000; ++i) {
        store->registerClient(s, std::to_string(i), clients);
    }
    const long long before = sharedRedis().usedMemory();
    ASSERT_GT(before, 0);
    store->post(s, "0", std::string(1 << 20, 'x'), "", clients);
    EXPECT_LT(sharedRedis().usedMemory() - before, 5 << 20);
    EXPECT_EQ(readLines(*store, s, "999").at(0).size(), std::size_t(1 << 20) + 4);
}

// A paused Redis: a script that timed out may still run, so the failure says
// the outcome is unknown, and the same post sent again with its id posts
// nothing more. ping gives up within its own bound, not the store's (here ten
// minutes) command time-out.
TEST_F(RedisStoreTest, ATimedOutPostHasAnUnknownOutcomeAndMayBeResent) {
    auto store = makeStore(200), patient = makeStore(600000);
    registerAll(*store, s, {"a", "b"});
    patient->ping();
    ClientList clients;
    sharedRedis().signal(SIGSTOP);
    std::string message, pinged;
    EXPECT_EQ(failureOf([&] { store->post(s, "a", "once", "id", clients); }, message),
              FailureKind::Limit);
    EXPECT_EQ(failureOf([&] { patient->ping(); }, pinged), FailureKind::Limit);
    sharedRedis().signal(SIGCONT);
    EXPECT_NE(message.find("the outcome is unknown; retrying"), std::string::npos) << message;
    store->post(s, "a", "once", "id", clients);
    EXPECT_EQ(readLines(*store, s, "b"), (Lines{"a|1|once"}));
}

// Redis killed and started again (appendfsync always) keeps what was posted;
// while it is down an operation fails naming it; back, the same store serves
// on a new connection and loads its scripts again, which Redis forgot.
TEST_F(RedisStoreTest, SurvivesRedisRestartsAndFailsClearlyWhileDown) {
    RedisServer& redis = sharedRedis();
    auto store = makeStore();
    registerAll(*store, s, {"a", "b"});
    ClientList clients;
    store->post(s, "a", "before", "", clients);
    redis.stop(SIGKILL);  // no chance to write anything more: the file has it already
    std::string message;
    EXPECT_EQ(failureOf([&] { store->post(s, "a", "lost", "", clients); }, message),
              FailureKind::Limit);
    EXPECT_NE(message.find("Redis at 127.0.0.1:" + std::to_string(redis.port)), std::string::npos)
        << message;
    redis.start();
    store->post(s, "a", "after", "", clients);
    EXPECT_EQ(readLines(*store, s, "b"), (Lines{"a|1|before", "a|2|after"}));
}

// Two stores stand for two daemons: once Redis is back from a restart, ""
// says posts may have been missed, and a post through one is heard by the
// other, with its news (the clients, then each event) unless it is too large.
TEST_F(RedisStoreTest, HearsPostsThroughAnotherStoreAcrossRedisRestarts) {
    std::mutex mutex;  // these two outlive the watcher's listener thread
    Lines heard;
    auto poster = makeStore(), watcher = makeStore();
    watcher->watchPosts(
        [&](const std::string& serverId, const std::shared_ptr<const PostNews>& news) {
            std::string line = serverId;
            for (std::size_t i = 0; news && i < news->clients.size(); ++i) {
                line += " " + news->clients[i];
            }
            for (std::size_t i = 0; news && i < news->events.size(); ++i) {
                line += " " + lineOf(news->events[i]);
            }
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(line);
        });
    // Polls (10 s at most) for serverId among what was heard since it last found one.
    const auto hears = [&](const std::string& serverId) {
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = std::find(heard.begin(), heard.end(), serverId);
            if (found != heard.end()) {
                heard.erase(heard.begin(), found + 1);
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(hears(""));  // subscribed: from now on nothing is missed
    registerAll(*poster, s, {"a", "b"});
    ClientList clients;
    sharedRedis().stop(SIGKILL);
    sharedRedis().start();
    ASSERT_TRUE(hears(""));
    poster->post(s, "a", "x y", "", clients);
    EXPECT_TRUE(hears(s + " a b a|1|x y"));
    std::vector<StoredEvent> events;
    std::uint64_t logEnd = 0;
    watcher->readWithClients(s, "b", std::nullopt, events, clients, logEnd);
    EXPECT_EQ(logEnd, 1u);  // what the news answers a waiter from: past this
    poster->post(s, "b", std::string(100 * 1024, 'z'), "", clients);
    EXPECT_TRUE(hears(s));
}

}  // namespace
