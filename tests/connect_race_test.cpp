#include "connect_race.hpp"

#include "dropping_listener.hpp"
#include "test_cases.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ::testing::ElementsAreArray;

namespace {

// How long a test lets the loop run before it counts as hung; far above every
// bound below.
constexpr auto guard = 20s;
// What a loaded machine may add to a time the race keeps. A race that waits
// for a dropping address instead takes minutes, or the guard.
constexpr auto slowMachine = 3s;

tcp::endpoint at(const std::string& address, unsigned short port) {
    return {net::ip::make_address(address), port};
}

// What an address does with a connect, and on which loopback address.
enum class Kind { serves, drops, refuses };
struct Peer {
    Kind kind;
    std::string address;  // "127.0.0.1" or "::1"
};

// Brings up the peers of a row. A serving peer listens and lets the kernel
// complete the connections (nobody needs to accept); a refusing one is a port
// that was free a moment ago.
class Peers {
public:
    explicit Peers(const std::vector<Peer>& peers) {
        for (const auto& peer : peers) {
            switch (peer.kind) {
            case Kind::serves: {
                auto& acceptor = serving_.emplace_back(std::make_unique<tcp::acceptor>(ioc_, at(peer.address, 0)));
                endpoints_.push_back(acceptor->local_endpoint());
                break;
            }
            case Kind::drops: {
                auto& listener = dropping_.emplace_back(std::make_unique<DroppingListener>(peer.address));
                endpoints_.push_back(at(peer.address, listener->port()));
                break;
            }
            case Kind::refuses: {
                tcp::acceptor gone(ioc_, at(peer.address, 0));
                endpoints_.push_back(gone.local_endpoint());
                break;
            }
            }
        }
    }
    const ConnectRace::Endpoints& endpoints() const { return endpoints_; }

private:
    net::io_context ioc_;
    std::vector<std::unique_ptr<tcp::acceptor>> serving_;
    std::vector<std::unique_ptr<DroppingListener>> dropping_;
    ConnectRace::Endpoints endpoints_;
};

// The sockets this process holds open.
int openSockets() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat info {};
        if (::fcntl(fd, F_GETFD) != -1 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) ++count;
    }
    return count;
}

struct Outcome {
    boost::system::error_code ec;
    bool socketOpen = false;
    std::optional<tcp::endpoint> endpoint;
    std::chrono::steady_clock::duration took{};  // from start() to `done`
    std::chrono::steady_clock::time_point at{};  // when `done` was called
};

// Runs one race on a loop of its own until the loop has nothing left to do.
// `loopRanDry` is false when the guard ended it: an attempt was left pending.
struct RaceRun {
    net::io_context ioc;
    std::optional<Outcome> outcome;
    bool loopRanDry = false;

    void run(ConnectRace& race, const ConnectRace::Endpoints& endpoints) {
        const auto start = std::chrono::steady_clock::now();
        race.start(endpoints, [&, start](boost::system::error_code ec, ConnectRace::Socket socket,
                                         std::optional<tcp::endpoint> endpoint) {
            EXPECT_FALSE(outcome) << "done called twice";
            const auto now = std::chrono::steady_clock::now();
            outcome = Outcome{ec, socket.is_open(), endpoint, now - start, now};
        });
        ioc.run_for(guard);
        loopRanDry = ioc.stopped();
    }
};

// ---------------------------------------------------------------------------
// The order of the attempts

struct OrderCase {
    const char* name;
    std::vector<std::string> resolved;  // addresses, in the resolver's order
    std::vector<std::string> tried;
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, InterleavesTheFamiliesStartingWithTheFirst) {
    const auto& c = GetParam();
    ConnectRace::Endpoints resolved;
    for (const auto& address : c.resolved) resolved.push_back(at(address, 80));
    std::vector<std::string> tried;
    for (const auto& endpoint : ConnectRace::interleave(resolved)) tried.push_back(endpoint.address().to_string());
    EXPECT_THAT(tried, ElementsAreArray(c.tried));
}

INSTANTIATE_TEST_SUITE_P(
    Race, Order,
    ::testing::Values(
        OrderCase{"SixFirst", {"::1", "::2", "10.0.0.1", "10.0.0.2"}, {"::1", "10.0.0.1", "::2", "10.0.0.2"}},
        OrderCase{"FourFirst", {"10.0.0.1", "::1", "::2", "10.0.0.2"}, {"10.0.0.1", "::1", "10.0.0.2", "::2"}},
        OrderCase{"MoreOfOneFamily", {"::1", "10.0.0.1", "::2", "::3"}, {"::1", "10.0.0.1", "::2", "::3"}},
        OrderCase{"OneFamily", {"10.0.0.3", "10.0.0.1", "10.0.0.2"}, {"10.0.0.3", "10.0.0.1", "10.0.0.2"}},
        OrderCase{"None", {}, {}}),
    CaseName());

// ---------------------------------------------------------------------------
// Who wins

struct WinCase {
    const char* name;
    std::vector<Peer> peers;
    std::size_t winner;  // index into peers
    std::chrono::milliseconds stagger = ConnectRace::STAGGER;
};

class Wins : public ::testing::TestWithParam<WinCase> {};

// The first address that answers wins as soon as its attempt is due (one
// stagger after each dropping address before it), however many addresses
// before it drop every packet; the losers are closed (the loop is left with
// nothing pending).
TEST_P(Wins, TheFirstAddressThatAnswers) {
    const auto& c = GetParam();
    Peers peers(c.peers);
    std::chrono::milliseconds due{0};
    for (const auto& endpoint : ConnectRace::interleave(peers.endpoints())) {
        if (endpoint == peers.endpoints()[c.winner]) break;
        const auto peer = std::find(peers.endpoints().begin(), peers.endpoints().end(), endpoint);
        if (c.peers[peer - peers.endpoints().begin()].kind == Kind::drops) due += c.stagger;
    }
    RaceRun run;
    ConnectRace race(run.ioc.get_executor(), c.stagger);
    run.run(race, peers.endpoints());

    ASSERT_TRUE(run.outcome);
    EXPECT_FALSE(run.outcome->ec) << run.outcome->ec.message();
    EXPECT_TRUE(run.outcome->socketOpen);
    EXPECT_EQ(run.outcome->endpoint, peers.endpoints()[c.winner]);
    // No attempt starts before its stagger has passed: a lower bound no load can break.
    EXPECT_GE(run.outcome->took, due) << "the winner's attempt started before it was due";
    EXPECT_LT(run.outcome->took, due + slowMachine)
        << "won " << std::chrono::duration_cast<std::chrono::milliseconds>(run.outcome->took).count()
        << " ms after the start, its attempt due at " << due.count() << " ms: the race waited for something else, "
        << "or this machine is too slow to judge it (its loop over " << slowMachine.count() << " s late)";
    EXPECT_TRUE(run.loopRanDry);
}

INSTANTIATE_TEST_SUITE_P(
    Race, Wins,
    ::testing::Values(
        WinCase{"SixDropsFourServes", {{Kind::drops, "::1"}, {Kind::serves, "127.0.0.1"}}, 1},
        WinCase{"FourDropsSixServes", {{Kind::drops, "127.0.0.1"}, {Kind::serves, "::1"}}, 1},
        WinCase{"TwoDropThenOneServes",
                {{Kind::drops, "127.0.0.1"}, {Kind::drops, "127.0.0.1"}, {Kind::serves, "127.0.0.1"}},
                2},
        WinCase{"FirstServes", {{Kind::serves, "::1"}, {Kind::drops, "127.0.0.1"}}, 0},
        // With a stagger of an hour, only a failure can start the next attempt.
        WinCase{"RefusedStartsTheNextAtOnce", {{Kind::refuses, "::1"}, {Kind::refuses, "127.0.0.1"},
                                                {Kind::serves, "::1"}}, 2, std::chrono::hours(1)}),
    CaseName());

// ---------------------------------------------------------------------------
// Losing, and being called off

TEST(Race, EveryAddressRefusingFailsWithTheLastErrorAndItsAddress) {
    Peers peers({{Kind::refuses, "::1"}, {Kind::refuses, "127.0.0.1"}});
    RaceRun run;
    ConnectRace race(run.ioc.get_executor(), std::chrono::hours(1));
    run.run(race, peers.endpoints());

    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->ec, net::error::connection_refused);
    EXPECT_FALSE(run.outcome->socketOpen);
    EXPECT_EQ(run.outcome->endpoint, peers.endpoints()[1]);
    EXPECT_TRUE(run.loopRanDry);
}

TEST(Race, NoAddressFailsAsAnUnknownHost) {
    RaceRun run;
    ConnectRace race(run.ioc.get_executor());
    run.run(race, {});
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->ec, net::error::host_not_found);
    EXPECT_FALSE(run.outcome->endpoint);
}

struct CallOffCase {
    const char* name;
    bool destroy;  // else cancel()
};

class CallOff : public ::testing::TestWithParam<CallOffCase> {};

// Called off with every attempt still hanging, the race ends at once and no
// socket of it stays open: a press of Disconnect must not wait for the kernel
// to give up on a dead address.
TEST_P(CallOff, EndsAtOnceAndLeavesNoSocketOpen) {
    const auto& c = GetParam();
    Peers peers({{Kind::drops, "::1"}, {Kind::drops, "127.0.0.1"}, {Kind::drops, "::1"}});
    const int before = openSockets();
    RaceRun run;
    auto race = std::make_unique<ConnectRace>(run.ioc.get_executor(), 5ms);
    // Called off once all three attempts are under way: each has its socket,
    // opened just before its connect. Looked for on the race's own loop.
    std::optional<std::chrono::steady_clock::time_point> calledOffAt;
    net::steady_timer look(run.ioc);
    std::function<void()> callOffWhenAllHang = [&] {
        if (openSockets() < before + 3) {
            look.expires_after(5ms);
            look.async_wait([&](boost::system::error_code ec) {
                if (!ec) callOffWhenAllHang();
            });
            return;
        }
        calledOffAt = std::chrono::steady_clock::now();
        if (c.destroy) race.reset();
        else race->cancel();
    };
    net::post(run.ioc, callOffWhenAllHang);
    run.run(*race, peers.endpoints());

    ASSERT_TRUE(calledOffAt) << "the three attempts were never under way at once";
    EXPECT_TRUE(run.loopRanDry);
    if (c.destroy) {
        EXPECT_FALSE(run.outcome);
    } else {
        ASSERT_TRUE(run.outcome);
        EXPECT_EQ(run.outcome->ec, net::error::operation_aborted);
        EXPECT_FALSE(run.outcome->socketOpen);
        const auto after = run.outcome->at - *calledOffAt;
        EXPECT_LT(after, slowMachine)
            << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
            << " ms after the call-off: it waited for the attempts, or this machine is too slow to judge it";
    }
    race.reset();
    EXPECT_EQ(openSockets(), before);
}

INSTANTIATE_TEST_SUITE_P(Race, CallOff,
                         ::testing::Values(CallOffCase{"Cancelled", false}, CallOffCase{"Destroyed", true}),
                         CaseName());

// A winner found but not yet handed over when the race is called off is
// closed, not handed over.
TEST(Race, CancelAfterAWinBeforeItsDeliveryHandsNothingOver) {
    Peers peers({{Kind::serves, "127.0.0.1"}});
    RaceRun run;
    ConnectRace race(run.ioc.get_executor());
    race.start(peers.endpoints(), [&](boost::system::error_code ec, ConnectRace::Socket socket,
                                      std::optional<tcp::endpoint> endpoint) {
        run.outcome = Outcome{ec, socket.is_open(), endpoint, {}};
    });
    // The one pending operation is the connect: once it has completed, the
    // hand-over is queued.
    ASSERT_EQ(run.ioc.run_one_for(guard), 1u);
    ASSERT_FALSE(run.outcome);
    race.cancel();
    run.ioc.run_for(guard);
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.outcome->ec, net::error::operation_aborted);
    EXPECT_FALSE(run.outcome->socketOpen);
}

}  // namespace
