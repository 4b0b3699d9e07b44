// Hands arbitrary bytes to the client as one incoming message, through a
// connection that only records what the client asks of it, and compares what
// the client did with a plain, separate reading of the bytes: only MESSAGE
// bodies are relayed, each ERROR ends the connection, a CONNECTED sets the
// negotiated heart-beat (or a little earlier) and the limit of the server's
// silence, and nothing is sent back.
#include "fuzz_check.hpp"
#include "naive_frames.hpp"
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
    void setSilenceLimit(std::chrono::milliseconds limit, std::string) override { silenceLimit = limit; }
    const KeepAlive& keepAlive() const override { return keepAlive_; }

    int sends = 0;
    int closes = 0;
    std::chrono::milliseconds heartbeatInterval{0};
    std::string heartbeatText;
    std::chrono::milliseconds silenceLimit{0};
    KeepAlive keepAlive_;
};

std::vector<std::string>& relayed() {
    static std::vector<std::string> texts;
    return texts;
}

WebsocketClient& client() {
    static WebsocketClient instance(
        "show", [] {}, [] {}, [](std::string_view trigger) { relayed().emplace_back(trigger); });
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    RecordingConnection connection;
    relayed().clear();

    client().on_message(connection, message);

    // What a plain reading of the same bytes says should have happened.
    std::vector<std::string> triggers;
    int errorFrames = 0;
    unsigned long lastBeat = 0;  // of the last CONNECTED that asked for beats
    unsigned long lastServerBeat = 0;  // of the last CONNECTED that offered beats of its own
    for (const NaiveFrame& frame : naiveFrames(std::string(message))) {
        if (frame.command == "ERROR") ++errorFrames;
        if (!frame.readable) continue;
        if (frame.command == "MESSAGE" && !frame.body.empty()) triggers.push_back(frame.body);
        if (frame.command == "CONNECTED") {
            std::string wish;
            naiveHeader(frame, "heart-beat", wish);
            if (const unsigned long beat = negotiatedHeartbeatMs(10000, wish); beat > 0) lastBeat = beat;
            if (const unsigned long beat = serverHeartbeatMs(10000, wish); beat > 0) lastServerBeat = beat;
        }
    }
    fuzzCheck(relayed() == triggers, "every readable MESSAGE body is relayed unchanged, in order, and nothing else");
    fuzzCheck(connection.closes == errorFrames, "each ERROR frame, readable or not, ends the connection; nothing else does");
    fuzzCheck(connection.sends == 0, "an incoming message is never answered");

    // Beating early is fine; late, or unasked for, is not.
    const auto interval = connection.heartbeatInterval.count();
    fuzzCheck(lastBeat == 0 ? interval == 0 : interval > 0 && static_cast<unsigned long>(interval) <= lastBeat,
              "heart-beats only as negotiated in CONNECTED, never later");
    if (lastBeat > 0) fuzzCheck(connection.heartbeatText == "\n", "a heart-beat is one line end");
    fuzzCheck(static_cast<unsigned long>(connection.silenceLimit.count()) == 2 * lastServerBeat,
              "the server's silence is limited only when it agreed to beat, at twice its interval");
    return 0;
}
