#include "name_lookup.hpp"

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <utility>

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct DetachedLookup::State {
    std::mutex mutex;
    Done done;
};

void DetachedLookup::start(std::string host, std::string port, Done done) {
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    std::thread([state, host = std::move(host), port = std::move(port)] {
        net::io_context local;
        tcp::resolver resolver(local);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, port, ec);  // synchronous: getaddrinfo on this thread
        std::lock_guard lock(state->mutex);
        if (state->done) state->done(ec, std::move(results));
    }).detach();
    state_ = std::move(state);
}

void DetachedLookup::abandon() {
    if (auto state = std::exchange(state_, nullptr)) {
        std::lock_guard lock(state->mutex);
        state->done = nullptr;
    }
}
