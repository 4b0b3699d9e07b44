#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

// The layer under the test server's WebSocket (and TLS) stream that lets it
// send a burst prepared ahead. While it holds, every write from above lands in
// memory and completes at once, so a whole burst is rendered exactly as it
// would go out live: the same frames and, over TLS, the same records, the
// next ones of the session. flush() then sends the held bytes in large writes.
// Bytes leave in the order they were written from above: a write (a pong,
// say) that comes while the flush is under way is held too and follows it.
// Touched on the loop's thread only.
namespace ws_test {

template <class NextLayer>
class HoldingStream {
public:
    using next_layer_type = NextLayer;
    using lowest_layer_type = typename NextLayer::socket_type;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit HoldingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    // From now on, writes from above are kept until flush() sends them.
    void hold() { holding_ = true; }

    // Sends everything held, then what was held while it went, and stops
    // holding. `done` gets the first error; the caller keeps this stream
    // alive until then (it holds a share of the session that owns it).
    void flush(std::function<void(boost::beast::error_code)> done) {
        sending_.clear();
        sending_.swap(held_);
        if (sending_.empty()) {
            holding_ = false;
            return boost::asio::post(get_executor(), [done = std::move(done)] { done({}); });
        }
        // Large writes: the kernel's send buffer paces them, not a write per frame.
        auto large = [](const boost::beast::error_code& ec, std::size_t) -> std::size_t {
            return ec ? 0 : std::size_t{4} << 20;
        };
        boost::asio::async_write(next_, boost::asio::buffer(sending_), large,
                                 [this, done = std::move(done)](boost::beast::error_code ec, std::size_t) mutable {
                                     if (ec) {
                                         holding_ = false;  // later writes meet the error themselves
                                         held_.clear();
                                         return done(ec);
                                     }
                                     flush(std::move(done));
                                 });
    }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto completion, const ConstBuffers& data) {
                if (!holding_) return next_.async_write_some(data, std::move(completion));
                std::size_t size = 0;
                for (const auto piece : boost::beast::buffers_range_ref(data)) {
                    held_.append(static_cast<const char*>(piece.data()), piece.size());
                    size += piece.size();
                }
                // Never completed inside the initiating call, as Asio's own operations.
                boost::asio::post(get_executor(), boost::beast::bind_front_handler(
                                                      std::move(completion), boost::beast::error_code{}, size));
            },
            handler, buffers);
    }

private:
    NextLayer next_;
    bool holding_ = false;
    std::string held_;     // written from above, not yet sent
    std::string sending_;  // being sent by flush()
};

// The WebSocket closing handshake ends with the layer below, as it would
// without this one.
template <class NextLayer>
void teardown(boost::beast::role_type role, HoldingStream<NextLayer>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, HoldingStream<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace ws_test
