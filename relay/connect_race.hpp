#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Connects to whichever of a server's addresses answers first, the way
// browsers do (RFC 8305, "Happy Eyeballs"): an address that silently drops
// every packet (broken IPv6 on a venue network, one dead node among several A
// records) costs a quarter of a second instead of the whole opening.
//
// The families alternate, starting with the resolver's first; each next
// attempt starts `stagger` after the last one while none has connected, and at
// once when one fails. The first to connect wins; the others are closed.
//
// Everything runs on the given io_context's thread: start() and cancel() are
// called there, and `done` is called there, once, never from inside start()
// or cancel().
class ConnectRace {
public:
    using Executor = boost::asio::io_context::executor_type;
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    using Endpoints = std::vector<Endpoint>;
    // The winner's socket and address; or the last failure and the address it
    // came from; or operation_aborted (no address) after cancel(). An empty
    // list of addresses fails with host_not_found.
    using Done = std::function<void(boost::system::error_code, Socket, std::optional<Endpoint>)>;

    static constexpr std::chrono::milliseconds STAGGER{250};

    explicit ConnectRace(Executor executor, std::chrono::milliseconds stagger = STAGGER);
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;
    // Closes every attempt; `done` is not called after this.
    ~ConnectRace();

    // One race per object.
    void start(Endpoints endpoints, Done done);

    // Ends the race at once: every attempt's socket is closed and `done` gets
    // operation_aborted, also when a winner was found but not yet handed over.
    // Does nothing once `done` has been called.
    void cancel();

    // The order of the attempts: families interleaved, the first address's first.
    static Endpoints interleave(const Endpoints& endpoints);

    // "127.0.0.1:80", "[::1]:80".
    static std::string describe(const Endpoint& endpoint);

private:
    struct State;
    std::shared_ptr<State> state_;
};
