/*
 * Runs a WebSocket server, plain or over TLS, on a background thread, and lets a test steer and
 * watch its connections. Commands are posted from the test's thread to the loop and go to the
 * newest connection, whose outbox sends them one at a time. What happens on a connection comes
 * back through Records, which the test copies or waits on. Sessions need no lock, as they run on
 * the loop's thread; Records and WriteTally are shared between threads and have a mutex each. A
 * command with a tally must update it however it ends, or the waiting test would hang.
 */
#include "ws_test_server.hpp"

#include "holding_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ws_test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// What the writer of a run of messages waits on: how many went out, and
// whether the connection ended first.
struct WriteTally {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts commands and not messages: a prepared batch adds 1, however many messages it holds.
    std::size_t written = 0;
    bool ended = false;
    // Sized before the commands are posted, so the loop just fills existing slots and never makes
    // the vector grow.
    std::vector<std::chrono::system_clock::time_point> stamps;  // written on the loop's thread

    // A stamp is stored without the lock, but before the update that counts its message. Taking
    // the mutex here therefore makes the stamp visible to a waiter that has seen the count.
    void update(bool wrote) {
        std::lock_guard lock(mutex);
        if (wrote) ++written;
        else ended = true;
        changed.notify_all();
    }
};

// One command of the test to a connection.
struct Outgoing {
    // prepared: the text messages of `batch` rendered ahead, then sent at once.
    enum class Kind { text, binary, ping, close, closeAndLeave, drop, prepared } kind;
    // The payload of a text, binary or ping command, or the reason text of a close; unused by drop
    // and prepared.
    std::string data;
    // The close code, read for close and closeAndLeave alone.
    std::uint16_t code = 0;
    // For writeMessages(): the time just before the write, and its tally.
    std::shared_ptr<WriteTally> tally = nullptr;
    // The slot in the tally's stamps that belongs to this message.
    std::size_t stampIndex = 0;
    std::vector<std::string> batch{};
};

// The value of a STOMP header in a frame's header lines; empty when missing.
std::string stompHeader(std::string_view frame, std::string_view name) {
    // Cut at the blank line, so that a body line that looks like a header is never taken for one.
    std::string_view headers = frame.substr(0, frame.find("\n\n"));
    // Starting from the first line end skips the command line.
    for (std::size_t at = headers.find('\n'); at != std::string_view::npos;) {
        std::string_view line = headers.substr(at + 1);
        const std::size_t next = line.find('\n');
        line = line.substr(0, next);
        // The colon must follow the name directly, so "id" does not match "idx:1". The first match
        // wins, and the value is returned as it stands in the frame, with escapes left in.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return std::string(line.substr(name.size() + 1));
        // `next` counts from the start of the line, which is at + 1. In "SUBSCRIBE\nid:0\n..." the
        // first line end is at 9 and `next` is 4, so the search goes on from 14, the line end
        // after "id:0".
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    return {};
}

std::string_view stompCommand(std::string_view frame) { return frame.substr(0, frame.find('\n')); }

// A MESSAGE frame to the subscriber, with the headers a broker sends.
std::string messageFrame(const ConnectionRecord& subscriber, const std::string& body, std::uint64_t id) {
    std::string frame;
    // Room for the headers beside the body, to spare most frames a second allocation; a longer
    // destination merely makes the string grow.
    frame.reserve(160 + body.size());
    frame.append("MESSAGE\ndestination:").append(subscriber.destination);
    frame.append("\ncontent-type:text/plain;charset=UTF-8\nsubscription:").append(subscriber.subscriptionId);
    frame.append("\nmessage-id:test-").append(std::to_string(id));
    // The length is in bytes and leaves out the closing NUL: "é" in UTF-8 counts as 2.
    frame.append("\ncontent-length:").append(std::to_string(body.size()));
    frame.append("\n\n").append(body);
    // Added as a character, because appending a C string would stop at the NUL and add nothing.
    frame += '\0';
    return frame;
}

// The records every connection writes and the test reads, under one lock.
class Records {
public:
    // Records are appended and never removed, so an index names the same connection for the
    // server's whole life.
    std::size_t add() {
        std::lock_guard lock(mutex_);
        records_.emplace_back();
        changed_.notify_all();
        return records_.size() - 1;
    }

    // The change runs with the lock held, so it must be short and must not call back into Records,
    // whose mutex is not recursive.
    template <class Change>
    void update(std::size_t index, Change change) {
        std::lock_guard lock(mutex_);
        change(records_[index]);
        changed_.notify_all();
    }

    std::vector<ConnectionRecord> copy() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // The condition runs on the waiting thread under the lock, once at the start and again after
    // wake-ups. It must judge by the records it is given: a call to connections() from inside it
    // would deadlock.
    bool waitUntil(const WsTestServer::Condition& condition, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(records_); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ConnectionRecord> records_;
};

// Hides the stream type, so that plain and TLS sessions can stand in one list and take the same
// commands.
class Connection {
public:
    virtual ~Connection() = default;
    // All three on the loop's thread.
    virtual void start() = 0;
    virtual void command(Outgoing outgoing) = 0;
    virtual void stop() = 0;
};

// Under the WebSocket (and TLS) stream, the layer that can hold a prepared burst.
using PlainStream = HoldingStream<beast::tcp_stream>;
using TlsLayer = ssl::stream<PlainStream>;
// Asio's TLS stream makes a record of each buffer it is given, and Beast hands
// it a frame's header and payload apart; flattened, each message goes out as
// one record, as servers send them.
using TlsStream = beast::flat_stream<TlsLayer>;

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, PlainStream>;

// One accepted connection's course: TLS (for wss), the opening handshake as
// the behaviour says, then reading and the test's commands. Touched on the
// loop's thread only; each pending step holds a share of it.
template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    // `tls` may be null for a plain stream, which does not look at it; for TLS it is dereferenced.
    // `records` is kept by reference and must outlive every step of the session.
    Session(tcp::socket socket, ssl::context* tls, Behaviour behaviour, Records& records, std::size_t index)
        : ws_(makeStream(std::move(socket), tls)),
          timer_(ws_.get_executor()),
          behaviour_(behaviour),
          records_(records),
          index_(index) {}

    void start() override {
        // Listens on the lowest layer, beneath TLS, so with wss even the client's first handshake
        // message goes unanswered.
        if (behaviour_.upgrade == Upgrade::silent) return listen(beast::get_lowest_layer(ws_));
        if (behaviour_.stompHeartBeat) {
            beast::error_code ignored;  // latency runs from the write; no batching
            beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        }
        if constexpr (isTls<Stream>) {
            // The first next_layer() is the flattening stream, the second the TLS stream that does
            // the handshake. The HTTP request can be read only once that is done.
            ws_.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](beast::error_code ec) {
                                                 if (ec) return self->end();
                                                 self->readRequest();
                                             });
        } else {
            readRequest();
        }
    }

    void command(Outgoing outgoing) override {
        // The tally is told of the failure at once, so a test waiting for this write wakes up
        // instead of hanging.
        if (ended_) {
            if (outgoing.tally) outgoing.tally->update(false);
            return;
        }
        // Before the upgrade nothing leaves the outbox, so a drop has to act here. On an open
        // connection it queues like the rest and comes after the writes asked for earlier.
        if (outgoing.kind == Outgoing::Kind::drop && !open_) return end();
        outbox_.push_back(std::move(outgoing));
        // A size of 1 means that nothing was in flight, so the write starts here; otherwise
        // onWritten() gets to it. Commands given before the upgrade pile up until accept() starts
        // the first.
        if (open_ && outbox_.size() == 1) write();
    }

    void stop() override { end(); }

private:
    static websocket::stream<Stream> makeStream(tcp::socket socket, ssl::context* tls) {
        if constexpr (isTls<Stream>) return websocket::stream<Stream>(std::move(socket), *tls);
        else return websocket::stream<Stream>(std::move(socket));
    }

    void readRequest() {
        // The request is read apart from the WebSocket handshake, so that its target can be
        // recorded and the behaviour chosen before any answer goes out; accept() hands the same
        // request to the stream later.
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRequest(ec);
                         });
    }

    void onRequest(beast::error_code ec) {
        if (ec) return end();
        records_.update(index_, [&](ConnectionRecord& r) { r.target = std::string(request_.target()); });
        switch (behaviour_.upgrade) {
        case Upgrade::accept:
            accept();
            break;
        case Upgrade::delay:
            // The timer also drives the heart-beats, but those start only after the upgrade, so
            // the two uses do not overlap.
            timer_.expires_after(behaviour_.upgradeDelay);
            timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
                // The cancel in end() cannot recall a handler that is already queued with success,
                // hence the check of ended_ beside the error code.
                if (!ec && !self->ended_) self->accept();
            });
            break;
        case Upgrade::never:
            // Listens above TLS, since that handshake is done. The request has been read already,
            // so unansweredBytes grows only with what the client sends after it.
            listen(ws_.next_layer());
            break;
        case Upgrade::refuse:
            refuse();
            break;
        case Upgrade::silent:  // never gets here: start() keeps it from reading a request
            break;
        }
    }

    // Reads what the client sends to a server that keeps silent, until the
    // client gives up; `layer` is the raw TCP stream or, past TLS, the one above.
    template <class Layer>
    void listen(Layer& layer) {
        // The bytes are counted and thrown away, so each read may reuse the small buffer. `layer`
        // is part of the session's stream and stays valid because the handler holds a share of the
        // session.
        layer.async_read_some(net::buffer(scratch_),
                              [self = this->shared_from_this(), &layer](beast::error_code ec, std::size_t read) {
                                  if (ec) return self->end();
                                  self->records_.update(self->index_,
                                                        [read](ConnectionRecord& r) { r.unansweredBytes += read; });
                                  self->listen(layer);
                              });
    }

    void refuse() {
        // Shared with the completion handler, because the response must stay alive until the
        // asynchronous write is over.
        auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                             request_.version());
        response->set(http::field::content_type, "text/plain");
        response->body() = "refused by the test server";
        response->keep_alive(false);
        // Sets the content length from the body, so it has to come after the body is filled in.
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                              self->end();
                          });
    }

    void accept() {
        ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->end();
            // From here on command() may start writes itself. No handler can run in between, so
            // the greeting below is still first in line.
            self->open_ = true;
            self->records_.update(self->index_, [](ConnectionRecord& r) { r.upgraded = true; });
            // Runs inside a read, which holds a share of the session.
            self->ws_.control_callback([session = self.get()](websocket::frame_type kind, beast::string_view) {
                // Beast answers a ping with a pong by itself; this just counts. The session is
                // captured as a bare pointer, because a share stored inside its own stream would
                // keep it alive for good.
                if (kind == websocket::frame_type::ping)
                    session->records_.update(session->index_, [](ConnectionRecord& r) { ++r.pingsReceived; });
            });
            self->read();
            // Put at the front, so that the greeting goes out before commands that arrived during
            // the handshake.
            if (self->behaviour_.greeting)
                self->outbox_.push_front({Outgoing::Kind::text, *self->behaviour_.greeting});
            // Starts one write for the whole outbox; each completion in onWritten() starts the
            // next.
            if (!self->outbox_.empty()) self->write();
        });
    }

    void read() {
        // With a limit of 2 no read is started after the second text, and with 0 none at all.
        // Pings and close frames then go unhandled too, since Beast deals with them inside a read.
        if (behaviour_.stopReadingAfter && textsRead_ >= *behaviour_.stopReadingAfter) return;
        ws_.async_read(readBuffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        // The code is recorded before end() marks the record as ended, so a test that waits for
        // the end finds it there.
        if (ec == websocket::error::closed) {
            const int code = ws_.reason().code;
            records_.update(index_, [code](ConnectionRecord& r) { r.clientCloseCode = code; });
        }
        if (ec) return end();
        if (ws_.got_text()) {
            const auto readAt = std::chrono::steady_clock::now();
            ++textsRead_;
            std::string text = beast::buffers_to_string(readBuffer_.cdata());
            // Has to come before the text is moved into the record. The subscription is thus
            // recorded slightly earlier than the SUBSCRIBE frame shows up in `texts`.
            if (behaviour_.stompHeartBeat) answerStomp(text);
            records_.update(index_, [&](ConnectionRecord& r) {
                r.texts.push_back(std::move(text));
                r.textsReadAt.push_back(readAt);
            });
        }
        // async_read() appends to the buffer, so without this the next message would begin with
        // the last one. Binary messages are dropped here unrecorded.
        readBuffer_.consume(readBuffer_.size());
        read();
    }

    // As a broker: CONNECTED in answer to CONNECT, at once, then heart-beats;
    // the subscription once SUBSCRIBE follows.
    void answerStomp(std::string_view frame) {
        const auto readAt = std::chrono::steady_clock::now();
        const std::string_view verb = stompCommand(frame);
        if (verb == "CONNECT" || verb == "STOMP") {
            // A second CONNECT gets no answer and, above all, does not start a second chain of
            // beats on the one timer.
            if (gotConnect_) return;
            gotConnect_ = true;
            const std::string interval = std::to_string(behaviour_.stompHeartBeat->count());
            std::string connected = "CONNECTED\nversion:1.2\nheart-beat:" + interval + "," + interval + "\n\n";
            connected += '\0';
            const auto now = std::chrono::steady_clock::now();
            // CONNECTED counts as a sign of life, so lastBeatAt is set from here on, though
            // beatsSent stays at 0.
            records_.update(index_, [now](ConnectionRecord& r) { r.lastBeatAt = now; });
            command({Outgoing::Kind::text, std::move(connected)});
            beat();
            return;
        }
        // A SUBSCRIBE before CONNECT is ignored, and so is a second one: the record keeps the
        // first destination and id, which messageFrame() uses.
        if (verb != "SUBSCRIBE" || !gotConnect_ || subscribed_) return;
        subscribed_ = true;
        // CONNECTED is queued already, so messages written from now on follow it.
        records_.update(index_, [&](ConnectionRecord& r) {
            r.subscribed = true;
            r.subscribedAt = readAt;
            r.destination = stompHeader(frame, "destination");
            r.subscriptionId = stompHeader(frame, "id");
        });
    }

    void beat() {
        if (behaviour_.stompHeartBeat->count() <= 0) return;
        // With a limit of 3 the fourth call returns here: the server falls silent while the
        // connection stays open, as a stalled broker would.
        if (behaviour_.beatsBeforeSilence && beatsSent_ >= *behaviour_.beatsBeforeSilence) return;
        timer_.expires_after(*behaviour_.stompHeartBeat);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->ended_) return;
            // Counted when the beat is queued, not when it is written; behind a long outbox it
            // goes out later than lastBeatAt says.
            ++self->beatsSent_;
            const auto now = std::chrono::steady_clock::now();
            self->records_.update(self->index_, [now](ConnectionRecord& r) {
                ++r.beatsSent;
                r.lastBeatAt = now;
            });
            // In STOMP a lone line end between frames is a heart-beat.
            self->command({Outgoing::Kind::text, "\n"});
            self->beat();
        });
    }

    void write() {
        auto self = this->shared_from_this();
        // The defaulted second parameter lets one handler serve both the writes, which report a
        // size, and ping and close, which report just an error code.
        auto done = [self](beast::error_code ec, std::size_t = 0) { self->onWritten(ec); };
        // The command stays at the front while it is being written. Appending to a deque leaves
        // references to its elements valid, so commands that queue up meanwhile do not move the
        // data the stream reads from.
        Outgoing& next = outbox_.front();
        switch (next.kind) {
        case Outgoing::Kind::text:
            // Taken when the message's turn comes and not when it was queued, so that time spent
            // in the outbox is left out.
            if (next.tally) next.tally->stamps[next.stampIndex] = std::chrono::system_clock::now();
            ws_.text(true);
            ws_.async_write(net::buffer(next.data), done);
            break;
        case Outgoing::Kind::binary:
            ws_.binary(true);
            ws_.async_write(net::buffer(next.data), done);
            break;
        case Outgoing::Kind::ping:
            // A control frame carries at most 125 bytes, so a longer payload is cut to that.
            ws_.async_ping(websocket::ping_data(next.data.data(), std::min(next.data.size(), std::size_t{125})),
                           done);
            break;
        case Outgoing::Kind::close:
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.data), done);
            break;
        case Outgoing::Kind::closeAndLeave:
            // The close frame is held, so that the socket is closed as soon as
            // the frame is on its way; Beast's close would wait for the answer.
            holding().hold();
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(next.code), next.data),
                            [self](beast::error_code) { self->end(); });
            // Both completions call end(); whichever comes first closes the socket, and the other
            // finds ended_ set and does nothing.
            holding().flush([self](beast::error_code) { self->end(); });
            break;
        case Outgoing::Kind::drop:
            // Closes the socket with no close frame, so the client sees the connection break off.
            end();
            break;
        case Outgoing::Kind::prepared:
            // Nothing else is in flight: the outbox writes one command at a time.
            holding().hold();
            ws_.text(true);
            render(0);
            break;
        }
    }

    PlainStream& holding() {
        // From the top down: the flattening stream, TLS, then the stream that can hold bytes.
        // Without TLS the last one is directly beneath the WebSocket.
        if constexpr (isTls<Stream>) return ws_.next_layer().next_layer().next_layer();
        else return ws_.next_layer();
    }

    // Writes the prepared batch's messages one by one into the held bytes,
    // then sends them all, stamping the moment before the first byte goes.
    void render(std::size_t next) {
        Outgoing& prepared = outbox_.front();
        if (next == prepared.batch.size()) {
            // The single stamp stands for the whole batch. An empty batch gets here at once, on
            // the first call.
            prepared.tally->stamps[0] = std::chrono::system_clock::now();
            return holding().flush([self = this->shared_from_this()](beast::error_code ec) { self->onWritten(ec); });
        }
        // The next message waits for this one's completion, as a WebSocket stream allows one write
        // at a time.
        ws_.async_write(net::buffer(prepared.batch[next]),
                        [self = this->shared_from_this(), next](beast::error_code ec, std::size_t) {
                            if (self->ended_) return;
                            if (ec) return self->end();
                            self->render(next + 1);
                        });
    }

    void onWritten(beast::error_code ec) {
        // Must come first: end() has emptied the outbox by then, and front() on an empty deque is
        // undefined.
        if (ended_) return;
        if (ec) return end();
        if (outbox_.front().tally) outbox_.front().tally->update(true);
        outbox_.pop_front();
        if (!outbox_.empty()) write();
    }

    // Reached from failed reads, failed writes, drops and the server's shutdown, often more than
    // once for a connection; ended_ makes the first call the one that counts.
    void end() {
        if (ended_) return;
        ended_ = true;
        open_ = false;
        // Includes the command in flight, which is still in the outbox. Its late completion
        // returns early in onWritten(), so no tally is updated twice.
        for (const Outgoing& left : outbox_)
            if (left.tally) left.tally->update(false);
        outbox_.clear();
        // Cancelling the timer and closing the socket make the pending steps complete with an
        // error, and with them go the shares that keep the session alive.
        timer_.cancel();
        beast::get_lowest_layer(ws_).close();
        records_.update(index_, [](ConnectionRecord& r) { r.ended = true; });
    }

    websocket::stream<Stream> ws_;
    net::steady_timer timer_;
    Behaviour behaviour_;
    Records& records_;
    std::size_t index_;
    // Serves the opening HTTP request; WebSocket messages are gathered in readBuffer_.
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    beast::flat_buffer readBuffer_;
    std::array<char, 512> scratch_{};
    // While open_ is set, the front command is the one being written and the others wait in order.
    std::deque<Outgoing> outbox_;
    std::size_t textsRead_ = 0;
    bool open_ = false;
    bool ended_ = false;
    bool gotConnect_ = false;
    bool subscribed_ = false;
    std::size_t beatsSent_ = 0;
};

}  // namespace

struct WsTestServer::Impl {
    // `options` is declared before `behaviour`, so it is filled by the time the behaviour is
    // copied from it.
    explicit Impl(Options opts) : options(std::move(opts)), behaviour(options.behaviour) {
        if (options.tls) {
            const auto& material = test_tls::serverCertificate(options.certificate);
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain(net::buffer(material.certificatePem));
            tls->use_private_key(net::buffer(material.privateKeyPem), ssl::context::pem);
        }
        const tcp::endpoint local(net::ip::make_address(options.address), options.port);
        acceptor.open(local.protocol());
        // Keeps an IPv6 server off the IPv4 side of its port, so that another server can take the
        // same number there. It has to be set before bind().
        if (local.address().is_v6()) acceptor.set_option(net::ip::v6_only(true));
        // Lets a server come back on a fixed port while old connections to it still linger in
        // TIME_WAIT.
        if (options.port != 0) acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(local);
        acceptor.listen();
        // Read back from the socket, because with port 0 the system has just chosen the number.
        port = acceptor.local_endpoint().port();
        // Has to come before the thread starts: run() returns at once when the loop has no work,
        // and this pending accept is what keeps it going.
        accept();
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl() {
        // The sessions belong to the loop's thread, so they are stopped there; the join then makes
        // sure that the loop no longer uses any member when they are destroyed.
        net::post(ioc, [this] {
            acceptor.close();
            for (auto& connection : connections) connection->stop();
            ioc.stop();
        });
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;  // the acceptor was closed
            // Added before any handshake, so a client that never gets past it has a record too.
            // The list of connections grows in step, so both use the same index.
            const std::size_t index = records.add();
            std::shared_ptr<Connection> connection;
            if (tls)
                connection = std::make_shared<Session<TlsStream>>(
                    std::move(socket), &*tls, behaviour, records, index);
            else
                connection =
                    std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, behaviour, records, index);
            // A session stays in the list after its end. The behaviour was copied into it just
            // now, so a later change does not reach it.
            connections.push_back(connection);
            connection->start();
            accept();
        });
    }

    void command(Outgoing outgoing) {
        net::post(ioc, [this, outgoing = std::move(outgoing)]() mutable {
            // The newest connection gets the command even when it has ended; it then reports the
            // failure itself. With no connection at all the command is dropped and its tally
            // failed here.
            if (!connections.empty()) connections.back()->command(std::move(outgoing));
            else if (outgoing.tally) outgoing.tally->update(false);
        });
    }

    Options options;
    std::optional<ssl::context> tls;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    unsigned short port = 0;
    Records records;
    // The loop's own: touched on its thread only.
    Behaviour behaviour;
    std::vector<std::shared_ptr<Connection>> connections;
    std::thread thread;
};

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WsTestServer::~WsTestServer() = default;

unsigned short WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view target) const {
    std::string url = impl_->options.tls ? "wss" : "ws";
    url += "://";
    url += impl_->options.address.find(':') == std::string::npos ? impl_->options.address
                                                                 : "[" + impl_->options.address + "]";
    url += ":";
    url += std::to_string(impl_->port);
    url += target;
    return url;
}

// Posted, because the loop reads the behaviour while accepting; it holds for connections accepted
// after that, not for those already there.
void WsTestServer::setBehaviour(Behaviour behaviour) {
    net::post(impl_->ioc, [impl = impl_.get(), behaviour] { impl->behaviour = behaviour; });
}

void WsTestServer::sendText(std::string message) {
    impl_->command({Outgoing::Kind::text, std::move(message)});
}

void WsTestServer::sendBinary(std::string message) {
    impl_->command({Outgoing::Kind::binary, std::move(message)});
}

void WsTestServer::sendPing(std::string payload) { impl_->command({Outgoing::Kind::ping, std::move(payload)}); }

void WsTestServer::close(std::uint16_t code, std::string reason) {
    impl_->command({Outgoing::Kind::close, std::move(reason), code});
}

void WsTestServer::closeAndLeave(std::uint16_t code, std::string reason) {
    impl_->command({Outgoing::Kind::closeAndLeave, std::move(reason), code});
}

void WsTestServer::drop() { impl_->command({Outgoing::Kind::drop, {}}); }

std::vector<ConnectionRecord> WsTestServer::connections() const { return impl_->records.copy(); }

bool WsTestServer::waitUntil(const Condition& condition, std::chrono::milliseconds timeout) const {
    return impl_->records.waitUntil(condition, timeout);
}

// Counts accepted connections, whether or not they were upgraded and even if they have ended
// since.
bool WsTestServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([count](const auto& records) { return records.size() >= count; }, timeout);
}

bool WsTestServer::waitForTexts(std::size_t connection, std::size_t count,
                                std::chrono::milliseconds timeout) const {
    return waitUntil(
        [=](const auto& records) { return records.size() > connection && records[connection].texts.size() >= count; },
        timeout);
}

bool WsTestServer::waitForEnd(std::size_t connection, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [=](const auto& records) { return records.size() > connection && records[connection].ended; }, timeout);
}

bool WsTestServer::waitForUnansweredBytes(std::size_t connection, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [=](const auto& records) { return records.size() > connection && records[connection].unansweredBytes > 0; },
        timeout);
}

// Looks at the connections from index `from` on, so after a reconnect a test passes 1 to skip the
// first one. `found` stays empty on time-out, which is why the result of waitUntil() is not
// needed.
std::optional<std::size_t> WsTestServer::waitForSubscriber(std::size_t from, std::chrono::milliseconds timeout) const {
    std::optional<std::size_t> found;
    waitUntil(
        [&](const auto& records) {
            for (std::size_t i = from; i < records.size(); ++i)
                if (records[i].subscribed && !records[i].ended) {
                    found = i;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::vector<std::chrono::system_clock::time_point> WsTestServer::writeMessages(const std::vector<std::string>& bodies,
                                                                               Pace pace) {
    const auto records = connections();
    // Looks at the newest connection alone, since that is where commands go; an older subscriber
    // does not help.
    if (records.empty() || !records.back().subscribed) throw std::runtime_error("no subscriber to write to");
    const ConnectionRecord& subscriber = records.back();
    const std::size_t count = bodies.size();
    auto tally = std::make_shared<WriteTally>();
    tally->stamps.resize(count);

    auto message = [&](std::size_t i) {
        // The ids go on counting from one call to the next, so no two messages of this server
        // share one.
        Outgoing out{Outgoing::Kind::text, messageFrame(subscriber, bodies[i], ++messageId_)};
        out.tally = tally;
        out.stampIndex = i;
        return out;
    };

    if (pace.burst) {
        auto all = std::make_shared<std::vector<Outgoing>>();
        all->reserve(count);
        // The frames are all built before the loop hears of them, so building them does not
        // stretch the burst.
        for (std::size_t i = 0; i < count; ++i) all->push_back(message(i));
        net::post(impl_->ioc, [impl = impl_.get(), all] {
            if (impl->connections.empty()) {
                for (auto& out : *all) out.tally->update(false);
                return;
            }
            // One handler queues the whole burst, so no other command can slip in between its
            // messages.
            for (auto& out : *all) impl->connections.back()->command(std::move(out));
        });
    } else {
        // At 200 a second the period is 5 ms, so message 3 is due 15 ms after the start. A rate of
        // 0 means no waiting between messages.
        const auto period = pace.perSecond > 0 ? std::chrono::duration<double>(1.0 / pace.perSecond)
                                               : std::chrono::duration<double>(0);
        // Each due time is reckoned from this one start, so a late wake-up delays its own message
        // but does not push back those after it.
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        for (std::size_t i = 0; i < count; ++i) {
            // Built before the sleep, so that the time this takes does not add to the delay.
            Outgoing out = message(i);
            if (pace.perSecond > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * double(i)));
            impl_->command(std::move(out));
        }
    }

    std::unique_lock lock(tally->mutex);
    // No time-out: it relies on each command updating its tally, on success or at the connection's
    // end. With no bodies, 0 equals 0 and it returns at once.
    tally->changed.wait(lock, [&] { return tally->written == count || tally->ended; });
    if (tally->written != count) throw std::runtime_error("the subscriber's connection ended during the writes");
    return tally->stamps;
}

std::chrono::system_clock::time_point WsTestServer::writePreparedMessages(const std::vector<std::string>& bodies) {
    const auto records = connections();
    if (records.empty() || !records.back().subscribed) throw std::runtime_error("no subscriber to write to");
    auto tally = std::make_shared<WriteTally>();
    // One stamp for the whole batch, taken in render() just before the held bytes are sent.
    tally->stamps.resize(1);
    Outgoing prepared{Outgoing::Kind::prepared, {}};
    prepared.tally = tally;
    prepared.batch.reserve(bodies.size());
    // The frames are built on the caller's thread; the loop has only to pass them through the
    // stream.
    for (const std::string& body : bodies) prepared.batch.push_back(messageFrame(records.back(), body, ++messageId_));
    impl_->command(std::move(prepared));

    std::unique_lock lock(tally->mutex);
    // The batch is one command, so the count to wait for is 1, whatever the number of bodies.
    tally->changed.wait(lock, [&] { return tally->written == 1 || tally->ended; });
    if (tally->written != 1) throw std::runtime_error("the subscriber's connection ended during the writes");
    return tally->stamps[0];
}

}  // namespace ws_test
