/*
 * Makes a small certificate authority and four server certificates in memory, once per process, on
 * first use. Three of them are signed by the authority and one by itself; apart from the valid
 * one, each differs from it in a single respect, so a refused connection points to one cause. Only
 * the authority's certificate is written to disk, because SSL_CERT_FILE needs a path.
 * TrustTestAuthority points that variable at the file for its lifetime and then puts the old state
 * back.
 */
#include "test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace test_tls {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long oneDay = 24 * 60 * 60;

[[noreturn]] void fail(const char* step) {
    throw std::runtime_error(std::string("test certificates: ") + step + " failed");
}

// OpenSSL's calls here return a positive number on success, but not always 1: X509_sign returns
// the signature's length.
void check(int result, const char* step) {
    if (result <= 0) fail(step);
}

// EC keys: made in a millisecond, where RSA would slow every test process.
KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) fail("key generation");
    return key;
}

// The context names both certificates, because a key identifier is worked out from the subject's
// or the issuer's own data.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension) fail("certificate extension");
    int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed in either case, and before check can throw.
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

// Offsets in seconds; a negative one lies in the past.
struct Validity {
    long fromSeconds;  // relative to now
    long toSeconds;
};

// A certificate for `key`, signed by `issuerKey` on behalf of `issuer`
// (itself when issuer is null).
// Server certificates carry subjectAltNames; the authority carries none.
CertPtr makeCertificate(long serial, EVP_PKEY* key, const char* commonName, X509* issuer,
                        EVP_PKEY* issuerKey, Validity validity, const char* subjectAltNames) {
    CertPtr cert(X509_new(), &X509_free);
    if (!cert) fail("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.toSeconds))
        fail("validity");
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Relay tests"), -1, -1, 0),
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0),
          "subject");
    // A self-signed certificate is its own issuer, so its subject name must be complete before it
    // is copied as the issuer name below.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");

    // The order matters when the certificate signs itself: the authority key identifier is read
    // from the signer's subject key identifier, which must exist by then. That one hashes the
    // public key, set earlier.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // The names also choose the role: with them a server certificate that may not sign others,
    // without them an authority that may.
    if (subjectAltNames) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltNames);
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signed last, since the signature covers all fields and extensions set above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), "signing");
    return cert;
}

// `write` gets a memory BIO and returns whether it succeeded. The BIO owns the bytes, so they are
// copied into the string before it is freed.
template <class Write>
std::string toPem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || !write(bio.get())) fail("PEM encoding");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* cert) {
    return toPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

std::string keyPem(EVP_PKEY* key) {
    return toPem([key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

// Everything the tests present or trust, built in one go. The private keys of the servers are kept
// as PEM text; the authority's is dropped after the last signature.
struct Material {
    std::string authority;
    CertificateAndKey valid, expired, otherHost, selfSigned;
    std::filesystem::path authorityFile;

    Material() {
        constexpr const char* localNames = "IP:127.0.0.1,DNS:localhost";
        // Valid from yesterday until 30 days from now.
        constexpr Validity current{-oneDay, 30 * oneDay};

        KeyPtr caKey = newKey();
        // Counts up so that no two certificates of this issuer share a serial: the authority gets
        // 1, the servers 2 to 5.
        long serial = 1;
        CertPtr ca = makeCertificate(serial++, caKey.get(), "Relay test authority", nullptr, nullptr,
                                     current, nullptr);
        authority = certificatePem(ca.get());

        // Makes a new key for each certificate. Null issuer and issuer key make makeCertificate
        // sign with that new key instead.
        auto issue = [&](Validity validity, const char* names, bool signedByAuthority) {
            KeyPtr key = newKey();
            CertPtr cert = makeCertificate(serial++, key.get(), "relay test server",
                                           signedByAuthority ? ca.get() : nullptr,
                                           signedByAuthority ? caKey.get() : nullptr, validity, names);
            return CertificateAndKey{certificatePem(cert.get()), keyPem(key.get())};
        };
        valid = issue(current, localNames, true);
        // Ran from three days ago until yesterday; names and signature are as in the valid one.
        expired = issue({-3 * oneDay, -oneDay}, localNames, true);
        otherHost = issue(current, "DNS:other.example", true);
        selfSigned = issue(current, localNames, false);

        std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-ca-XXXXXX").string();
        // mkstemp reserves a name of its own for each process, so test processes running side by
        // side do not overwrite each other's file.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) fail("creating the authority file");
        ::close(fd);
        authorityFile = pattern;
        std::ofstream(authorityFile, std::ios::binary) << authority;
    }

    ~Material() {
        std::error_code ignored;
        std::filesystem::remove(authorityFile, ignored);
    }
};

// Built on the first call, even with several threads calling, and destroyed at normal process
// exit, which removes the file. References into it stay valid until then.
const Material& material() {
    static const Material made;
    return made;
}

}  // namespace

const std::string& authorityPem() { return material().authority; }

const CertificateAndKey& serverCertificate(ServerCertificate which) {
    const Material& m = material();
    switch (which) {
    case ServerCertificate::valid: return m.valid;
    case ServerCertificate::expired: return m.expired;
    case ServerCertificate::otherHost: return m.otherHost;
    case ServerCertificate::selfSigned: return m.selfSigned;
    }
    // Reached only by a value outside the enumeration.
    throw std::invalid_argument("unknown server certificate");
}

TrustTestAuthority::TrustTestAuthority() {
    const std::string file = material().authorityFile.string();
    // Copied before setenv replaces it. An unset variable leaves previous_ empty, which differs
    // from one set to an empty string.
    if (const char* current = std::getenv("SSL_CERT_FILE")) previous_ = current;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

// Nested objects must go in reverse order, as each restores what it found.
TrustTestAuthority::~TrustTestAuthority() {
    if (previous_) ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace test_tls
