/*
 * Races TCP connects to a list of addresses and hands one result to a callback. The launch step
 * opens sockets one at a time and arms a timer; a timer expiry or a failed connect leads back to
 * it, while a success, a cancel or running out of addresses ends the race. The ending stores its
 * result and posts the delivery, so a cancel arriving in between can still replace a winner.
 * Handlers share the state without a lock, so they must all run on one thread.
 */
#include "connect_race.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <list>
#include <sstream>
#include <utility>

namespace net = boost::asio;
using error_code = boost::system::error_code;

// Kept alive by every handler in flight, so the race may be destroyed (or its
// loop stopped) with attempts still pending.
struct ConnectRace::State : std::enable_shared_from_this<State> {
    using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                            Executor>;

    struct Attempt {
        Socket socket;
        Endpoint endpoint;
    };

    State(Executor executor, std::chrono::milliseconds stagger)
        : executor(executor), stagger(stagger), timer(executor) {}

    // Starts the next attempt that can be made; with none left and none
    // pending, the race is lost.
    void launch() {
        while (next < order.size()) {
            auto& attempt = attempts.emplace_back(Attempt{Socket(executor), order[next++]});
            error_code ec;
            attempt.socket.open(attempt.endpoint.protocol(), ec);
            if (ec) {  // e.g. a family this host does not have: on to the next at once
                failed(attempt, ec);
                continue;
            }
            ++pending;
            attempt.socket.async_connect(attempt.endpoint,
                                         [self = shared_from_this(), &attempt](error_code ec) {
                                             self->onAttempt(attempt, ec);
                                         });
            armStagger();
            return;
        }
        // Reached with no address left to try. Connects still in flight may yet win, so the race
        // is lost only at zero pending. No recorded error means the list was empty.
        if (pending == 0) complete(lastError ? lastError : net::error::host_not_found, Socket(executor), lastFailed);
    }

    void armStagger() {
        if (next >= order.size()) return;
        const auto wait = ++staggerWait;
        timer.expires_after(stagger);
        timer.async_wait([self = shared_from_this(), wait](error_code ec) {
            if (ec || self->finished || wait != self->staggerWait) return;
            self->launch();
        });
    }

    void onAttempt(Attempt& attempt, error_code ec) {
        // Closing a socket does not remove its handler, which still runs later; by then the result
        // is settled and the pending count no longer matters.
        if (finished) return;  // its socket was closed by the end of the race
        --pending;
        if (!ec) return complete({}, std::move(attempt.socket), attempt.endpoint);
        failed(attempt, ec);
        // A failure does not wait for the stagger: the next one starts now.
        ++staggerWait;
        timer.cancel();
        launch();
    }

    void failed(Attempt& attempt, error_code ec) {
        lastError = ec;
        lastFailed = attempt.endpoint;
        error_code ignored;
        attempt.socket.close(ignored);
    }

    void complete(error_code ec, Socket winner, std::optional<Endpoint> endpoint) {
        finished = true;
        timer.cancel();
        // The winner was moved into the parameter before this runs, so closing every attempt, its
        // own emptied entry included, leaves the winning connection open.
        closeAttempts();
        result.emplace(Result{ec, std::move(winner), std::move(endpoint)});
        net::post(executor, [self = shared_from_this()] { self->deliver(); });
    }

    void deliver() {
        // Taking the callback out first ensures a single call and releases what it captured once
        // this returns.
        auto done = std::exchange(this->done, nullptr);
        if (!done || !result) return;
        if (cancelled) {
            error_code ignored;
            result->socket.close(ignored);
            result->ec = net::error::operation_aborted;
            result->endpoint.reset();
        }
        done(result->ec, std::move(result->socket), std::move(result->endpoint));
    }

    void cancel() {
        cancelled = true;
        if (!finished) {
            complete(net::error::operation_aborted, Socket(executor), std::nullopt);
        } else if (result) {
            // The race has ended but delivery may still be queued: the socket closes now, and the
            // flag makes delivery report the abort.
            error_code ignored;
            result->socket.close(ignored);
        }
    }

    void closeAttempts() {
        for (auto& attempt : attempts) {
            error_code ignored;
            attempt.socket.close(ignored);
        }
    }

    struct Result {
        error_code ec;
        Socket socket;
        std::optional<Endpoint> endpoint;
    };

    Executor executor;
    std::chrono::milliseconds stagger;
    Timer timer;
    Endpoints order;
    std::size_t next = 0;
    std::list<Attempt> attempts;  // a list: handlers hold references to its elements
    std::size_t pending = 0;
    std::uint64_t staggerWait = 0;  // numbers the stagger's waits, so a stale one starts nothing
    error_code lastError;
    std::optional<Endpoint> lastFailed;
    Done done;
    std::optional<Result> result;
    bool finished = false;
    bool cancelled = false;
};

ConnectRace::ConnectRace(Executor executor, std::chrono::milliseconds stagger)
    : state_(std::make_shared<State>(executor, stagger)) {}

ConnectRace::~ConnectRace() {
    // Must precede the cancel, which may post a delivery that outlives this object; that delivery
    // then finds no callback.
    state_->done = nullptr;
    state_->cancel();
}

void ConnectRace::start(Endpoints endpoints, Done done) {
    state_->order = interleave(endpoints);
    state_->done = std::move(done);
    state_->launch();
}

void ConnectRace::cancel() { state_->cancel(); }

// Splits the list by family, keeping each one's order, then takes from both in turn. With v6 A, B,
// C and v4 D the result is A, D, B, C: once the shorter list runs out, the rest follow.
ConnectRace::Endpoints ConnectRace::interleave(const Endpoints& endpoints) {
    if (endpoints.empty()) return {};
    const bool firstIsV6 = endpoints.front().address().is_v6();
    Endpoints first, other;
    for (const auto& endpoint : endpoints) (endpoint.address().is_v6() == firstIsV6 ? first : other).push_back(endpoint);
    Endpoints order;
    order.reserve(endpoints.size());
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

std::string ConnectRace::describe(const Endpoint& endpoint) {
    std::ostringstream os;
    os << endpoint;
    return os.str();
}
