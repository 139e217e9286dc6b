// The Redis store against a redis-server of its own: order, fan-out all or
// none, limits across two stores (as two daemons would hold), restore, keys of
// awkward identifiers, posts heard across stores, and Redis going away and
// coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/RedisStore.h"
#include "support/RedisServer.h"

using namespace Arvant::Net::AvQuorvel::Engine;

namespace {

RedisServer& sharedRedis() {
    static RedisServer server;  // one per test program: starting Redis is the slow part
    return server;
}

class RedisStoreTest : public ::testing::Test {
protected:
    // A store on the test's Redis; each test uses servers named after itself.
    std::unique_ptr<RedisStore> makeStore(const ServiceLimits& limits = ServiceLimits()) {
        RedisAddress address;
        std::string error;
        EXPECT_TRUE(parseRedisUrl(sharedRedis().url(), address, error)) << error;
        return std::unique_ptr<RedisStore>(new RedisStore(address, limits));
    }
    std::string server(const std::string& name = "") const {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name() + name;
    }
    ClientList registerAll(Store& store, const std::string& serverId, const ClientList& ids) {
        ClientList clients;
        for (const std::string& id : ids) {
            store.registerClient(serverId, id, clients);
        }
        return clients;
    }
    // "sender:sequence:text" for each event the client takes.
    std::vector<std::string> takeAll(Store& store, const std::string& serverId,
                                     const std::string& clientId) {
        std::vector<StoredEvent> events;
        store.read(serverId, clientId, std::nullopt, events);
        if (!events.empty()) {
            store.acknowledge(serverId, clientId, events.back().sequence);
        }
        std::vector<std::string> seen;
        for (const StoredEvent& event : events) {
            seen.push_back(event.sender + ":" + std::to_string(event.sequence) + ":" + *event.text);
        }
        return seen;
    }
    FailureKind failureOf(const std::function<void()>& operation, std::string* message = nullptr) {
        try {
            operation();
        } catch (const Failure& failure) {
            if (message != nullptr) {
                *message = failure.message;
            }
            return failure.kind;
        }
        ADD_FAILURE() << "no Failure";
        return FailureKind::Refused;
    }
};

using Strings = std::vector<std::string>;

TEST(RedisUrlTest, ReadsHostPortAndDatabase) {
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        int port, database;
    } cases[] = {
        {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0},
        {"redis://localhost", true, "localhost", 6379, 0},
        {"redis://127.0.0.1:7000/3", true, "127.0.0.1", 7000, 3},
        {"redis://[::1]:7001/", true, "::1", 7001, 0},
        {"redis://[::1]", true, "::1", 6379, 0},
        {"http://127.0.0.1:6379", false, "", 0, 0},
        {"redis://", false, "", 0, 0},
        {"redis://:6379", false, "", 0, 0},
        {"redis://127.0.0.1:0", false, "", 0, 0},
        {"redis://127.0.0.1:65536", false, "", 0, 0},
        {"redis://127.0.0.1:port", false, "", 0, 0},
        {"redis://127.0.0.1/db", false, "", 0, 0},
        {"redis://[::1:6379", false, "", 0, 0},
        {"redis://u:p%40ss@127.0.0.1:7000/2", true, "127.0.0.1", 7000, 2},
        {"redis://secret@[::1]", true, "::1", 6379, 0},
        {"redis://:bad%4@127.0.0.1", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        RedisAddress address;
        address.commandTimeoutMs = 1234;
        std::string error;
        ASSERT_EQ(parseRedisUrl(c.url, address, error), c.valid) << c.url;
        if (c.valid) {
            EXPECT_EQ(address.host, c.host) << c.url;
            EXPECT_EQ(address.port, c.port) << c.url;
            EXPECT_EQ(address.database, c.database) << c.url;
            EXPECT_EQ(address.commandTimeoutMs, 1234) << c.url;  // time-outs are kept
        } else if (std::string(c.url).find('@') == std::string::npos) {
            EXPECT_NE(error.find(c.url), std::string::npos) << error;
        } else {
            EXPECT_EQ(error.find("bad"), std::string::npos) << error;  // the password is masked
        }
    }
    RedisAddress address;
    std::string error;
    ASSERT_TRUE(parseRedisUrl("redis://u:p%40ss@127.0.0.1:7000/2", address, error));
    EXPECT_EQ(address.user + "|" + address.password, "u|p@ss");
    ASSERT_TRUE(parseRedisUrl("redis://secret@[::1]", address, error));
    EXPECT_EQ(address.user + "|" + address.password, "|secret");
}

// A Redis asking for a password: the right one (with or without the user)
// serves, a wrong one fails clearly with Redis's reply; describe() masks it.
TEST_F(RedisStoreTest, SendsThePasswordOnEveryConnection) {
    RedisServer guarded("s3cret");
    struct Case {
        std::string user, password;
        bool serves;
    } cases[] = {{"", "s3cret", true}, {"default", "s3cret", true}, {"", "wrong", false}};
    for (const Case& c : cases) {
        RedisAddress address;
        address.port = guarded.port;
        address.user = c.user;
        address.password = c.password;
        RedisStore store(address, ServiceLimits());
        EXPECT_EQ(store.describe(), "Redis redis://" + c.user +
                                        ":***@127.0.0.1:" + std::to_string(guarded.port) + "/0");
        if (c.serves) {
            store.ping();
            EXPECT_EQ(registerAll(store, "S", {"a"}), (Strings{"a"})) << c.user;
        } else {
            std::string message;
            EXPECT_EQ(failureOf([&] { store.ping(); }, &message), FailureKind::Limit);
            EXPECT_NE(message.find("refused the password: WRONGPASS"), std::string::npos)
                << message;
        }
    }
}

// A paused Redis accepts the connection and never answers: ping gives up
// within its own bound, not the store's (here ten minutes) command time-out.
TEST_F(RedisStoreTest, PingDoesNotWaitForAPausedRedis) {
    RedisAddress address;
    address.port = sharedRedis().port;
    address.commandTimeoutMs = 600000;
    RedisStore store(address, ServiceLimits());
    store.ping();
    sharedRedis().signal(SIGSTOP);
    std::string message;
    EXPECT_EQ(failureOf([&] { store.ping(); }, &message), FailureKind::Limit);
    sharedRedis().signal(SIGCONT);
    EXPECT_NE(message.find("Redis at 127.0.0.1:"), std::string::npos) << message;
    store.ping();
}

// A post refused at a later recipient takes back what it wrote to the earlier
// ones: queues, byte counts and the sequence number are as before.
TEST_F(RedisStoreTest, ARefusedPostIsTakenBackWhole) {
    ServiceLimits limits;
    limits.maxQueuedEventsPerClient = 2;
    auto store = makeStore(limits);
    const std::string s = server();
    registerAll(*store, s, {"a", "b", "c"});
    ClientList clients;
    store->post(s, "b", "1", "", clients);
    store->post(s, "b", "2", "", clients);  // c is full, a (written before c) is not
    const StoreStats before = store->stats();
    EXPECT_EQ(failureOf([&] { store->post(s, "b", "345", "", clients); }), FailureKind::Limit);
    const StoreStats after = store->stats();
    EXPECT_EQ(after.waitingEvents, before.waitingEvents);
    EXPECT_EQ(after.waitingBytes, before.waitingBytes);
    EXPECT_EQ(takeAll(*store, s, "a"), (Strings{"b:1:1", "b:2:2"}));
    store->post(s, "c", "6", "", clients);  // the refused post used no number
    EXPECT_EQ(takeAll(*store, s, "a"), (Strings{"c:3:6"}));
}

// Senders and texts holding the separators of the stored form come back whole.
TEST_F(RedisStoreTest, EventsKeepSendersAndTextsThatLookLikeTheStoredForm) {
    auto store = makeStore();
    const std::string s = server();
    registerAll(*store, s, {"b", "a b", "", "12"});
    ClientList clients;
    store->post(s, "a b", "x 9 y", "", clients);
    store->post(s, "", "", "", clients);
    store->post(s, "12", "3 4", "", clients);
    EXPECT_EQ(takeAll(*store, s, "b"), (Strings{"a b:1:x 9 y", ":2:", "12:3:3 4"}));
}

TEST_F(RedisStoreTest, IdentifiersThatLookLikeKeysStayApart) {
    auto store = makeStore();
    const std::string base = server();
    // Escaping must keep "{x}" and "%7Bx%7D" (and the rest) distinct servers.
    const Strings servers{base + "{x}", base + "%7Bx%7D", base + "}:queue:", base + "{", base + ""};
    for (const std::string& s : servers) {
        registerAll(*store, s, {"a", s, "b:c", "{b}"});
    }
    ClientList clients;
    for (const std::string& s : servers) {
        store->post(s, "a", s, "", clients);
        EXPECT_EQ(clients, (Strings{"a", s, "b:c", "{b}"}));
    }
    for (const std::string& s : servers) {
        for (const std::string& c : {s, std::string("b:c"), std::string("{b}")}) {
            EXPECT_EQ(takeAll(*store, s, c), (Strings{"a:1:" + s})) << s << " " << c;
        }
    }
}

TEST_F(RedisStoreTest, StatsCountEveryServer) {
    auto store = makeStore();
    const StoreStats before = store->stats();
    const std::string s = server();
    registerAll(*store, s + "1", {"a", "b", "c"});
    registerAll(*store, s + "2", {"a", "b"});
    ClientList clients;
    store->post(s + "1", "a", "12345", "", clients);  // two recipients
    store->post(s + "2", "a", "123", "", clients);
    const StoreStats after = store->stats();
    EXPECT_EQ(after.registeredClients - before.registeredClients, 5u);
    EXPECT_EQ(after.waitingEvents - before.waitingEvents, 3u);
    EXPECT_EQ(after.waitingBytes - before.waitingBytes, 13u);
}

// A post's text is held once whatever the number of its recipients.
TEST_F(RedisStoreTest, OnePostToManyClientsHoldsItsTextOnce) {
    auto store = makeStore();
    const std::string s = server();
    ClientList clients;
    for (int i = 0; i < 1000; ++i) {
        store->registerClient(s, std::to_string(i), clients);
    }
    const long long before = sharedRedis().usedMemory();
    ASSERT_GT(before, 0);
    store->post(s, "0", std::string(1 << 20, 'x'), "", clients);
    EXPECT_LT(sharedRedis().usedMemory() - before, 5 << 20);
    std::vector<StoredEvent> events;
    store->read(s, "999", std::nullopt, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text->size(), std::size_t(1) << 20);
}

// A script that timed out may still run: the failure says the outcome is
// unknown, and the same post sent again with its id posts nothing more.
TEST_F(RedisStoreTest, ATimedOutPostHasAnUnknownOutcomeAndMayBeResent) {
    RedisAddress address;
    address.port = sharedRedis().port;
    address.commandTimeoutMs = 200;
    RedisStore store(address, ServiceLimits());
    const std::string s = server();
    registerAll(store, s, {"a", "b"});
    ClientList clients;
    sharedRedis().signal(SIGSTOP);
    std::string message;
    EXPECT_EQ(failureOf([&] { store.post(s, "a", "once", "id", clients); }, &message),
              FailureKind::Limit);
    sharedRedis().signal(SIGCONT);
    const std::string unknown = "the outcome is unknown; retrying the same request is safe";
    ASSERT_GE(message.size(), unknown.size());
    EXPECT_EQ(message.substr(message.size() - unknown.size()), unknown) << message;
    EXPECT_NE(message.find("Redis at 127.0.0.1:"), std::string::npos) << message;
    store.post(s, "a", "once", "id", clients);
    EXPECT_EQ(takeAll(store, s, "b"), (Strings{"a:1:once"}));
}

// Two stores stand for two daemons: every post reaches every recipient once,
// under one order of sequence numbers, and a limit holds for both together.
TEST_F(RedisStoreTest, TwoStoresShareOneStateUnderConcurrentPosts) {
    const int kThreads = 4, kPosts = 50;
    ServiceLimits limits;
    limits.maxQueuedEventsPerClient = kThreads * kPosts - 10;  // the last posts are refused
    auto first = makeStore(limits), second = makeStore(limits);
    const std::string s = server();
    registerAll(*first, s, {"reader", "w0", "w1", "w2", "w3"});
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Store& store = t % 2 == 0 ? *first : *second;
            ClientList clients;
            for (int i = 0; i < kPosts; ++i) {
                try {
                    store.post(s, "w" + std::to_string(t), std::to_string(i), "", clients);
                    ++accepted;
                } catch (const Failure& failure) {
                    EXPECT_EQ(failure.kind, FailureKind::Limit) << failure.message;
                    ++refused;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), kThreads * kPosts - 10);
    EXPECT_EQ(refused.load(), 10);
    std::vector<StoredEvent> events;
    second->read(s, "reader", std::nullopt, events);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(accepted.load()));
    std::map<std::string, int> nextOfSender;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, i + 1);  // no gap: refused posts take no number
        // Each writer's accepted events arrive in its order, none twice.
        EXPECT_GT(std::stoi(*events[i].text), nextOfSender[events[i].sender] - 1);
        nextOfSender[events[i].sender] = std::stoi(*events[i].text) + 1;
    }
}

// Redis restarted (appendfsync always) keeps everything acknowledged; stopped,
// every operation fails clearly and changes nothing; back, the same store serves.
TEST_F(RedisStoreTest, SurvivesRedisRestartsAndFailsClearlyWhileDown) {
    RedisServer& redis = sharedRedis();
    auto store = makeStore();
    const std::string s = server();
    registerAll(*store, s, {"a", "b"});
    ClientList clients;
    store->post(s, "a", "before", "", clients);

    redis.stop(SIGKILL);  // no chance to write anything more: the file has it already
    redis.start();
    store->post(s, "a", "after", "", clients);  // the pooled connection is stale: a new one
    EXPECT_EQ(takeAll(*store, s, "b"), (Strings{"a:1:before", "a:2:after"}));

    redis.stop();
    std::string message;
    const std::vector<std::function<void()>> operations{
        [&] { store->registerClient(s, "c", clients); },
        [&] { store->post(s, "a", "lost", "", clients); },
        [&] {
            store->read(s, "b", std::uint64_t(1), *std::make_unique<std::vector<StoredEvent>>());
        },
        [&] { store->clients(s, clients); },
        [&] { store->stats(); },
        [&] { store->ping(); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(failureOf(operation, &message), FailureKind::Limit);
        EXPECT_NE(message.find("Redis at 127.0.0.1:" + std::to_string(redis.port)),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("refused"), std::string::npos) << message;
    }
    redis.start();
    store->post(s, "a", "again", "", clients);
    EXPECT_EQ(clients, (Strings{"a", "b"}));
    EXPECT_EQ(takeAll(*store, s, "b"), (Strings{"a:3:again"}));
}

// What a store's post listener heard, in order.
class HeardPosts {
public:
    PostListener listener() {
        return [this](const std::string& serverId) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(serverId);
            changed.notify_all();
        };
    }
    // Waits (10 s at most) for serverId among what was heard since the last wait.
    bool hears(const std::string& serverId) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (; next < heard.size(); ++next) {
                if (heard[next] == serverId) {
                    return ++next, true;
                }
            }
            return false;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    Strings heard;
    std::size_t next = 0;
};

// Two stores stand for two daemons: a post through one is heard by the other;
// once Redis is back from a restart, "" says posts may have been missed, and
// later posts are heard again.
TEST_F(RedisStoreTest, HearsPostsThroughAnotherStoreAcrossRedisRestarts) {
    auto poster = makeStore(), watcher = makeStore();
    HeardPosts heard;
    watcher->watchPosts(heard.listener());
    ASSERT_TRUE(heard.hears(""));  // subscribed: from now on nothing is missed
    const std::string s = server();
    registerAll(*poster, s, {"a", "b"});
    ClientList clients;
    poster->post(s, "a", "x", "", clients);
    EXPECT_TRUE(heard.hears(s));
    sharedRedis().stop(SIGKILL);
    sharedRedis().start();
    ASSERT_TRUE(heard.hears(""));
    poster->post(s, "a", "y", "", clients);
    EXPECT_TRUE(heard.hears(s));
}

// After SCRIPT FLUSH (as after a restart without the scripts) each script is
// sent again in full.
TEST_F(RedisStoreTest, LoadsItsScriptsAgainWhenRedisForgotThem) {
    auto store = makeStore();
    const std::string s = server();
    registerAll(*store, s, {"a", "b"});
    ASSERT_EQ(std::system(("redis-cli -p " + std::to_string(sharedRedis().port) +
                           " SCRIPT FLUSH >/dev/null")
                              .c_str()),
              0);
    ClientList clients;
    store->post(s, "a", "x", "", clients);
    EXPECT_EQ(takeAll(*store, s, "b"), (Strings{"a:1:x"}));
}

}  // namespace
