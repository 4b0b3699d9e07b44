#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

// What wss connections verify servers against, and the TLS client context made
// from it. Loading a CA bundle takes tens of milliseconds, so the context is
// built on first use, on the worker that asks, and then shared by every
// connection handed this object. Safe from any thread.
class TlsTrust {
public:
    // OpenSSL's default verify paths (or SSL_CERT_FILE / SSL_CERT_DIR where set).
    TlsTrust();
    // Exactly these roots, each DER or PEM (one PEM text may hold several).
    explicit TlsTrust(std::vector<std::string> roots);
    // The same, for roots still being read: the worker that first needs them
    // waits for them, never the thread that hands them over.
    explicit TlsTrust(std::shared_future<std::vector<std::string>> roots);
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // The context, built once; nullptr with `why` set when it cannot be made
    // (roots were handed but none of them is a certificate).
    std::shared_ptr<boost::asio::ssl::context> context(std::string& why) const;

private:
    std::shared_future<std::vector<std::string>> roots_;  // none (not valid): the default paths
    mutable std::mutex mutex_;
    mutable bool built_ = false;
    mutable std::shared_ptr<boost::asio::ssl::context> context_;
    mutable std::string why_;
};
