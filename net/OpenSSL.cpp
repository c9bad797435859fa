#include "net/OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/Logger.h"

namespace {

constexpr const char* kFile = "OpenSSL";

}  // namespace

std::atomic<bool> OpenSSL::initialized{false};

OpenSSL::~OpenSSL() { OPENSSL_thread_stop(); }

void OpenSSL::Initialize() {
    if (initialized.exchange(true)) return;
    // The system configuration file is not read: the TLS policy is the program's own.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ZAVO_LOG(LOG_DEBUG, "OpenSSL::Initialize", "OpenSSL を初期化しました。");
}

void OpenSSL::Terminate() {
    if (!initialized.exchange(false)) return;
    ZAVO_LOG(LOG_DEBUG, "OpenSSL::Terminate", "OpenSSL 終了しました。");
}

X509* OpenSSL::ReadCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    BIO_free_all(bio);
    // A failure leaves nothing behind in this thread's error queue.
    if (cert == nullptr) ERR_clear_error();
    return cert;
}

EVP_PKEY* OpenSSL::ReadPrivateKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    // An empty password callback: an encrypted key fails instead of asking on the terminal.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free_all(bio);
    if (key == nullptr) ERR_clear_error();
    return key;
}
