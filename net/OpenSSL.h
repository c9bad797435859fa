#pragma once
// Process-wide set-up of the TLS library, and the per-thread guard that releases the library's
// thread state when a thread that ran TLS connections ends.
#include <atomic>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

class OpenSSL {
public:
    OpenSSL() = default;
    OpenSSL(const OpenSSL&) = delete;
    OpenSSL& operator=(const OpenSSL&) = delete;
    // Releases the calling thread's library state.
    virtual ~OpenSSL();

    // Once per process; a second call does nothing.
    static void Initialize();
    static void Terminate();

    // One object from PEM text (exact length, no terminator needed); null when none is found.
    // The caller owns the result (X509_free / EVP_PKEY_free).
    static X509* ReadCertificate(const std::string& pem);
    static EVP_PKEY* ReadPrivateKey(const std::string& pem);

    static std::atomic<bool> initialized;
};
