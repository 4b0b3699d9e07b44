/*
 * Builds one TLS client context on the first call to context() and hands the same one to every
 * later caller. The roots come as a shared future: a ready list is wrapped in one, a pending one
 * is taken as it is, and a default-constructed object has none and uses OpenSSL's default paths. A
 * mutex covers the build, and its outcome, context or reason, is kept for good.
 */
#include "tls_trust.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ssl = boost::asio::ssl;

namespace {

const char* const NO_TRUSTED_ROOTS = "no trusted root certificates were found on this system";

// Adds every certificate in `root` to `store`; returns how many were added.
int addRoot(X509_STORE* store, const std::string& root) {
    int added = 0;
    // PEM text may hold several certificates, so it is read until none is left; anything else is
    // decoded as a single DER certificate.
    if (root.find("-----BEGIN") != std::string::npos) {
        BIO* bio = BIO_new_mem_buf(root.data(), static_cast<int>(root.size()));
        if (!bio) return 0;
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            added += X509_STORE_add_cert(store, certificate) == 1;
            // The store holds its own reference, so ours is released whether or not the add
            // succeeded.
            X509_free(certificate);
        }
        BIO_free(bio);
    } else {
        const auto* bytes = reinterpret_cast<const unsigned char*>(root.data());
        if (X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(root.size()))) {
            added += X509_STORE_add_cert(store, certificate) == 1;
            X509_free(certificate);
        }
    }
    // The end of a PEM text and undecodable entries leave errors that would
    // otherwise be blamed on the next TLS operation of this thread.
    ERR_clear_error();
    return added;
}

}  // namespace

TlsTrust::TlsTrust() = default;

namespace {
std::shared_future<std::vector<std::string>> ready(std::vector<std::string> roots) {
    std::promise<std::vector<std::string>> promise;
    // The value lives in the shared state, which the future keeps after this promise is gone.
    promise.set_value(std::move(roots));
    return promise.get_future().share();
}
}  // namespace

TlsTrust::TlsTrust(std::vector<std::string> roots) : roots_(ready(std::move(roots))) {}

TlsTrust::TlsTrust(std::shared_future<std::vector<std::string>> roots) : roots_(std::move(roots)) {}

TlsTrust::~TlsTrust() = default;

std::shared_ptr<ssl::context> TlsTrust::context(std::string& why) const {
    std::lock_guard lock(mutex_);
    if (!built_) {
        // Set before the attempt, so a failed build is not retried.
        built_ = true;
        try {
            auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
            tls->set_verify_mode(ssl::verify_peer);
            if (!roots_.valid()) {
                tls->set_default_verify_paths();
                context_ = std::move(tls);
            } else {
                X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
                int added = 0;
                // Waits for a pending future with the mutex held, so other callers wait too; an
                // exception stored in it is rethrown here and becomes the reason.
                for (const auto& root : roots_.get()) added += addRoot(store, root);
                // One usable root is enough: of three entries with one undecodable, two are added
                // and the context stands.
                if (added > 0) context_ = std::move(tls);
                else why_ = NO_TRUSTED_ROOTS;
            }
        } catch (const std::exception& e) {
            why_ = std::string("TLS: ") + e.what();
        }
    }
    if (!context_) why = why_;
    return context_;
}
