#pragma once

#include <string>
#include <thread>

// The floor the relay is measured against: a Beast client on a thread of its
// own that subscribes like the relay, then reads each message and sends its
// body as one datagram to 127.0.0.1:53535, and does nothing else: no parsing
// beyond finding the body, no handler. It stops when the server closes the
// connection. Over wss it verifies the server as the relay does: the peer's
// chain against the test authority only, the host name, SNI.
class BareForwarder {
public:
    enum class Socket {
        PerDatagram,  // opened, connected and closed per datagram, as the relay must
        Reused,       // one connected socket for the whole run
        // The work a plain relay must do per trigger: a socket per datagram,
        // and the relay's four console lines (the frame's trace, "Got
        // message", ">> Sending", "<< Sent"), each written and flushed on
        // standard output on the spot, before and after the send.
        PerDatagramWithConsole,
    };

    // tlsHost: empty for ws; for wss the name connected to, sent as SNI and
    // checked against the certificate (the connection itself goes to 127.0.0.1).
    // authorityPem: the one root trusted over wss; empty: the tests' authority.
    BareForwarder(unsigned short serverPort, Socket socket, std::string tlsHost = {},
                  std::string authorityPem = {});
    // Waits for the server to have closed the connection.
    ~BareForwarder();
    BareForwarder(const BareForwarder&) = delete;
    BareForwarder& operator=(const BareForwarder&) = delete;

    // Waits for the server to have closed the connection.
    void wait();

    // Empty unless the connection failed; final once wait() returned.
    const std::string& error() const { return error_; }

private:
    void run(unsigned short serverPort, Socket socket, const std::string& tlsHost, const std::string& authorityPem);
    template <class Stream>
    void forward(Stream& ws, unsigned short serverPort, Socket socket, int reused);

    std::string error_;
    std::thread thread_;
};
