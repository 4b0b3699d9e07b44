#include "websocket_connection.hpp"

#include "console.hpp"
#include "guarded.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::atomic<bool> traceOn{false};

constexpr std::chrono::seconds openTimeout{30};
constexpr std::size_t maxMessageBytes = 32 * 1024 * 1024;
constexpr std::size_t maxTracedBytes = 1024;

struct Endpoint {
    bool secure = false;
    std::string host;        // without brackets: for resolving, SNI and certificate checks
    std::string port;
    std::string hostHeader;  // as the Host header wants it
    std::string target;      // path and query
};

// Accepts ws://host[:port][/path][?query] and wss://..., nothing else.
std::optional<Endpoint> parseUrl(std::string_view url, std::string& why) {
    Endpoint endpoint;
    auto schemeEnd = url.find("://");
    std::string scheme(url.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") endpoint.secure = true;
    else if (scheme != "ws") {
        why = "the URL must start with ws:// or wss://";
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    if (rest.find('#') != std::string_view::npos) {
        why = "a WebSocket URL has no fragment";
        return std::nullopt;
    }
    auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        why = "the URL must not carry a user name or password";
        return std::nullopt;
    }

    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            why = "unclosed [ in the URL's host";
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            why = "bad text after the URL's host";
            return std::nullopt;
        }
        if (!after.empty()) port = after.substr(1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        why = "the URL has no host";
        return std::nullopt;
    }
    const char* defaultPort = endpoint.secure ? "443" : "80";
    if (authority.find(':', host.size()) != std::string_view::npos || !port.empty()) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
            number > 65535) {
            why = "bad port in the URL";
            return std::nullopt;
        }
    }
    endpoint.host.assign(host);
    endpoint.port.assign(port.empty() ? std::string_view(defaultPort) : port);
    endpoint.hostHeader.assign(authority);
    endpoint.target = target.empty() ? "/" : std::string(target);
    if (endpoint.target.front() == '?') endpoint.target.insert(0, "/");
    return endpoint;
}

// Frames are traced on one line each: control characters are shown escaped and
// long messages are cut.
void appendPrintable(std::string& out, std::string_view data) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string_view shown = data.substr(0, maxTracedBytes);
    // Written in place into room for the worst case (every byte as \xNN), then cut to size.
    const std::size_t start = out.size();
    out.resize(start + 4 * shown.size() + 3);
    char* to = out.data() + start;
    for (char ch : shown) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '\\') {
            *to++ = ch;
            continue;
        }
        *to++ = '\\';
        switch (c) {
        case '\n': *to++ = 'n'; break;
        case '\r': *to++ = 'r'; break;
        case '\0': *to++ = '0'; break;
        case '\\': *to++ = '\\'; break;
        default:
            *to++ = 'x';
            *to++ = hex[c >> 4];
            *to++ = hex[c & 0xf];
        }
    }
    if (shown.size() < data.size()) to = std::copy_n("...", 3, to);
    out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string printable(std::string_view data) {
    std::string out;
    appendPrintable(out, data);
    return out;
}

void trace(std::string_view line) {
    if (traceOn.load(std::memory_order_relaxed)) console::printLine(line);
}

void traceFrame(const char* direction, std::string_view data) {
    if (!traceOn.load(std::memory_order_relaxed)) return;
    // Every trigger is traced: the line is built in place, with no allocation once warm.
    thread_local std::string line;
    char digits[24];
    const auto size = std::to_chars(digits, digits + sizeof digits, data.size()).ptr;
    line.assign(direction).append(" text (").append(digits, size).append(" bytes): ");
    appendPrintable(line, data);
    console::printLine(line);
}

template <class Message>
void traceHttp(const char* title, const Message& message) {
    if (!traceOn.load(std::memory_order_relaxed)) return;
    std::ostringstream os;
    os << message;
    std::string text = os.str();
    std::string block = title;
    block += '\n';
    for (char c : text)
        if (c != '\r') block += c;
    while (!block.empty() && block.back() == '\n') block.pop_back();
    console::printLine(block);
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

// getaddrinfo cannot be cancelled, and a name server that never answers holds
// it for ten seconds and more. So each lookup runs on a thread of its own that
// nobody waits for: a close abandons it, and the connection, its worker and
// the program end at once.
class DetachedLookup {
public:
    using Done = std::function<void(beast::error_code, tcp::resolver::results_type)>;

    DetachedLookup() = default;
    DetachedLookup(const DetachedLookup&) = delete;
    DetachedLookup& operator=(const DetachedLookup&) = delete;
    ~DetachedLookup() { abandon(); }

    // Calls `done` on the lookup's thread, unless abandoned first. Throws
    // std::system_error when no thread can be started.
    void start(std::string host, std::string port, Done done) {
        auto state = std::make_shared<State>();
        state->done = std::move(done);
        std::thread([state, host = std::move(host), port = std::move(port)] {
            net::io_context local;
            tcp::resolver resolver(local);
            beast::error_code ec;
            auto results = resolver.resolve(host, port, ec);  // synchronous: getaddrinfo on this thread
            std::lock_guard lock(state->mutex);
            if (state->done) state->done(ec, std::move(results));
        }).detach();
        state_ = std::move(state);
    }

    // Once this returns, `done` is not running and is never called.
    void abandon() {
        if (auto state = std::exchange(state_, nullptr)) {
            std::lock_guard lock(state->mutex);
            state->done = nullptr;
        }
    }

private:
    struct State {
        std::mutex mutex;
        Done done;
    };
    std::shared_ptr<State> state_;
};

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One connection's whole course on its own io_context. Every member below the
// public interface is touched on the loop's thread only; the public operations
// post to it.
template <class Stream>
class Session final : public WebsocketConnection {
public:
    Session(Endpoint endpoint, Callbacks callbacks, KeepAlive keepAlive)
        : endpoint_(std::move(endpoint)),
          callbacks_(std::move(callbacks)),
          keepAlive_(keepAlive),
          pingTimer_(ioc_),
          pongTimer_(ioc_),
          heartbeatTimer_(ioc_),
          closeTimer_(ioc_) {
        if constexpr (isTls<Stream>) {
            tls_.emplace(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
            tls_->set_default_verify_paths();
            tls_->set_verify_mode(ssl::verify_peer);
            ws_.emplace(ioc_, *tls_);
        } else {
            ws_.emplace(ioc_);
        }
    }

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

private:
    enum class Phase { Idle, Opening, Open, Closing, Ended };

    auto& lowest() { return beast::get_lowest_layer(*ws_); }

    void start() {
        if (phase_ != Phase::Idle) return finish(0, {});  // closed before it began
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
    bool stopped(const char* step, beast::error_code ec) {
        if (phase_ == Phase::Ended) return true;
        if (phase_ == Phase::Closing) {
            finish(0, {});
            return true;
        }
        if (ec) {
            fail(std::string(step) + ": " + ec.message());
            return true;
        }
        return false;
    }

    void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
        lookupWork_.reset();
        if (stopped("resolve", ec)) return;
        lowest().expires_after(openTimeout);
        lowest().async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
            onConnect(ec);
        });
    }

    void onConnect(beast::error_code ec) {
        if (stopped("connect", ec)) return;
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
                    std::string reason = verifyFailure(ws_->next_layer().native_handle());
                    fail("TLS handshake: " + ec.message() + (reason.empty() ? "" : " (" + reason + ")"));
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
        lowest().expires_never();  // the WebSocket stream keeps its own time from here
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = openTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { traceHttp("--- request header ---", request); }));
        ws_->read_message_max(maxMessageBytes);
        ws_->async_handshake(response_, endpoint_.hostHeader, endpoint_.target,
                             [this](beast::error_code ec) { onHandshake(ec); });
    }

    void onHandshake(beast::error_code ec) {
        if (phase_ == Phase::Opening) traceHttp("--- response header ---", response_);
        if (stopped("WebSocket handshake", ec)) return;
        phase_ = Phase::Open;
        trace("-----------------------");
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            onControl(kind, payload);
        });
        armPing();
        if (heartbeatInterval_.count() > 0) armHeartbeat();
        guarded([this] { callbacks_.on_open(*this); });
        read();
    }

    void read() {
        ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (phase_ == Phase::Ended || phase_ == Phase::Closing) return;  // the close's own handler ends it
        if (ec == websocket::error::closed) {
            const auto& reason = ws_->reason();
            std::string_view text(reason.reason.data(), reason.reason.size());
            trace("< close " + std::to_string(reason.code) + " " + std::string(text));
            return finish(reason.code, text);
        }
        if (ec) return fail("read: " + ec.message());
        // A message that arrives proves the server alive as well as a pong
        // would: behind a long burst of triggers the pong may still be queued.
        if (awaitingPong_) serverAnswered();
        auto data = buffer_.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        if (ws_->got_text()) {
            traceFrame("<", message);
            guarded([&] { callbacks_.on_message(*this, message); });
        } else {
            guarded([&] {
                callbacks_.on_error(*this, "ignored a binary message of " +
                                               std::to_string(message.size()) + " bytes");
            });
        }
        buffer_.consume(buffer_.size());
        if (phase_ == Phase::Open) read();
    }

    void onControl(websocket::frame_type kind, beast::string_view payload) {
        switch (kind) {
        case websocket::frame_type::pong:
            trace("< pong");
            serverAnswered();
            break;
        case websocket::frame_type::ping:
            trace("< ping " + printable(payload) + ", answered by a pong");
            break;
        case websocket::frame_type::close:
            break;  // traced when the read ends
        }
    }

    void serverAnswered() {
        pongTimer_.cancel();
        awaitingPong_ = false;
    }

    void enqueue(std::string text) {
        if (phase_ != Phase::Open) return;
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) write();
    }

    void write() {
        traceFrame(">", outbox_.front());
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
            if (!awaitingPong_) {
                awaitingPong_ = true;
                pongTimer_.expires_after(keepAlive_.pongTimeout);
                pongTimer_.async_wait([this](beast::error_code ec) {
                    if (ec || phase_ != Phase::Open) return;
                    fail("no pong within " + std::to_string(keepAlive_.pongTimeout.count()) +
                         " ms: the server is not answering");
                });
            }
            if (!pingInFlight_) {
                pingInFlight_ = true;
                trace("> ping");
                ws_->async_ping({}, [this](beast::error_code) {
                    pingInFlight_ = false;
                    if (phase_ == Phase::Closing && closeWaitsForPing_) closeHandshake();
                });
            }
            armPing();
        });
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
            lowest().close();
            break;
        case Phase::Open:
            phase_ = Phase::Closing;
            stopTimers();
            // A peer that never answers the close must not hold the loop.
            closeTimer_.expires_after(closeTimeout);
            closeTimer_.async_wait([this](beast::error_code ec) {
                if (ec || phase_ == Phase::Ended) return;
                lowest().close();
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
        trace("> close 1000");
        ws_->async_close(websocket::close_code::normal, [this](beast::error_code) {
            if (phase_ == Phase::Ended) return;
            const auto& reason = ws_->reason();
            finish(reason.code, std::string_view(reason.reason.data(), reason.reason.size()));
        });
    }

    void fail(std::string error) {
        if (phase_ == Phase::Ended) return;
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
        lookup_.abandon();
        lookupWork_.reset();
        lowest().close();
        outbox_.clear();
        guarded([&] { callbacks_.on_close(*this, code, reason); });
        // Nothing is left to do, but Beast may still hold work: a declined
        // upgrade leaves its handshake timer armed, which would keep run() for 30 s.
        ioc_.stop();
    }

    void stopTimers() {
        pingTimer_.cancel();
        pongTimer_.cancel();
        heartbeatTimer_.cancel();
    }

    net::io_context ioc_{1};
    Endpoint endpoint_;
    Callbacks callbacks_;
    KeepAlive keepAlive_;
    std::optional<ssl::context> tls_;
    DetachedLookup lookup_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> lookupWork_;
    std::optional<websocket::stream<Stream>> ws_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    net::steady_timer pingTimer_, pongTimer_, heartbeatTimer_, closeTimer_;
    std::chrono::milliseconds heartbeatInterval_{0};
    std::string heartbeatText_;
    Phase phase_ = Phase::Idle;
    bool awaitingPong_ = false;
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

private:
    std::string why_;
    Callbacks callbacks_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<WebsocketConnection> WebsocketConnection::create(std::string url, Callbacks callbacks,
                                                                 KeepAlive keepAlive) {
    std::string why;
    auto endpoint = parseUrl(url, why);
    if (!endpoint) return std::make_shared<UnusableUrl>("bad URL " + url + ": " + why, std::move(callbacks));
    if (endpoint->secure)
        return std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            std::move(*endpoint), std::move(callbacks), keepAlive);
    return std::make_shared<Session<beast::tcp_stream>>(std::move(*endpoint), std::move(callbacks), keepAlive);
}

void WebsocketConnection::enableTrace() { traceOn = true; }
