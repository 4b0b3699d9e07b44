#pragma once

#include <optional>
#include <string>

// TLS material made at run time for wss tests: a certificate authority of this
// test process and server certificates, good and bad. Nothing is read from disk.
namespace test_tls {

enum class ServerCertificate {
    valid,       // signed by the test authority for 127.0.0.1 and localhost
    expired,     // as valid, but its validity ended yesterday
    otherHost,   // signed by the test authority for other.example only
    selfSigned,  // for 127.0.0.1 and localhost, but signed by nobody the client trusts
};

struct CertificateAndKey {
    std::string certificatePem;
    std::string privateKeyPem;
};

// Made once per process, on first use; safe from any thread.
const std::string& authorityPem();
const CertificateAndKey& serverCertificate(ServerCertificate which);

// While it lives, TLS contexts created in this process that load the default
// verify paths trust the test authority: SSL_CERT_FILE names a file holding
// its certificate. The previous value comes back on destruction.
// Create and destroy it while no connection is being opened: the environment is
// read by every thread.
class TrustTestAuthority {
public:
    TrustTestAuthority();
    ~TrustTestAuthority();
    TrustTestAuthority(const TrustTestAuthority&) = delete;
    TrustTestAuthority& operator=(const TrustTestAuthority&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace test_tls
