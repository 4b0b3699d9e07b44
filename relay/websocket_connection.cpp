#include "websocket_connection.hpp"

#include "connect_race.hpp"
#include "console.hpp"
#include "frame_trace.hpp"
#include "guarded.hpp"
#include "name_lookup.hpp"
#include "server_url.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t MAX_MESSAGE_BYTES = 32 * 1024 * 1024;

template <class Message>
void traceHttp(const char* title, const Message& message) {
    if (!frame_trace::enabled()) return;
    std::ostringstream os;
    os << message;
    frame_trace::httpHeader(title, os.str());
}

bool isIpAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// The X.509 reason behind a failed TLS handshake, where there is one.
std::string verifyFailure(SSL* ssl) {
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    return X509_verify_cert_error_string(result);
}

// A plain socket under the WebSocket: the opening's time limit is the
// session's own timer, so each read passes through no layer of timing. Its
// executor is the loop's own type, not a type-erased one, so that every
// operation on the trigger path is dispatched directly.
using Socket = ConnectRace::Socket;

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, Socket>;

// One connection's whole course on its own io_context. Every member below the
// public interface is touched on the loop's thread only; the public operations
// post to it.
//
// Lifetime: handlers capture a raw `this`, not shared_from_this(). Every handler
// runs inside run(), whose caller holds the connection for the whole call, and
// finish() ends with ioc_.stop(), so none runs after run() returns. Work posted
// later (a send or close from another thread) is destroyed unrun with ioc_,
// which is declared first so that it goes last, after every I/O object on it.
template <class Stream>
class Session final : public WebsocketConnection {
public:
    // Cheap: it runs on the caller's thread, so the TLS context is left to start().
    Session(ServerUrl endpoint, Callbacks callbacks, KeepAlive keepAlive, std::shared_ptr<const TlsTrust> trust)
        : endpoint_(std::move(endpoint)),
          callbacks_(std::move(callbacks)),
          keepAlive_(keepAlive),
          trust_(std::move(trust)),
          pingTimer_(ioc_),
          pongTimer_(ioc_),
          heartbeatTimer_(ioc_),
          closeTimer_(ioc_),
          deadlineTimer_(ioc_),
          openTimer_(ioc_),
          silenceTimer_(ioc_) {}

    void run() override {
        // Posted, so that a close() asked for before run() is seen first.
        net::post(ioc_, [this] { start(); });
        ioc_.run();
    }

    void send(std::string text) override {
        net::post(ioc_, [this, text = std::move(text)]() mutable { enqueue(std::move(text)); });
    }

    void sendEvery(std::chrono::milliseconds interval, std::string text) override {
        net::post(ioc_, [this, interval, text = std::move(text)]() mutable {
            heartbeatInterval_ = interval;
            heartbeatText_ = std::move(text);
            heartbeatTimer_.cancel();
            if (interval.count() > 0 && phase_ == Phase::Open) armHeartbeat();
        });
    }

    void close() override {
        net::post(ioc_, [this] { closeOnLoop(); });
    }

    // Dispatched: on the loop's own thread (from a callback) it takes effect at
    // once, so a completion already queued sees it.
    void setDeadline(std::chrono::milliseconds limit, std::string error) override {
        net::dispatch(ioc_, [this, limit, error = std::move(error)]() mutable {
            if (phase_ != Phase::Open) return;
            const auto wait = ++deadlineWait_;
            deadlineTimer_.expires_after(limit);
            deadlineTimer_.async_wait([this, wait, error = std::move(error)](beast::error_code ec) {
                if (ec || phase_ != Phase::Open || wait != deadlineWait_) return;
                guarded([&] { callbacks_.on_error(*this, error); });
                closeOnLoop();
            });
        });
    }

    void cancelDeadline() override {
        net::dispatch(ioc_, [this] {
            ++deadlineWait_;
            deadlineTimer_.cancel();
        });
    }

    // Dispatched, so that the silence is counted from the frame that set it.
    void setSilenceLimit(std::chrono::milliseconds limit, std::string error) override {
        net::dispatch(ioc_, [this, limit, error = std::move(error)]() mutable {
            if (phase_ != Phase::Open) return;
            silenceLimit_ = limit;
            silenceError_ = std::move(error);
            if (limit.count() <= 0) {
                silenceTimer_.cancel();
                return;
            }
            lastHeard_ = Clock::now();
            armSilence();
        });
    }

    const KeepAlive& keepAlive() const override { return keepAlive_; }

private:
    enum class Phase { Idle, Opening, Open, Closing, Ended };
    using Clock = net::steady_timer::clock_type;

    auto& lowest() { return beast::get_lowest_layer(*ws_); }

    void start() {
        if (phase_ != Phase::Idle) return finish(0, {});  // closed before it began
        if constexpr (isTls<Stream>) {
            std::string why;
            tls_ = trust_->context(why);
            if (!tls_) return fail(why);
            ws_.emplace(ioc_, *tls_);
        } else {
            ws_.emplace(ioc_);
        }
        phase_ = Phase::Opening;
        // A literal address has nothing to look up, so it needs no thread.
        if (isIpAddress(endpoint_.host)) {
            tcp::resolver literal(ioc_);
            beast::error_code ec;
            auto results = literal.resolve(endpoint_.host, endpoint_.port, tcp::resolver::numeric_host, ec);
            return onResolve(ec, std::move(results));
        }
        // The loop has nothing else to wait for while the name is looked up.
        lookupWork_.emplace(ioc_.get_executor());
        try {
            lookup_.start(endpoint_.host, endpoint_.port,
                          [this](beast::error_code ec, tcp::resolver::results_type results) {
                              net::post(ioc_, [this, ec, results = std::move(results)]() mutable {
                                  onResolve(ec, std::move(results));
                              });
                          });
        } catch (const std::exception& e) {
            lookupWork_.reset();
            fail(std::string("resolve: ") + e.what());
        }
    }

    // True when the step should go no further: the connection is being closed,
    // or the step failed (which is then reported).
    bool stopped(const char* step, beast::error_code ec, std::string_view detail = {}) {
        if (phase_ == Phase::Ended) return true;
        if (phase_ == Phase::Closing) {
            finish(0, {});
            return true;
        }
        if (ec) {
            fail(std::string(step) + ": " + reason(ec) + std::string(detail));
            return true;
        }
        return false;
    }

    // A step that the opening's time limit cut short failed because of it.
    std::string reason(beast::error_code ec) const {
        return openTimedOut_ ? beast::error_code(beast::error::timeout).message() : ec.message();
    }

    void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
        lookupWork_.reset();
        if (stopped("resolve", ec)) return;
        // Connect and TLS handshake share one limit; closing the socket ends
        // whichever of them is under way.
        openTimer_.expires_after(keepAlive_.openTimeout);
        openTimer_.async_wait([this](beast::error_code ec) {
            // A limit moved out of reach once its steps were done ends nothing,
            // also when its completion was already queued.
            if (ec || phase_ != Phase::Opening || openTimer_.expiry() > net::steady_timer::clock_type::now())
                return;
            openTimedOut_ = true;
            closeSocket();
        });
        // Every address is tried, not only the first (which may drop every packet).
        race_.start({results.begin(), results.end()},
                    [this](beast::error_code ec, Socket socket, std::optional<tcp::endpoint> tried) {
                        if (!ec) lowest() = std::move(socket);
                        onConnect(ec, tried);
                    });
    }

    void onConnect(beast::error_code ec, const std::optional<tcp::endpoint>& tried) {
        const bool named = ec && tried && !openTimedOut_;
        if (stopped("connect", ec, named ? " (" + ConnectRace::describe(*tried) + ")" : "")) return;
        if constexpr (isTls<Stream>) {
            auto& tls = ws_->next_layer();
            // Literal addresses are not sent as SNI; they are checked against the certificate all the same.
            if (!isIpAddress(endpoint_.host) &&
                !SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
                fail("TLS: cannot set the server name");
                return;
            }
            // OpenSSL checks the name too, so that a certificate for another
            // host fails with that reason rather than an unspecified one.
            SSL* handle = tls.native_handle();
            const bool nameSet =
                isIpAddress(endpoint_.host)
                    ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), endpoint_.host.c_str()) == 1
                    : SSL_set1_host(handle, endpoint_.host.c_str()) == 1;
            if (!nameSet) {
                fail("TLS: cannot set the name to verify");
                return;
            }
            tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
            tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
                if (phase_ == Phase::Opening && ec) {
                    const std::string x509 = verifyFailure(ws_->next_layer().native_handle());
                    fail("TLS handshake: " + reason(ec) + (x509.empty() ? "" : " (" + x509 + ")"));
                    return;
                }
                handshake(ec);
            });
        } else {
            handshake(ec);
        }
    }

    void handshake(beast::error_code ec) {
        if (stopped("TLS handshake", ec)) return;
        // The WebSocket stream keeps its own time from here.
        openTimer_.expires_at(net::steady_timer::time_point::max());
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = keepAlive_.openTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { traceHttp("--- request header ---", request); }));
        ws_->read_message_max(MAX_MESSAGE_BYTES);
        ws_->async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                             [this](beast::error_code ec) { onHandshake(ec); });
    }

    void onHandshake(beast::error_code ec) {
        // Only a response that arrived: Beast's handshake errors come from
        // reading one; a handshake cut short leaves a placeholder of its own.
        const bool answered = !ec || ec == websocket::condition::handshake_failed;
        if (phase_ == Phase::Opening && answered) traceHttp("--- response header ---", response_);
        if (stopped("WebSocket handshake", ec)) return;
        phase_ = Phase::Open;
        frame_trace::line("-----------------------");
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            onControl(kind, payload);
        });
        armPing();
        if (heartbeatInterval_.count() > 0) armHeartbeat();
        guarded([this] { callbacks_.on_open(*this); });
        read();
    }

    // A message is read piece by piece, so that a long one arriving slowly
    // counts as traffic all the while; Beast reads a whole one the same way.
    void read() {
        ws_->async_read_some(buffer_, 0, [this](beast::error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (phase_ == Phase::Ended || phase_ == Phase::Closing) return;  // the close's own handler ends it
        // A close frame that arrived is the end's cause, also when the socket
        // is reset before or while the close reply goes out (fail() sees to that).
        if (ec == websocket::error::closed) return finish(closeCode(), closeReason());
        if (ec) return fail("read: " + ec.message());
        heard();
        if (!ws_->is_message_done()) return read();
        // A message that arrives proves the server alive as well as a pong
        // would: behind a long burst of triggers the pong may still be queued.
        if (awaitingPong_) serverAnswered();
        // The console's writer is woken once the trigger has gone, not before.
        const console::WakeAfter sendFirst;
        auto data = buffer_.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        // Binary messages carry STOMP frames too: a Spring server sends an
        // application/octet-stream body that way.
        frame_trace::frame("<", ws_->got_text() ? "text" : "binary", message);
        guarded([&] { callbacks_.on_message(*this, message); });
        buffer_.consume(buffer_.size());
        if (phase_ == Phase::Open) read();
    }

    void onControl(websocket::frame_type kind, beast::string_view payload) {
        heard();
        switch (kind) {
        case websocket::frame_type::pong:
            frame_trace::line("< pong");
            serverAnswered();
            break;
        case websocket::frame_type::ping:
            frame_trace::line("< ping " + frame_trace::printable(payload) + ", answered by a pong");
            break;
        case websocket::frame_type::close: {
            // Beast has stored the frame's code and reason before this call.
            closeReceived_ = true;
            const std::string_view reason = closeReason();
            frame_trace::line("< close " + std::to_string(closeCode()) +
                              (reason.empty() ? "" : " " + frame_trace::printable(reason)));
            break;
        }
        }
    }

    // The received close frame's code; one without a code is RFC 6455's 1005,
    // no status received. 0 when no close frame came.
    int closeCode() const {
        if (!closeReceived_) return 0;
        const auto code = ws_->reason().code;
        return code == websocket::close_code::none ? int(websocket::close_code::no_status) : int(code);
    }

    std::string_view closeReason() const {
        if (!closeReceived_) return {};
        const auto& reason = ws_->reason().reason;
        return {reason.data(), reason.size()};
    }

    // Any byte from the server counts; the silence's timer looks at this only
    // when it fires, so that no trigger pays for a timer of its own.
    void heard() {
        if (silenceLimit_.count() > 0) lastHeard_ = Clock::now();
    }

    void armSilence() {
        silenceTimer_.expires_at(lastHeard_ + silenceLimit_);
        silenceTimer_.async_wait([this](beast::error_code ec) {
            if (ec || phase_ != Phase::Open || silenceLimit_.count() <= 0) return;
            if (Clock::now() - lastHeard_ < silenceLimit_) return armSilence();
            // Bytes that wait in the socket while the loop stood still (a
            // loaded machine) are no silence of the server's.
            beast::error_code unreadable;
            if (lowest().available(unreadable) > 0 && !unreadable) {
                lastHeard_ = Clock::now();
                return armSilence();
            }
            fail(silenceError_);
        });
    }

    void serverAnswered() {
        pongTimer_.cancel();
        awaitingPong_ = false;
        ++pongWait_;  // a time-out already queued is stale
    }

    void enqueue(std::string text) {
        if (phase_ != Phase::Open) return;
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) write();
    }

    void write() {
        frame_trace::frame(">", "text", outbox_.front());
        ws_->text(true);
        ws_->async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
            if (phase_ != Phase::Open) return;
            if (ec) return fail("write: " + ec.message());
            outbox_.pop_front();
            if (!outbox_.empty()) write();
        });
    }

    void armPing() {
        pingTimer_.expires_after(keepAlive_.pingInterval);
        pingTimer_.async_wait([this](beast::error_code ec) {
            if (ec || phase_ != Phase::Open) return;
            // The wait for an answer starts now, so that a ping that cannot even
            // be written still ends a dead connection...
            std::uint64_t startedWait = 0;
            if (!awaitingPong_) {
                awaitingPong_ = true;
                startedWait = armPongTimeout();
            }
            if (!pingInFlight_) {
                pingInFlight_ = true;
                ws_->async_ping({}, [this, startedWait](beast::error_code ec) {
                    pingInFlight_ = false;
                    if (!ec && phase_ != Phase::Ended) {
                        // ...and starts again once the ping has left: the time a
                        // stalled loop took to send it is not the server's.
                        if (phase_ == Phase::Open && awaitingPong_ && startedWait == pongWait_) armPongTimeout();
                        frame_trace::line("> ping");
                    }
                    if (phase_ == Phase::Closing && closeWaitsForPing_) closeHandshake();
                });
            }
            armPing();
        });
    }

    // Returns the wait's number; an answer or a newer wait makes it stale.
    std::uint64_t armPongTimeout() {
        const auto wait = ++pongWait_;
        pongTimer_.expires_after(keepAlive_.pongTimeout);
        pongTimer_.async_wait([this, wait](beast::error_code ec) {
            // The pong (or a message) may have arrived after this completion
            // was queued, as after a stall of the loop: it still counts.
            if (ec || phase_ != Phase::Open || !awaitingPong_ || wait != pongWait_) return;
            fail("no pong within " + std::to_string(keepAlive_.pongTimeout.count()) +
                 " ms: the server is not answering");
        });
        return wait;
    }

    void armHeartbeat() {
        heartbeatTimer_.expires_after(heartbeatInterval_);
        heartbeatTimer_.async_wait([this](beast::error_code ec) {
            if (ec || phase_ != Phase::Open) return;
            enqueue(heartbeatText_);
            armHeartbeat();
        });
    }

    void closeOnLoop() {
        switch (phase_) {
        case Phase::Idle:
            phase_ = Phase::Closing;  // start() sees it and ends at once
            break;
        case Phase::Opening:
            // Abandon the attempt: a lookup is left to itself, any later
            // step fails and sees the close.
            phase_ = Phase::Closing;
            if (lookupWork_) {
                finish(0, {});
                break;
            }
            closeSocket();
            break;
        case Phase::Open:
            phase_ = Phase::Closing;
            stopTimers();
            // A peer that never answers the close must not hold the loop.
            closeTimer_.expires_after(CLOSE_TIMEOUT);
            closeTimer_.async_wait([this](beast::error_code ec) {
                if (ec || phase_ == Phase::Ended) return;
                closeSocket();
                finish(0, {});
            });
            // Beast allows one control frame in flight: a ping goes first.
            if (pingInFlight_) closeWaitsForPing_ = true;
            else closeHandshake();
            break;
        case Phase::Closing:
        case Phase::Ended:
            break;
        }
    }

    void closeHandshake() {
        closeWaitsForPing_ = false;
        frame_trace::line("> close 1000");
        ws_->async_close(websocket::close_code::normal, [this](beast::error_code ec) {
            if (phase_ == Phase::Ended) return;
            // The server's answer, when Beast read it here rather than in the read:
            // a close completes without error only once the answer came.
            if (!ec || ws_->reason().code != websocket::close_code::none) closeReceived_ = true;
            finish(closeCode(), closeReason());
        });
    }

    void fail(std::string error) {
        if (phase_ == Phase::Ended) return;
        // After the server's close frame, whatever else goes wrong (its reply
        // reset, a teardown that never ends) the close is the cause.
        if (closeReceived_) return finish(closeCode(), closeReason());
        guarded([&] { callbacks_.on_error(*this, error); });
        finish(0, {});
    }

    // Ends the course once: every timer and the socket are let go, so the loop
    // runs dry and run() returns.
    void finish(int code, std::string_view reason) {
        if (phase_ == Phase::Ended) return;
        phase_ = Phase::Ended;
        stopTimers();
        closeTimer_.cancel();
        openTimer_.cancel();
        lookup_.abandon();
        lookupWork_.reset();
        if (ws_) closeSocket();
        outbox_.clear();
        guarded([&] { callbacks_.on_close(*this, code, reason); });
        // Nothing is left to do, but Beast may still hold work: a declined
        // upgrade leaves its handshake timer armed, which would keep run() for 30 s.
        ioc_.stop();
    }

    // Ends every operation on the socket, and every connect attempt still racing;
    // an error only means it was closed already.
    void closeSocket() {
        race_.cancel();
        beast::error_code ignored;
        lowest().close(ignored);
    }

    void stopTimers() {
        pingTimer_.cancel();
        pongTimer_.cancel();
        heartbeatTimer_.cancel();
        deadlineTimer_.cancel();
        silenceTimer_.cancel();
    }

    net::io_context ioc_{1};
    ServerUrl endpoint_;
    Callbacks callbacks_;
    KeepAlive keepAlive_;
    std::shared_ptr<const TlsTrust> trust_;
    std::shared_ptr<ssl::context> tls_;  // shared with the other connections of the same trust
    DetachedLookup lookup_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> lookupWork_;
    ConnectRace race_{ioc_.get_executor()};
    std::optional<websocket::stream<Stream>> ws_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    net::steady_timer pingTimer_, pongTimer_, heartbeatTimer_, closeTimer_, deadlineTimer_, openTimer_, silenceTimer_;
    std::chrono::milliseconds heartbeatInterval_{0};
    std::string heartbeatText_;
    std::chrono::milliseconds silenceLimit_{0};  // 0: the server's silence is left to the ping
    std::string silenceError_;
    Clock::time_point lastHeard_{};
    bool closeReceived_ = false;  // the server's close frame was read
    Phase phase_ = Phase::Idle;
    bool awaitingPong_ = false;
    std::uint64_t pongWait_ = 0;      // numbers the pong time-outs
    std::uint64_t deadlineWait_ = 0;  // numbers the deadlines
    bool openTimedOut_ = false;  // the opening's limit ended the step under way
    bool pingInFlight_ = false;
    bool closeWaitsForPing_ = false;
};

// A URL that cannot be used: the attempt fails at once, through the same callbacks.
class UnusableUrl final : public WebsocketConnection {
public:
    UnusableUrl(std::string why, Callbacks callbacks)
        : why_(std::move(why)), callbacks_(std::move(callbacks)) {}

    void run() override {
        if (!closed_.load()) callbacks_.on_error(*this, why_);
        callbacks_.on_close(*this, 0, {});
    }
    void send(std::string) override {}
    void sendEvery(std::chrono::milliseconds, std::string) override {}
    void close() override { closed_ = true; }
    void setDeadline(std::chrono::milliseconds, std::string) override {}
    void cancelDeadline() override {}
    void setSilenceLimit(std::chrono::milliseconds, std::string) override {}
    const KeepAlive& keepAlive() const override { return keepAlive_; }

private:
    std::string why_;
    Callbacks callbacks_;
    KeepAlive keepAlive_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<WebsocketConnection> WebsocketConnection::create(std::string url, Callbacks callbacks,
                                                                 KeepAlive keepAlive,
                                                                 std::shared_ptr<const TlsTrust> trust) {
    std::string why;
    auto endpoint = parseServerUrl(url, why);
    if (!endpoint) return std::make_shared<UnusableUrl>("bad URL " + url + ": " + why, std::move(callbacks));
    if (endpoint->secure) {
        if (!trust) trust = std::make_shared<const TlsTrust>();
        return std::make_shared<Session<ssl::stream<Socket>>>(
            std::move(*endpoint), std::move(callbacks), keepAlive, std::move(trust));
    }
    return std::make_shared<Session<Socket>>(std::move(*endpoint), std::move(callbacks), keepAlive, nullptr);
}

void WebsocketConnection::enableTrace() { frame_trace::enable(); }
