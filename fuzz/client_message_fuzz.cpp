// Hands arbitrary bytes to the client as one incoming message, through a
// connection that only records what the client asks of it. Whatever arrives,
// only a MESSAGE body is relayed, an ERROR ends the connection, a CONNECTED
// sets the negotiated heart-beat (or a little earlier) and nothing is sent back.
#include "fuzz_check.hpp"
#include "stomp_frames.hpp"
#include "websocket_client.hpp"
#include "websocket_connection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

class RecordingConnection final : public WebsocketConnection {
public:
    void run() override {}
    void send(std::string) override { ++sends; }
    void sendEvery(std::chrono::milliseconds interval, std::string text) override {
        heartbeatInterval = interval;
        heartbeatText = std::move(text);
    }
    void close() override { ++closes; }
    void setDeadline(std::chrono::milliseconds, std::string) override {}
    void cancelDeadline() override {}
    const KeepAlive& keepAlive() const override { return keepAlive_; }

    int sends = 0;
    int closes = 0;
    std::chrono::milliseconds heartbeatInterval{0};
    std::string heartbeatText;
    KeepAlive keepAlive_;
};

std::vector<std::string>& relayed() {
    static std::vector<std::string> texts;
    return texts;
}

WebsocketClient& client() {
    static WebsocketClient instance(
        "show", [] {}, [] {}, [](const std::string& trigger) { relayed().push_back(trigger); });
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    RecordingConnection connection;
    relayed().clear();

    client().on_message(connection, message);

    const ParseResult parsed = parseFrame(message);
    const std::string command = parsed.ok() ? parsed.frame.command : std::string();
    const bool trigger = command == "MESSAGE" && !parsed.frame.body.empty();
    fuzzCheck(relayed().size() == (trigger ? 1u : 0u), "exactly the MESSAGE frames with a body are relayed");
    if (trigger) fuzzCheck(relayed().front() == parsed.frame.body, "the body is relayed unchanged");
    fuzzCheck(connection.closes == (command == "ERROR" ? 1 : 0), "only an ERROR frame ends the connection");
    fuzzCheck(connection.sends == 0, "an incoming message is never answered");

    unsigned long negotiated = 0;
    if (command == "CONNECTED") {
        const std::string* offer = parsed.frame.header("heart-beat");
        negotiated = negotiatedHeartbeatMs(10000, offer ? *offer : "");
    }
    // Beating early is fine; late, or unasked for, is not.
    const auto interval = connection.heartbeatInterval.count();
    fuzzCheck(negotiated == 0 ? interval == 0 : interval > 0 && static_cast<unsigned long>(interval) <= negotiated,
              "heart-beats only as negotiated in CONNECTED, never later");
    if (negotiated > 0) fuzzCheck(connection.heartbeatText == "\n", "a heart-beat is one line end");
    return 0;
}
